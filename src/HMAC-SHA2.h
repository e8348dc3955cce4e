#ifndef HMAC_SHA2_H
#define HMAC_SHA2_H

#include <cstdint>

// SHA-256 compression (FIPS 180-4, 6.2.2) of one 16-word message block into an
// 8-word chaining state.
//
// ul_message: the block, each word already the big-endian reading of its four
//   bytes. Used as the 16-word schedule ring, so on return slot i holds W[t]
//   for the t in 48..63 with (t & 15) == i; fill it afresh before reuse.
// ul_working: H0..H7, replaced by the new chaining value.
//
// The two arrays must not overlap: the block is written while the state is
// held in registers.
//
// Not reentrant: the routine keeps its temporaries in static storage.
void SHA_2(uint32_t *__restrict ul_message, uint32_t *__restrict ul_working);

// Overwrites the temporaries SHA_2 leaves in static storage, which tell the
// last state it computed, with those of a compression of nothing secret; for
// when the compressions of a secret are done.
void SHA_2_wipe();

#endif
