/* An AVR application of the kind the key-data header is made for. It starts
 * HMAC-SHA-256 from the two tables in flash, over the message compiled in
 * from case.h, and prints on UART0:
 *   mac HEX              the MAC from the tables
 *   raw-key-mac HEX      the MAC from the raw key, for comparison
 *   verify N N           verify's answer on that MAC and on one with a bit changed
 *   cycles-compression N cycles of one compression
 *   cycles-tables N      cycles of one HMAC of a 32-byte message from the tables
 *   cycles-raw-key N     the same from the raw key (two more compressions)
 *   stack-peak N         bytes of stack one HMAC from the tables takes
 * then sleeps with interrupts off, which ends a simavr run. */
#include "include_keydata.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <string.h>

#include "case.h"
#include "hmac_sha256.h"
#include "raw_key.h"

enum { UART_UBRR_115200_AT_16MHZ = 8, TIMED_MESSAGE_BYTES = 32 };

static volatile uint16_t timer_overflows;

ISR(TIMER1_OVF_vect) { timer_overflows++; }

static void uart_init(void)
{
    UBRR0 = UART_UBRR_115200_AT_16MHZ;
    UCSR0B = 1 << TXEN0;
}

static void uart_putc(char c)
{
    while (!(UCSR0A & (1 << UDRE0)))
        ;
    UDR0 = c;
}

static void uart_puts(const char *s)
{
    while (*s)
        uart_putc(*s++);
}

static void print_hex(const char *label, const uint8_t *bytes, uint8_t n)
{
    static const char digits[] = "0123456789abcdef";
    uint8_t i;
    uart_puts(label);
    for (i = 0; i < n; i++) {
        uart_putc(digits[bytes[i] >> 4]);
        uart_putc(digits[bytes[i] & 15]);
    }
    uart_putc('\n');
}

static void print_number(const char *label, uint32_t n)
{
    char text[11];
    char *p = text + sizeof text - 1;
    *p = 0;
    do {
        *--p = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    uart_puts(label);
    uart_puts(p);
    uart_putc('\n');
}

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

static uint16_t stack_peak(const uint8_t *msg, uint32_t len)
{
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint8_t *top = (uint8_t *)SP - 8, *p;
    for (p = &__heap_start; p < top; p++)
        *p = PAINT;
    mac_from_tables(msg, len, mac);
    for (p = &__heap_start; p < top && *p == PAINT; p++)
        ;
    return (uint16_t)(top - p);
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

    cli();
    sleep_cpu();
    return 0;
}
