/* stack_residue.c on the host (x86-64 or AArch64 Linux): the stack grows
 * down and the region ends just below the stack pointer, which only
 * assembly can read; output on standard output. */
#ifndef STACK_PLATFORM_H
#define STACK_PLATFORM_H

#include <stdint.h>
#include <stdio.h>

/* Frames at -O0 and under AddressSanitizer are many times the AVR's. */
enum { STACK_SCAN_BYTES = 8192, STACK_DEEP_FRAME_BYTES = 512 };

static inline void platform_init(void) {}

static inline __attribute__((always_inline)) volatile uint8_t *stack_region(void)
{
    uintptr_t sp;
#if defined(__x86_64__)
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__ volatile("mov %0, sp" : "=r"(sp));
#else
#error "the host stack test knows x86-64 and AArch64"
#endif
    return (volatile uint8_t *)(sp - STACK_SCAN_BYTES);
}

static inline void platform_putc(char c) { putchar(c); }

static inline void platform_end(void) { fflush(stdout); }

#endif
