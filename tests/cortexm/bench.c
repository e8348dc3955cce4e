/* The program the Cortex-M and RV32 profiles are taken of, run under QEMU
 * with profile_plugin.so. It reads one command of three characters from
 * standard input (semihosting), does that work once and exits:
 *   uN_  N (0..3) 64-byte updates at an empty buffer, then finish
 *   hN_  N (0..3) HMACs of a 32-byte message from the states
 *   cKM  one HMAC of 32 bytes under key state K (0..2) and message M (0..1)
 *   vV_  one verify of a 100-byte message's MAC, changed by pattern V
 *        (0 none, 1 byte 0, 2 byte 31, 3 every byte)
 *   lV_  the same through a compare that stops at the first difference,
 *        the control that shows a profile can tell the MACs apart
 *   t__  timing_loop.S's loop, ten times round
 *   s__  prints "stack N M": the bytes of stack one 64-byte update at an
 *        empty buffer takes, and one that compresses nothing
 * and prints one digit (the verify answer; 0 elsewhere). The digits are
 * read through one code path and used only as table indexes, so the
 * profiles of two commands of one kind differ only where the library's
 * work does. The figures come from the difference of two runs (u1 and u3,
 * say), which cancels the start-up and the exit. */
#include "hmac_sha256.h"

#include <stdio.h>
#include <string.h>

enum { MESSAGE_BYTES = 32, VERIFY_MESSAGE_BYTES = 100, KEYS = 3, MESSAGES = 2, PATTERNS = 4 };
enum { TIMING_ITERATIONS = 10, PAINT_BYTES = 1024 };
static const uint8_t PAINT = 0xa5;

void timing_loop(uint32_t iterations, uint32_t words[4]);

static const uint32_t STATES[KEYS][2][HMAC_SHA256_STATE_WORDS] = {
    {{0}, {0}},
    {{0xffffffffUL, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL,
      0xffffffffUL},
     {0xffffffffUL, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL, 0xffffffffUL,
      0xffffffffUL}},
    {{0x655da7faUL, 0xcc434b37UL, 0x5a1cd5cbUL, 0x0692ee0eUL, 0xa47a23d3UL, 0x4c3af449UL, 0xdba21ae2UL,
      0x78c7500cUL},
     {0x0eafe3d5UL, 0x13412e6cUL, 0x6a6a2febUL, 0x2d375accUL, 0x51a4fd47UL, 0x6db095e8UL, 0x23bfa18aUL,
      0x52f141d5UL}},
};

static const uint8_t MESSAGE_FILL[MESSAGES] = {0x00, 0xff};

/* What each pattern XORs into the MAC. */
static const uint8_t PATTERN_XOR[PATTERNS][HMAC_SHA256_MAC_BYTES] = {
    {0},
    {[0] = 0x80},
    {[31] = 0x01},
    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
};

/* A digit as an index: a mask, since a division would call a routine whose
 * loop depends on its operands on the M0. */
static const uint8_t KEY_OF[4] = {0, 1, 2, 2};

static uint8_t block[HMAC_SHA256_BLOCK_BYTES], message[VERIFY_MESSAGE_BYTES];

static unsigned digit(int c) { return (unsigned)(c - '0') & 3u; }

static __attribute__((noinline)) int leaky_equal(const uint8_t *a, const uint8_t *b)
{
    unsigned i;
    for (i = 0; i < HMAC_SHA256_MAC_BYTES; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}

static int verify_changed(unsigned pattern, int leaky)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES], computed[HMAC_SHA256_MAC_BYTES];
    unsigned i;
    hmac_sha256_start(&ctx, STATES[2][0], STATES[2][1]);
    hmac_sha256_update(&ctx, message, sizeof message);
    hmac_sha256_finish(&ctx, mac);
    for (i = 0; i < HMAC_SHA256_MAC_BYTES; i++)
        mac[i] ^= PATTERN_XOR[pattern][i];
    hmac_sha256_start(&ctx, STATES[2][0], STATES[2][1]);
    hmac_sha256_update(&ctx, message, sizeof message);
    if (!leaky)
        return hmac_sha256_verify(&ctx, mac);
    hmac_sha256_finish(&ctx, computed);
    return leaky_equal(computed, mac);
}

/* The stack below the caller's frame is painted, the update run, and the
 * lowest byte it overwrote found. The loops keep to registers, so the
 * painting reaches up to the stack pointer itself. */
static __attribute__((noinline)) unsigned update_stack(struct hmac_sha256 *ctx, size_t length)
{
    uint8_t *sp, *p;
#ifdef __riscv
    __asm__ volatile("mv %0, sp" : "=r"(sp));
#else
    __asm__ volatile("mov %0, sp" : "=r"(sp));
#endif
    for (p = sp - PAINT_BYTES; p < sp; p++)
        *(volatile uint8_t *)p = PAINT;
    hmac_sha256_update(ctx, block, length);
    for (p = sp - PAINT_BYTES; p < sp && *(volatile uint8_t *)p == PAINT; p++)
        ;
    return (unsigned)(sp - p);
}

int main(void)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    int command = getchar(), first = getchar(), second = getchar(), answer = 0;
    unsigned i, n = digit(first);

    switch (command) {
    case 'u':
        hmac_sha256_start(&ctx, STATES[2][0], STATES[2][1]);
        for (i = 0; i < n; i++)
            hmac_sha256_update(&ctx, block, sizeof block);
        hmac_sha256_finish(&ctx, mac);
        break;
    case 'h':
        for (i = 0; i < n; i++) {
            hmac_sha256_start(&ctx, STATES[2][0], STATES[2][1]);
            hmac_sha256_update(&ctx, block, MESSAGE_BYTES);
            hmac_sha256_finish(&ctx, mac);
        }
        break;
    case 'c':
        memset(message, MESSAGE_FILL[digit(second) & 1u], MESSAGE_BYTES);
        hmac_sha256_start(&ctx, STATES[KEY_OF[n]][0], STATES[KEY_OF[n]][1]);
        hmac_sha256_update(&ctx, message, MESSAGE_BYTES);
        hmac_sha256_finish(&ctx, mac);
        break;
    case 'v':
    case 'l':
        for (i = 0; i < sizeof message; i++)
            message[i] = (uint8_t)i;
        answer = verify_changed(n, command == 'l');
        break;
    case 't': {
        static uint32_t words[4];
        timing_loop(TIMING_ITERATIONS, words);
        break;
    }
    case 's': {
        unsigned whole, empty;
        hmac_sha256_start(&ctx, STATES[2][0], STATES[2][1]);
        empty = update_stack(&ctx, 1);
        hmac_sha256_start(&ctx, STATES[2][0], STATES[2][1]);
        whole = update_stack(&ctx, sizeof block);
        hmac_sha256_finish(&ctx, mac);
        printf("stack %u %u\n", whole, empty);
        break;
    }
    default:
        answer = 9;
        break;
    }
    putchar('0' + answer);
    putchar('\n');
    return 0;
}
