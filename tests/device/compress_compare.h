/* An assembly compression against the C one, in one emulator run: random
 * chaining values and blocks (xorshift32 from a fixed seed), each
 * compressed by both. The new state must be the same, the block must hold
 * the same W[48..63], and the fields of the context around them must be
 * untouched. With COMPRESS_MESSAGE, the entry that takes the block from
 * the message, each case also runs that one on the same bytes over a block
 * of other random words, at a message address of alignment n % ALIGNMENTS
 * in case n: state and block must come out as the C's after a copy, and
 * the message unchanged.
 *
 * The program that includes this defines COMPRESS, the assembly routine,
 * COMPRESS_MESSAGE where there is one, and ALIGNMENTS and CASES before it;
 * compare_compressions() prints "compared N" and "mismatches M" on
 * standard output. The .S files are assembled without HMAC_SHA256_PORTABLE. */
#ifndef COMPRESS_COMPARE_H
#define COMPRESS_COMPARE_H

#define HMAC_SHA256_PORTABLE
#include "hmac_sha256.c"

#include <stdio.h>

#include "xorshift.h"

static uint32_t rng_state = 0x12345678UL;

static uint32_t next_random(void) { return xorshift32(&rng_state); }

static int untouched(const struct hmac_sha256 *ctx, const uint32_t outer[HMAC_SHA256_STATE_WORDS])
{
    return memcmp(outer, ctx->outer, sizeof ctx->outer) == 0 && ctx->used == 0x11 && ctx->live == 0x22 &&
           ctx->length[0] == 0x05060708UL &&
           ctx->length[1] == 0x01020304UL && ctx->stack.low == 0x33 && ctx->stack.seal == 0x44;
}

static void fill(struct hmac_sha256 *ctx, const uint32_t state[HMAC_SHA256_STATE_WORDS],
                 const uint32_t outer[HMAC_SHA256_STATE_WORDS])
{
    memcpy(ctx->state, state, sizeof ctx->state);
    memcpy(ctx->outer, outer, sizeof ctx->outer);
    ctx->used = 0x11;
    ctx->live = 0x22;
    ctx->length[0] = 0x05060708UL;
    ctx->length[1] = 0x01020304UL;
    ctx->stack.low = 0x33;
    ctx->stack.seal = 0x44;
}

static int compare_one(unsigned n)
{
    static struct hmac_sha256 ctx, from_message;
    /* Where the C compression records its depth; not looked at here. */
    static struct hmac_sha256_stack record;
    static uint32_t state[HMAC_SHA256_STATE_WORDS], block[RING_WORDS], outer[HMAC_SHA256_STATE_WORDS];
    /* Words, so that message + n % ALIGNMENTS has that alignment. */
    static uint32_t message_words[RING_WORDS + 1], message_copy[RING_WORDS + 1];
    uint8_t *message = (uint8_t *)message_words + n % ALIGNMENTS;
    unsigned i;
    int mismatch;
    for (i = 0; i < HMAC_SHA256_STATE_WORDS; i++) {
        state[i] = next_random();
        outer[i] = next_random();
    }
    fill(&ctx, state, outer);
    fill(&from_message, state, outer);
    for (i = 0; i < RING_WORDS + 1; i++)
        message_words[i] = next_random();
    memcpy(block, message, sizeof block);
    memcpy(ctx.block, message, sizeof ctx.block);
    memcpy(message_copy, message_words, sizeof message_copy);
    for (i = 0; i < RING_WORDS; i++)
        from_message.block[i] = next_random();

    sha256_compress(state, block, &record);
    COMPRESS(ctx.state, ctx.block);
    mismatch = memcmp(state, ctx.state, sizeof state) != 0 || memcmp(block, ctx.block, sizeof block) != 0 ||
               !untouched(&ctx, outer);
#ifdef COMPRESS_MESSAGE
    COMPRESS_MESSAGE(from_message.state, from_message.block, message);
    mismatch |= memcmp(state, from_message.state, sizeof state) != 0 ||
                memcmp(block, from_message.block, sizeof block) != 0 || !untouched(&from_message, outer) ||
                memcmp(message_copy, message_words, sizeof message_copy) != 0;
#endif
    return mismatch;
}

static void compare_compressions(void)
{
    unsigned n, mismatches = 0;
    for (n = 0; n < CASES; n++)
        mismatches += (unsigned)compare_one(n);
    printf("compared %u\nmismatches %u\n", n, mismatches);
}

#endif
