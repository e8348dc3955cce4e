/* stack_residue.c on RV32: the stack is full descending, so the region
 * ends just below sp; output through picolibc's stdio on semihosting, and
 * the return from main ends the QEMU run. */
#ifndef STACK_PLATFORM_H
#define STACK_PLATFORM_H

#include <stdint.h>
#include <stdio.h>

enum { STACK_SCAN_BYTES = 2048 };

static inline void platform_init(void) {}

static inline __attribute__((always_inline)) volatile uint8_t *stack_region(void)
{
    uintptr_t sp;
    __asm__ volatile("mv %0, sp" : "=r"(sp));
    return (volatile uint8_t *)(sp - STACK_SCAN_BYTES);
}

static inline void platform_putc(char c) { putchar(c); }

static inline void platform_end(void) { fflush(stdout); }

#endif
