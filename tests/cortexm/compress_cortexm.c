/* The assembly compression against the C one, in one QEMU run: random
 * chaining values and blocks (xorshift32 from a fixed seed), each
 * compressed by both. The new state must be the same, the block must hold
 * the same W[48..63], and the fields of the context around them must be
 * untouched. Build with -DCOMPRESS=the assembly routine; the .S files are
 * assembled without HMAC_SHA256_PORTABLE. Prints "compared N" and
 * "mismatches M" (semihosting). */
#define HMAC_SHA256_PORTABLE
#include "hmac_sha256.c"

#include <stdio.h>

void COMPRESS(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS]);

enum { CASES = 10000 };

static uint32_t rng_state = 0x12345678UL;

static uint32_t next_random(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

static int compare_one(void)
{
    static struct hmac_sha256 ctx;
    static uint32_t state[HMAC_SHA256_STATE_WORDS], block[RING_WORDS], outer[HMAC_SHA256_STATE_WORDS];
    unsigned i;
    for (i = 0; i < HMAC_SHA256_STATE_WORDS; i++) {
        state[i] = ctx.state[i] = next_random();
        outer[i] = ctx.outer[i] = next_random();
    }
    for (i = 0; i < RING_WORDS; i++)
        block[i] = ctx.block[i] = next_random();
    ctx.used = 0x11;
    ctx.live = 0x22;
    ctx.length = 0x0102030405060708ULL;

    sha256_compress(state, block);
    COMPRESS(ctx.state, ctx.block);

    return memcmp(state, ctx.state, sizeof state) != 0 || memcmp(block, ctx.block, sizeof block) != 0 ||
           memcmp(outer, ctx.outer, sizeof outer) != 0 || ctx.used != 0x11 || ctx.live != 0x22 ||
           ctx.length != 0x0102030405060708ULL;
}

int main(void)
{
    unsigned n, mismatches = 0;
    for (n = 0; n < CASES; n++)
        mismatches += (unsigned)compare_one();
    printf("compared %u\nmismatches %u\n", n, mismatches);
    return 0;
}
