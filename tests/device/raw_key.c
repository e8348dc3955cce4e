/*
 * Builds one padded key block per pad byte and takes each state straight from the context, without
 * finishing a hash.
 */
#include "raw_key.h"

#include "hmac_sha256.h"

#include <string.h>

/* FIPS 180-4, 5.3.3. */
static const uint32_t INITIAL_HASH[8] = {
    0x6a09e667UL, 0xbb67ae85UL, 0x3c6ef372UL, 0xa54ff53aUL,
    0x510e527fUL, 0x9b05688cUL, 0x1f83d9abUL, 0x5be0cd19UL,
};

static void pad_state(const uint8_t *key, uint8_t key_length, uint8_t pad, uint32_t state[8])
{
    struct hmac_sha256 ctx;
    uint8_t block[HMAC_SHA256_BLOCK_BYTES];
    uint8_t i;
    /* Past the key only the pad remains: a 3-byte key leaves block[3] to block[63] at 0x36 for the
       inner state. */
    for (i = 0; i < HMAC_SHA256_BLOCK_BYTES; i++)
        block[i] = (uint8_t)((i < key_length ? key[i] : 0) ^ pad);
    hmac_sha256_start(&ctx, INITIAL_HASH, INITIAL_HASH);
    hmac_sha256_update(&ctx, block, sizeof block);
    /* Copied before the wipe below, and with no finish, which would zero the context. */
    memcpy(state, ctx.state, sizeof ctx.state);
    memset(&ctx, 0, sizeof ctx);
}

void raw_key_states(const uint8_t *key, uint8_t key_length, uint32_t inner[8], uint32_t outer[8])
{
    pad_state(key, key_length, 0x36, inner);
    pad_state(key, key_length, 0x5c, outer);
}
