/* An AVR application of the kind the key-data header is made for. It starts
 * HMAC-SHA-256 from the two tables in flash, over the message compiled in
 * from case.h, and prints on UART0:
 *   mac HEX              the MAC from the tables
 *   raw-key-mac HEX      the MAC from the raw key, for comparison
 *   verify N N           verify's answer on that MAC and on one with a bit changed
 *   cycles-compression N cycles of one compression
 *   cycles-tables N      cycles of one HMAC of a 32-byte message from the tables
 *   cycles-raw-key N     the same from the raw key (two more compressions)
 *   stack-peak N         bytes of stack one HMAC from the tables takes,
 *                        from start_P to finish, its context included
 *   stack-verify N       the same for a verify from the tables
 *   context-bytes N      the size of struct hmac_sha256
 *   stack-compression N  bytes of stack one compression takes
 *   ct-hmac-32 N N N     cycles of one HMAC of 32 bytes under three key
 *                        states, each with another message
 *   ct-hmac-100 N N N    the same for 100 bytes
 *   ct-verify N N N N    cycles of verify on the right MAC, one wrong at
 *                        byte 0, one wrong at byte 31 and an all-zero one
 *   ct-verify-4 N N N N  the same for verify_truncated with 4-byte tags
 *                        (wrong at byte 0, at byte 3, all zero)
 *   ct-verify-16 N N N N the same with 16-byte tags
 *   verify-leaves N      4-byte runs of the MAC left on the stack by verify
 *   leaky-finish-leaves N  the same for a finish into a local not wiped
 *   self-test N          what hmac_sha256_self_test returns
 *   cycles-self-test N   its cycles
 * then sleeps with interrupts off, which ends a simavr run. */
#include "hmac_sha256_keydata.h"
#include "HMAC-SHA2_keyData.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <string.h>

#include "case.h"
#include "hmac_sha256.h"
#include "raw_key.h"
#include "uart.h"

enum { TIMED_MESSAGE_BYTES = 32 };

static volatile uint16_t timer_overflows;

ISR(TIMER1_OVF_vect) { timer_overflows++; }

/* Timer1 counts CPU cycles (no prescaler); its overflows extend it to 32 bits. */
static void timer_start(void)
{
    TCCR1A = 0;
    TCCR1B = 0;
    TCNT1 = 0;
    timer_overflows = 0;
    TIFR1 = 1 << TOV1;
    TIMSK1 = 1 << TOIE1;
    sei();
    TCCR1B = 1 << CS10;
}

static uint32_t timer_stop(void)
{
    uint16_t count;
    cli();
    count = TCNT1;
    TCCR1B = 0;
    /* An overflow just before the read whose interrupt has not run yet. */
    if ((TIFR1 & (1 << TOV1)) && count < 0x8000)
        timer_overflows++;
    TIFR1 = 1 << TOV1;
    return (uint32_t)timer_overflows << 16 | count;
}

static void mac_from_tables(const uint8_t *msg, uint32_t len, uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, msg, len);
    hmac_sha256_finish(&ctx, mac);
}

static int verify_from_tables(const uint8_t *msg, uint32_t len, const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, msg, len);
    return hmac_sha256_verify(&ctx, mac);
}

static void mac_from_raw_key(const uint8_t *msg, uint32_t len, uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    uint32_t inner[HMAC_SHA256_STATE_WORDS], outer[HMAC_SHA256_STATE_WORDS];
    raw_key_states(RAW_KEY, RAW_KEY_LEN, inner, outer);
    hmac_sha256_start(&ctx, inner, outer);
    hmac_sha256_update(&ctx, msg, len);
    hmac_sha256_finish(&ctx, mac);
}

static uint32_t time_one_compression(void)
{
    static uint8_t block[HMAC_SHA256_BLOCK_BYTES];
    struct hmac_sha256 ctx;
    uint32_t cycles;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    timer_start();
    /* A whole block at an empty buffer is compressed straight away. */
    hmac_sha256_update(&ctx, block, sizeof block);
    cycles = timer_stop();
    memset(&ctx, 0, sizeof ctx);
    return cycles;
}

/* The stack below the caller is painted, the HMAC run, and the lowest byte
 * it overwrote found. */
static const uint8_t PAINT = 0xa5;
extern uint8_t __heap_start;

static uint8_t *paint_stack(void)
{
    uint8_t *top = (uint8_t *)SP - 8, *p;
    for (p = &__heap_start; p < top; p++)
        *p = PAINT;
    return top;
}

