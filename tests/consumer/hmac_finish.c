/*
 * Computes an HMAC-SHA-256 from two saved chaining values, so the key itself is not needed at that
 * point. The message is hashed on from the inner state, then the resulting digest is hashed on
 * from the outer one; both passes share one routine that pads and compresses. Each saved state
 * already covers one 64-byte block, which the padded length has to include. A separate function
 * derives such a state from a raw key. Nothing is kept between calls.
 */
#include "hmac_finish.h"

#include <string.h>

enum { SCHEDULE_WORDS = 64, LENGTH_OFFSET = 56 };

static const uint32_t ROUND_CONSTANTS[SCHEDULE_WORDS] = {
    0x428a2f98UL, 0x71374491UL, 0xb5c0fbcfUL, 0xe9b5dba5UL, 0x3956c25bUL, 0x59f111f1UL, 0x923f82a4UL,
    0xab1c5ed5UL, 0xd807aa98UL, 0x12835b01UL, 0x243185beUL, 0x550c7dc3UL, 0x72be5d74UL, 0x80deb1feUL,
    0x9bdc06a7UL, 0xc19bf174UL, 0xe49b69c1UL, 0xefbe4786UL, 0x0fc19dc6UL, 0x240ca1ccUL, 0x2de92c6fUL,
    0x4a7484aaUL, 0x5cb0a9dcUL, 0x76f988daUL, 0x983e5152UL, 0xa831c66dUL, 0xb00327c8UL, 0xbf597fc7UL,
    0xc6e00bf3UL, 0xd5a79147UL, 0x06ca6351UL, 0x14292967UL, 0x27b70a85UL, 0x2e1b2138UL, 0x4d2c6dfcUL,
    0x53380d13UL, 0x650a7354UL, 0x766a0abbUL, 0x81c2c92eUL, 0x92722c85UL, 0xa2bfe8a1UL, 0xa81a664bUL,
    0xc24b8b70UL, 0xc76c51a3UL, 0xd192e819UL, 0xd6990624UL, 0xf40e3585UL, 0x106aa070UL, 0x19a4c116UL,
    0x1e376c08UL, 0x2748774cUL, 0x34b0bcb5UL, 0x391c0cb3UL, 0x4ed8aa4aUL, 0x5b9cca4fUL, 0x682e6ff3UL,
    0x748f82eeUL, 0x78a5636fUL, 0x84c87814UL, 0x8cc70208UL, 0x90befffaUL, 0xa4506cebUL, 0xbef9a3f7UL,
    0xc67178f2UL,
};

static const uint32_t INITIAL_HASH[SHA256_STATE_WORDS] = {
    0x6a09e667UL, 0xbb67ae85UL, 0x3c6ef372UL, 0xa54ff53aUL,
    0x510e527fUL, 0x9b05688cUL, 0x1f83d9abUL, 0x5be0cd19UL,
};

/* n must be 1 to 31: with 0 the left shift would be by 32, which C leaves undefined. */
static uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

/* Reading bytes works at any alignment and byte order. The casts come before the shifts because
   int has 16 bits on AVR. */
static uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static void store_be32(uint8_t *p, uint32_t x)
{
    p[0] = (uint8_t)(x >> 24);
    p[1] = (uint8_t)(x >> 16);
    p[2] = (uint8_t)(x >> 8);
    p[3] = (uint8_t)x;
}

