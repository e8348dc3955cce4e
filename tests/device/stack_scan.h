/* The stack programs' painting and printing: a region of STACK_SCAN_BYTES
 * (stack_platform.h) painted before the library runs and copied out after,
 * and a region printed as a label, a space and its bytes in hex. */
#ifndef STACK_SCAN_H
#define STACK_SCAN_H

#include "stack_platform.h"

static const uint8_t PAINT = 0xa5;

/* Loops of volatile accesses, inlined: a call of their own, or of memset
 * or memcpy, would put its frame into the region. */
static inline __attribute__((always_inline)) void paint(volatile uint8_t *bottom)
{
    uint16_t i;
    for (i = 0; i < STACK_SCAN_BYTES; i++)
        bottom[i] = PAINT;
}

static inline __attribute__((always_inline)) void take(uint8_t copy[STACK_SCAN_BYTES],
                                                       const volatile uint8_t *bottom)
{
    uint16_t i;
    for (i = 0; i < STACK_SCAN_BYTES; i++)
        copy[i] = bottom[i];
}

static inline void print_region(const char *label, const uint8_t *bytes, uint16_t n)
{
    static const char digits[] = "0123456789abcdef";
    uint16_t i;
    while (*label)
        platform_putc(*label++);
    platform_putc(' ');
    for (i = 0; i < n; i++) {
        platform_putc(digits[bytes[i] >> 4]);
        platform_putc(digits[bytes[i] & 15]);
    }
    platform_putc('\n');
}

#endif
