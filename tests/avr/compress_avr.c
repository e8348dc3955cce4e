/* The assembly compression against the C one, in one simulator run: random
 * chaining values and blocks (xorshift32 from a fixed seed), each compressed
 * by both. The new state must be the same, the block must hold the same
 * W[48..63] (big-endian in the assembly's block, host words in the C one's),
 * and the fields of the context that the assembly may not use must be
 * untouched. Every other case goes through the entry that reads the
 * message where it lies, with other bytes in the block, and the message
 * must be untouched. Prints on UART0 "compared N" and "mismatches M", then sleeps with interrupts off, which ends the run. */
#define HMAC_SHA256_PORTABLE
#include "hmac_sha256.c"

#include <avr/interrupt.h>
#include <avr/sleep.h>

#include "uart.h"

#include "xorshift.h"

void hmac_sha256_compress_avr(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS]);
void hmac_sha256_compress_message_avr(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS],
                                      const uint8_t *message);

enum { CASES = 10000, BLOCK_WORDS = RING_WORDS };

static uint32_t rng_state = 0x12345678UL;

static uint32_t next_random(void) { return xorshift32(&rng_state); }

static uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int compare_one(uint16_t n)
{
    static uint8_t message[HMAC_SHA256_BLOCK_BYTES], message_copy[HMAC_SHA256_BLOCK_BYTES];
    static struct hmac_sha256 ctx;
    /* Where the C compression records its depth; not looked at here. */
    static struct hmac_sha256_stack record;
    static uint32_t state[HMAC_SHA256_STATE_WORDS], block[BLOCK_WORDS], outer[HMAC_SHA256_STATE_WORDS];
    uint8_t *bytes = (uint8_t *)ctx.block;
    uint8_t i;
    for (i = 0; i < HMAC_SHA256_STATE_WORDS; i++) {
        state[i] = ctx.state[i] = next_random();
        outer[i] = ctx.outer[i] = next_random();
    }
    for (i = 0; i < BLOCK_WORDS; i++)
        ctx.block[i] = next_random();
    memcpy(block, ctx.block, sizeof block);
    memcpy(message, ctx.block, sizeof message);
    memcpy(message_copy, message, sizeof message);
    if (n & 1)
        for (i = 0; i < BLOCK_WORDS; i++)
            ctx.block[i] = next_random();
    ctx.used = 0x11;
    ctx.live = 0x22334455UL;
    ctx.length[0] = 0x05060708UL;
    ctx.length[1] = 0x01020304UL;

    sha256_compress(state, block, &record);
    if (n & 1)
        hmac_sha256_compress_message_avr(ctx.state, ctx.block, message);
    else
        hmac_sha256_compress_avr(ctx.state, ctx.block);
    if (memcmp(message, message_copy, sizeof message) != 0)
        return 1;

    if (memcmp(state, ctx.state, sizeof state) != 0)
        return 1;
    for (i = 0; i < BLOCK_WORDS; i++)
        if (load_be32(bytes + 4 * i) != block[i])
            return 1;
    return memcmp(outer, ctx.outer, sizeof outer) != 0 || ctx.used != 0x11 || ctx.live != 0x22334455UL || ctx.length[0] != 0x05060708UL ||
           ctx.length[1] != 0x01020304UL;
}

int main(void)
{
    uint16_t n, mismatches = 0;
    uart_init();
    for (n = 0; n < CASES; n++)
        mismatches += (uint16_t)compare_one(n);
    print_number("compared ", n);
    print_number("mismatches ", mismatches);
    cli();
    sleep_cpu();
    return 0;
}
