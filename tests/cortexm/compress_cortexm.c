/* The assembly compression against the C one, in one QEMU run: random
 * chaining values and blocks (xorshift32 from a fixed seed), each
 * compressed by both. The new state must be the same, the block must hold
 * the same W[48..63], and the fields of the context around them must be
 * untouched. Build with -DCOMPRESS=the assembly routine; the .S files are
 * assembled without HMAC_SHA256_PORTABLE. With -DCOMPRESS_MESSAGE=a routine
 * that takes the block from the message instead, each case also runs that
 * one on the same bytes at a message address of each alignment in turn,
 * over a block of other random words: state and block must come out as
 * the C's after a copy, and the message unchanged. Prints "compared N"
 * and "mismatches M" (semihosting), and "frame F": the bytes of stack one
 * call of COMPRESS takes. */
#define HMAC_SHA256_PORTABLE
#include "hmac_sha256.c"

#include <stdio.h>

void COMPRESS(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS]);
#ifdef COMPRESS_MESSAGE
void COMPRESS_MESSAGE(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS], const uint8_t *message);
#endif

enum { CASES = 10000, PAINT_BYTES = 512 };
static const uint8_t PAINT = 0xa5;

static uint32_t rng_state = 0x12345678UL;

static uint32_t next_random(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

static int untouched(const struct hmac_sha256 *ctx, const uint32_t outer[HMAC_SHA256_STATE_WORDS])
{
    return memcmp(outer, ctx->outer, sizeof ctx->outer) == 0 && ctx->used == 0x11 && ctx->live == 0x22 &&
           ctx->length[0] == 0x05060708UL && ctx->length[1] == 0x01020304UL;
}

static int compare_one(unsigned n)
{
    static struct hmac_sha256 ctx, from_message;
    /* Where the C compression records its depth; not looked at here. */
    static struct hmac_sha256_stack record;
    static uint32_t state[HMAC_SHA256_STATE_WORDS], block[RING_WORDS], outer[HMAC_SHA256_STATE_WORDS];
    /* Words, so that message + n % 4 has the alignment n % 4. */
    static uint32_t message_words[RING_WORDS + 1], message_copy[RING_WORDS + 1];
    uint8_t *message = (uint8_t *)message_words + n % 4;
    unsigned i;
    int mismatch;
    for (i = 0; i < HMAC_SHA256_STATE_WORDS; i++) {
        state[i] = ctx.state[i] = from_message.state[i] = next_random();
        outer[i] = ctx.outer[i] = from_message.outer[i] = next_random();
    }
    for (i = 0; i < RING_WORDS + 1; i++)
        message_words[i] = next_random();
    memcpy(block, message, sizeof block);
    memcpy(ctx.block, message, sizeof ctx.block);
    memcpy(message_copy, message_words, sizeof message_copy);
    for (i = 0; i < RING_WORDS; i++)
        from_message.block[i] = next_random();
    ctx.used = from_message.used = 0x11;
    ctx.live = from_message.live = 0x22;
    ctx.length[0] = from_message.length[0] = 0x05060708UL;
    ctx.length[1] = from_message.length[1] = 0x01020304UL;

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

/* The stack below this frame is painted, the routine called, and the
 * lowest byte it overwrote found. The loops keep to registers, so the
 * painting reaches up to the stack pointer itself. */
static __attribute__((noinline)) unsigned frame_bytes(void)
{
    static struct hmac_sha256 ctx;
    uint8_t *sp, *p;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    for (p = sp - PAINT_BYTES; p < sp; p++)
        *(volatile uint8_t *)p = PAINT;
    COMPRESS(ctx.state, ctx.block);
    for (p = sp - PAINT_BYTES; p < sp && *(volatile uint8_t *)p == PAINT; p++)
        ;
    return (unsigned)(sp - p);
}

int main(void)
{
    unsigned n, mismatches = 0;
    for (n = 0; n < CASES; n++)
        mismatches += (unsigned)compare_one(n);
    printf("compared %u\nmismatches %u\nframe %u\n", n, mismatches, frame_bytes());
    return 0;
}