void sha256_compress(uint32_t state[SHA256_STATE_WORDS], const uint8_t block[SHA256_BLOCK_BYTES])
{
    uint32_t w[SCHEDULE_WORDS], a, b, c, d, e, f, g, h;
    unsigned t;
    for (t = 0; t < 16; t++)
        w[t] = load_be32(block + 4 * t);
    /* Each later word depends on words up to 16 places back, so the schedule is filled in
       ascending order. */
    for (t = 16; t < SCHEDULE_WORDS; t++) {
        uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    a = state[0], b = state[1], c = state[2], d = state[3];
    e = state[4], f = state[5], g = state[6], h = state[7];
    for (t = 0; t < SCHEDULE_WORDS; t++) {
        uint32_t temp1 =
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUND_CONSTANTS[t] + w[t];
        uint32_t temp2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        /* The variables move down from h to a, so each is read before it is overwritten; temp1 and
           temp2 already hold what the old values contributed. */
        h = g;
        g = f;
        f = e;
        e = d + temp1;
        d = c;
        c = b;
        b = a;
        a = temp1 + temp2;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

/* Hashes msg on from state, whose block(s) already hashed count prior bytes,
 * and pads with the length of everything (FIPS 180-4, 5.1.1). */
static void sha256_continue(uint32_t state[SHA256_STATE_WORDS], const uint8_t *msg, uint32_t len,
                            uint32_t prior, uint8_t digest[SHA256_DIGEST_BYTES])
{
    uint8_t block[SHA256_BLOCK_BYTES];
    /* Taken before the loop consumes len. The sum has 32 bits, so prior + len must stay below
       2^32. */
    uint32_t total = prior + len;
    unsigned i;
    for (; len >= SHA256_BLOCK_BYTES; len -= SHA256_BLOCK_BYTES, msg += SHA256_BLOCK_BYTES)
        sha256_compress(state, msg);
    /* At most 63 bytes remain, so the 0x80 marker fits in this block. */
    memcpy(block, msg, len);
    block[len++] = 0x80;
    /* With 55 bytes left, len is now 56 and the length field still fits. With 56 left it is 57, so
       this block is zero-filled and compressed, and the length goes into another one. */
    if (len > LENGTH_OFFSET) {
        memset(block + len, 0, SHA256_BLOCK_BYTES - len);
        sha256_compress(state, block);
        len = 0;
    }
    memset(block + len, 0, LENGTH_OFFSET - len);
    /* the length field is in bits */
    store_be32(block + LENGTH_OFFSET, total >> 29);
    /* The high word holds the three bits this shift drops. A 28-byte message after a 64-byte prior
       block gives 92 bytes, stored as 736 bits. */
    store_be32(block + LENGTH_OFFSET + 4, total << 3);
    sha256_compress(state, block);
    for (i = 0; i < SHA256_STATE_WORDS; i++)
        store_be32(digest + 4 * i, state[i]);
}

void hmac_sha256_finish(const uint32_t inner[SHA256_STATE_WORDS], const uint32_t outer[SHA256_STATE_WORDS],
                        const uint8_t *msg, uint32_t len, uint8_t mac[SHA256_DIGEST_BYTES])
{
    uint32_t state[SHA256_STATE_WORDS];
    uint8_t inner_digest[SHA256_DIGEST_BYTES];
    /* Compression updates the state in place, so it works on a copy and the caller's tables stay
       reusable. */
    memcpy(state, inner, sizeof state);
    sha256_continue(state, msg, len, SHA256_BLOCK_BYTES, inner_digest);
    memcpy(state, outer, sizeof state);
    sha256_continue(state, inner_digest, SHA256_DIGEST_BYTES, SHA256_BLOCK_BYTES, mac);
}

void hmac_sha256_pad_state(const uint8_t *key, uint8_t key_len, uint8_t pad,
                           uint32_t state[SHA256_STATE_WORDS])
{
    uint8_t block[SHA256_BLOCK_BYTES];
    unsigned i;
    /* Key bytes past key_len count as zero and so become pad itself. RFC 2104 uses 0x36 for the
       inner state and 0x5c for the outer. */
    for (i = 0; i < SHA256_BLOCK_BYTES; i++)
        block[i] = (uint8_t)((i < key_len ? key[i] : 0) ^ pad);
    memcpy(state, INITIAL_HASH, sizeof INITIAL_HASH);
    sha256_compress(state, block);
}