static uint16_t unpainted(const uint8_t *top)
{
    const uint8_t *p;
    for (p = &__heap_start; p < top && *p == PAINT; p++)
        ;
    return (uint16_t)(top - p);
}

static uint16_t stack_peak(const uint8_t *msg, uint32_t len)
{
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint8_t *top = paint_stack();
    mac_from_tables(msg, len, mac);
    return unpainted(top);
}

static uint16_t verify_stack_peak(const uint8_t *msg, uint32_t len)
{
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint8_t *top;
    mac_from_tables(msg, len, mac);
    top = paint_stack();
    verify_from_tables(msg, len, mac);
    return unpainted(top);
}

/* The stack taken by the compression alone: the update of a whole block
 * at an empty buffer, less that of an update that compresses nothing. */
static uint16_t compression_stack(void)
{
    static uint8_t block[HMAC_SHA256_BLOCK_BYTES];
    struct hmac_sha256 ctx;
    uint8_t *top;
    uint16_t whole, empty;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    top = paint_stack();
    hmac_sha256_update(&ctx, block, 1);
    empty = unpainted(top);
    top = paint_stack();
    hmac_sha256_update(&ctx, block, sizeof block);
    whole = unpainted(top);
    memset(&ctx, 0, sizeof ctx);
    return (uint16_t)(whole - empty);
}

/* How many 4-byte runs of mac lie between the heap start and top. */
static uint16_t runs_of(const uint8_t *top, const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    const uint8_t *p;
    uint16_t found = 0;
    uint8_t i;
    for (p = &__heap_start; p + 4 <= top; p++)
        for (i = 0; i + 4 <= HMAC_SHA256_MAC_BYTES; i++)
            if (memcmp(p, mac + i, 4) == 0)
                found++;
    return found;
}

/* What a verify that forgot to wipe its computed MAC would leave: the
 * control that shows runs_of can find one. */
static __attribute__((noinline)) uint8_t leaky_finish(const uint8_t *msg, uint32_t len)
{
    struct hmac_sha256 ctx;
    uint8_t computed[HMAC_SHA256_MAC_BYTES];
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, msg, len);
    hmac_sha256_finish(&ctx, computed);
    return computed[0];
}

static void print_verify_leaves(const uint8_t *msg, uint32_t len)
{
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint8_t *top;
    uint16_t after_verify, after_leak;
    mac_from_tables(msg, len, mac);
    /* The MAC itself sits in this frame, above top. */
    top = paint_stack();
    verify_from_tables(msg, len, mac);
    after_verify = runs_of(top, mac);
    top = paint_stack();
    leaky_finish(msg, len);
    after_leak = runs_of(top, mac);
    print_number("verify-leaves ", after_verify);
    print_number("leaky-finish-leaves ", after_leak);
}

/* Cycles of one HMAC from states in RAM: start is left out, so that only
 * the work on the states and the message is timed. */
static uint32_t time_hmac(const uint32_t inner[8], const uint32_t outer[8], const uint8_t *msg, uint32_t len)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint32_t cycles;
    hmac_sha256_start(&ctx, inner, outer);
    timer_start();
    hmac_sha256_update(&ctx, msg, len);
    hmac_sha256_finish(&ctx, mac);
    cycles = timer_stop();
    return cycles;
}

static uint32_t time_verify(const uint8_t *msg, uint32_t len, const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    uint32_t cycles;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, msg, len);
    timer_start();
    hmac_sha256_verify(&ctx, mac);
    cycles = timer_stop();
    return cycles;
}

static uint32_t time_verify_truncated(const uint8_t *msg, uint32_t len, const uint8_t *tag, uint8_t n)
{
    struct hmac_sha256 ctx;
    uint32_t cycles;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, msg, len);
    timer_start();
    hmac_sha256_verify_truncated(&ctx, tag, n);
    cycles = timer_stop();
    return cycles;
}

/* verify_truncated's cycles for tags of n bytes: right, wrong at the first
 * byte, wrong at the last, all zero. */
