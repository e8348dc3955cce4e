/* An AVR application of the kind the key-data header is made for. It reads
 * the two tables from flash, finishes HMAC-SHA-256 over the message compiled
 * in from case.h, and prints on UART0:
 *   mac HEX              the MAC from the tables
 *   raw-key-mac HEX      the MAC from the raw key, for comparison
 *   cycles-tables N      cycles of one HMAC of a 32-byte message from the tables
 *   cycles-raw-key N     the same from the raw key (two more compressions)
 * then sleeps with interrupts off, which ends a simavr run. */
#include "include_keydata.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#include "case.h"
#include "hmac_finish.h"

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

static void load_state(const uint32_t *table, uint32_t state[SHA256_STATE_WORDS])
{
    uint8_t i;
    for (i = 0; i < SHA256_STATE_WORDS; i++)
        state[i] = pgm_read_dword(&table[i]);
}

static void mac_from_tables(const uint8_t *msg, uint32_t len, uint8_t mac[SHA256_DIGEST_BYTES])
{
    uint32_t inner[SHA256_STATE_WORDS], outer[SHA256_STATE_WORDS];
    load_state(ful_innerkey, inner);
    load_state(ful_outerkey, outer);
    hmac_sha256_finish(inner, outer, msg, len, mac);
}

static void mac_from_raw_key(const uint8_t *msg, uint32_t len, uint8_t mac[SHA256_DIGEST_BYTES])
{
    uint32_t inner[SHA256_STATE_WORDS], outer[SHA256_STATE_WORDS];
    hmac_sha256_pad_state(RAW_KEY, RAW_KEY_LEN, 0x36, inner);
    hmac_sha256_pad_state(RAW_KEY, RAW_KEY_LEN, 0x5c, outer);
    hmac_sha256_finish(inner, outer, msg, len, mac);
}

int main(void)
{
    static uint8_t timed_message[TIMED_MESSAGE_BYTES];
    uint8_t mac[SHA256_DIGEST_BYTES];
    uint32_t cycles;
    uint8_t i;

    uart_init();
    mac_from_tables(MESSAGE, MESSAGE_LEN, mac);
    print_hex("mac ", mac, sizeof mac);
    mac_from_raw_key(MESSAGE, MESSAGE_LEN, mac);
    print_hex("raw-key-mac ", mac, sizeof mac);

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

    cli();
    sleep_cpu();
    return 0;
}
