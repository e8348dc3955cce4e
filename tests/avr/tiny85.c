/* The device cases on an ATtiny85 (8 KiB of flash, 512 bytes of RAM): the
 * key tables from the tool's header and the message from tiny_case.h, both
 * in flash, the message fed through a 64-byte buffer. Writes its lines, as
 * the ATmega328P's programs print them over UART0, to GPIOR0, which simavr
 * traces (tiny85_trace.S):
 *   mac HEX          the MAC from the tables
 *   verify N N       verify on that MAC and on it with a bit changed
 *   self-test N      hmac_sha256_self_test
 *   stack-verify N   bytes of stack below main that one verify from the
 *                    tables takes, its context included
 * and brackets three timed runs with the bytes START and STOP, whose times
 * in the trace give their cycles: nothing (the brackets' own cost), one
 * 64-byte update at an empty buffer, and one HMAC of 32 bytes from the
 * tables. Then sleeps with interrupts off, which ends a simavr run. Each
 * step is a function with its own context and buffers, and the texts stay
 * in flash: the RAM holds one step at a time. */
#include "hmac_sha256_keydata.h"
#include "HMAC-SHA2_keyData.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <string.h>

#include "hmac_sha256.h"
#include "tiny_case.h"

#define NOINLINE __attribute__((noinline))

enum { START = 1, STOP = 2, TIMED_MESSAGE_BYTES = 32 };

static void put(char c) { GPIOR0 = (uint8_t)c; }

static void put_string_P(const char *s)
{
    char c;
    while ((c = (char)pgm_read_byte(s++)) != 0)
        put(c);
}

static void put_digit(uint8_t n) { put((char)(n < 10 ? '0' + n : 'a' + n - 10)); }

static void print_number(const char *label_P, uint16_t n)
{
    char text[6];
    char *p = text + sizeof text - 1;
    *p = 0;
    do {
        *--p = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    put_string_P(label_P);
    while (*p)
        put(*p++);
    put('\n');
}

static void start_and_feed(struct hmac_sha256 *ctx)
{
    uint8_t chunk[HMAC_SHA256_BLOCK_BYTES];
    uint16_t done = 0;
    hmac_sha256_start_P(ctx, ful_innerkey, ful_outerkey);
    while (done < MESSAGE_LEN) {
        uint16_t n = MESSAGE_LEN - done < sizeof chunk ? MESSAGE_LEN - done : sizeof chunk;
        memcpy_P(chunk, MESSAGE + done, n);
        hmac_sha256_update(ctx, chunk, n);
        done += n;
    }
}

static NOINLINE void mac_message(uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    start_and_feed(&ctx);
    hmac_sha256_finish(&ctx, mac);
}

static NOINLINE int verify_message(const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    start_and_feed(&ctx);
    return hmac_sha256_verify(&ctx, mac);
}

static const uint8_t PAINT = 0xa5;
extern uint8_t __heap_start;

static uint16_t verify_stack(const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    uint8_t *top = (uint8_t *)SP, *p;
    for (p = &__heap_start; p < top; p++)
        *p = PAINT;
    verify_message(mac);
    for (p = &__heap_start; p < top && *p == PAINT; p++)
        ;
    return (uint16_t)(top - p);
}

static NOINLINE void time_update(void)
{
    struct hmac_sha256 ctx;
    uint8_t block[HMAC_SHA256_BLOCK_BYTES] = {0};
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    put(START);
    hmac_sha256_update(&ctx, block, sizeof block);
    put(STOP);
    hmac_sha256_finish(&ctx, block);
}

static NOINLINE void time_hmac(void)
{
    struct hmac_sha256 ctx;
    uint8_t message[TIMED_MESSAGE_BYTES] = {0}, mac[HMAC_SHA256_MAC_BYTES];
    put(START);
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, message, sizeof message);
    hmac_sha256_finish(&ctx, mac);
    put(STOP);
}

int main(void)
{
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint8_t i;

    print_number(PSTR("self-test "), (uint16_t)hmac_sha256_self_test());
    mac_message(mac);
    put_string_P(PSTR("mac "));
    for (i = 0; i < sizeof mac; i++) {
        put_digit(mac[i] >> 4);
        put_digit(mac[i] & 15);
    }
    put('\n');
    put_string_P(PSTR("verify "));
    put((char)('0' + verify_message(mac)));
    mac[0] ^= 0x10;
    put(' ');
    put((char)('0' + verify_message(mac)));
    put('\n');
    mac[0] ^= 0x10;
    print_number(PSTR("stack-verify "), verify_stack(mac));

    put(START);
    put(STOP);
    time_update();
    time_hmac();
    cli();
    sleep_cpu();
    return 0;
}
