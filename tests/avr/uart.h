/* Output over UART0 at 115200 baud, which simavr shows line by line. */
#ifndef UART_H
#define UART_H

#include <avr/io.h>
#include <stdint.h>

/* With double speed left off, 8 gives 16 MHz / (16 * (8 + 1)) = 111111 baud, about 3.5 percent
   under the nominal rate. */
enum { UART_UBRR_115200_AT_16MHZ = 8 };

static inline void uart_init(void)
{
    UBRR0 = UART_UBRR_115200_AT_16MHZ;
    UCSR0B = 1 << TXEN0;
}

static inline void uart_putc(char c)
{
    /* A byte written while the data register is still full would be lost, so this blocks until it
       empties. */
    while (!(UCSR0A & (1 << UDRE0)))
        ;
    UDR0 = c;
}

static inline void uart_puts(const char *s)
{
    while (*s)
        uart_putc(*s++);
}

static inline void print_hex(const char *label, const uint8_t *bytes, uint8_t n)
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

static inline void print_decimal(uint32_t n)
{
    /* Ten digits for 4294967295 and the terminator. */
    char text[11];
    char *p = text + sizeof text - 1;
    *p = 0;
    /* The test comes last so that 0 still prints one digit. */
    do {
        *--p = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    uart_puts(p);
}

static inline void print_number(const char *label, uint32_t n)
{
    uart_puts(label);
    print_decimal(n);
    uart_putc('\n');
}

static inline void print_more(uint32_t n)
{
    uart_putc(' ');
    print_decimal(n);
}

#endif
