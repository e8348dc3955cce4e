/* stack_residue.c on the AVR: SP points at the next free byte, and the
 * region ends just above it; output over UART0. */
#ifndef STACK_PLATFORM_H
#define STACK_PLATFORM_H

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#include "uart.h"

/* Below the caller: the library's deepest frames, with room to spare, in
 * the 2 KiB of an ATmega328P; the frame of the deeper caller of update
 * smaller than elsewhere for the same reason. */
enum { STACK_SCAN_BYTES = 640, STACK_DEEP_FRAME_BYTES = 192 };

static inline void platform_init(void) { uart_init(); }

static inline __attribute__((always_inline)) volatile uint8_t *stack_region(void)
{
    return (volatile uint8_t *)(SP + 1 - STACK_SCAN_BYTES);
}

static inline void platform_putc(char c) { uart_putc(c); }

/* Sleeping with interrupts off ends a simavr run. */
static inline void platform_end(void)
{
    cli();
    sleep_cpu();
}

#endif
