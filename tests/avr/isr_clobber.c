/* HMACs with a timer interrupt every INTERRUPT_CYCLES cycles whose handler
 * (clobber_isr.S) spoils r0 whenever it interrupts the compression. For
 * each case of cases.h (states, message) prints "mac HEX", then
 * "clobbers N", the number of interrupts that spoiled r0 inside the
 * compression, and sleeps with interrupts off, which ends a simavr run. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#include "cases.h"
#include "hmac_sha256.h"
#include "uart.h"

/* A few hundred cycles, and not a divisor of the compression's: the
 * interrupts land at every offset over the cases. */
enum { INTERRUPT_CYCLES = 211 };

extern volatile uint16_t clobbers;

int main(void)
{
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    uint8_t i;
    uart_init();
    /* Timer1 free running, a changing value for the handler to leave. */
    TCCR1B = 1 << CS10;
    /* Timer0 in CTC mode, no prescaler. */
    TCCR0A = 1 << WGM01;
    OCR0A = INTERRUPT_CYCLES - 1;
    TIMSK0 = 1 << OCIE0A;
    TCCR0B = 1 << CS00;
    for (i = 0; i < CASES; i++) {
        struct hmac_sha256 ctx;
        sei();
        hmac_sha256_start(&ctx, CASE_STATES[i][0], CASE_STATES[i][1]);
        hmac_sha256_update(&ctx, CASE_MESSAGES[i], CASE_LENGTHS[i]);
        hmac_sha256_finish(&ctx, mac);
        cli();
        print_hex("mac ", mac, sizeof mac);
    }
    print_number("clobbers ", clobbers);
    cli();
    sleep_cpu();
    return 0;
}