static void print_verify_truncated_cycles(const uint8_t *msg, uint32_t len, uint8_t n)
{
    uint8_t tag[HMAC_SHA256_MAC_BYTES];
    mac_from_tables(msg, len, tag);
    uart_puts(n == 4 ? "ct-verify-4" : "ct-verify-16");
    print_more(time_verify_truncated(msg, len, tag, n));
    tag[0] ^= 0x80;
    print_more(time_verify_truncated(msg, len, tag, n));
    tag[0] ^= 0x80;
    tag[n - 1] ^= 0x01;
    print_more(time_verify_truncated(msg, len, tag, n));
    memset(tag, 0, sizeof tag);
    print_more(time_verify_truncated(msg, len, tag, n));
    uart_putc('\n');
}

/* Three keys far apart (all zero, all ones, the case's own) and three
 * messages of each length (all zero, all ones, a counting pattern): the
 * cycles must not tell them apart. */
static void print_constant_time(void)
{
    static const uint8_t ZERO_KEY[1] = {0}, ONES_KEY[32] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static uint8_t msg[100];
    static const uint8_t lengths[2] = {32, 100};
    uint32_t inner[HMAC_SHA256_STATE_WORDS], outer[HMAC_SHA256_STATE_WORDS];
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint8_t n, k, i;
    for (n = 0; n < 2; n++) {
        uart_puts(n == 0 ? "ct-hmac-32" : "ct-hmac-100");
        for (k = 0; k < 3; k++) {
            for (i = 0; i < sizeof msg; i++)
                msg[i] = k == 0 ? 0 : k == 1 ? 0xff : i;
            if (k == 0)
                raw_key_states(ZERO_KEY, sizeof ZERO_KEY, inner, outer);
            else if (k == 1)
                raw_key_states(ONES_KEY, sizeof ONES_KEY, inner, outer);
            else
                raw_key_states(RAW_KEY, RAW_KEY_LEN, inner, outer);
            print_more(time_hmac(inner, outer, msg, lengths[n]));
        }
        uart_putc('\n');
    }
    mac_from_tables(msg, sizeof msg, mac);
    uart_puts("ct-verify");
    print_more(time_verify(msg, sizeof msg, mac));
    mac[0] ^= 0x80;
    print_more(time_verify(msg, sizeof msg, mac));
    mac[0] ^= 0x80;
    mac[31] ^= 0x01;
    print_more(time_verify(msg, sizeof msg, mac));
    memset(mac, 0, sizeof mac);
    print_more(time_verify(msg, sizeof msg, mac));
    uart_putc('\n');
    print_verify_truncated_cycles(msg, sizeof msg, 4);
    print_verify_truncated_cycles(msg, sizeof msg, 16);
}

int main(void)
{
    static uint8_t timed_message[TIMED_MESSAGE_BYTES];
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint32_t cycles;
    uint8_t i;

    uart_init();
    mac_from_tables(MESSAGE, MESSAGE_LEN, mac);
    print_hex("mac ", mac, sizeof mac);
    uart_puts("verify ");
    uart_putc((char)('0' + verify_from_tables(MESSAGE, MESSAGE_LEN, mac)));
    mac[MESSAGE_LEN % HMAC_SHA256_MAC_BYTES] ^= 1;
    uart_putc(' ');
    uart_putc((char)('0' + verify_from_tables(MESSAGE, MESSAGE_LEN, mac)));
    uart_putc('\n');
    mac_from_raw_key(MESSAGE, MESSAGE_LEN, mac);
    print_hex("raw-key-mac ", mac, sizeof mac);

    print_number("cycles-compression ", time_one_compression());
    for (i = 0; i < TIMED_MESSAGE_BYTES; i++)
        timed_message[i] = i;
    timer_start();
    mac_from_tables(timed_message, TIMED_MESSAGE_BYTES, mac);
    cycles = timer_stop();
    print_number("cycles-tables ", cycles);
    timer_start();
    mac_from_raw_key(timed_message, TIMED_MESSAGE_BYTES, mac);
    cycles = timer_stop();
    print_number("cycles-raw-key ", cycles);
    print_number("stack-peak ", stack_peak(timed_message, TIMED_MESSAGE_BYTES));
    print_number("stack-verify ", verify_stack_peak(timed_message, TIMED_MESSAGE_BYTES));
    print_number("context-bytes ", sizeof(struct hmac_sha256));
    print_number("stack-compression ", compression_stack());
    print_verify_leaves(MESSAGE, MESSAGE_LEN);
    print_constant_time();
    timer_start();
    i = (uint8_t)hmac_sha256_self_test();
    cycles = timer_stop();
    print_number("self-test ", i);
    print_number("cycles-self-test ", cycles);

    cli();
    sleep_cpu();
    return 0;
}
