/* stack_residue.c on RV32: the stack is full descending, so the region
 * ends just below sp; output through picolibc's stdio on semihosting
 * (semihost_stdio.c), and the return from main ends the QEMU run. */
#ifndef STACK_PLATFORM_H
#define STACK_PLATFORM_H

#include <stdint.h>
#include <stdio.h>

/* Deep enough for the C at -O0, whose frames take some 2 KiB. */
enum { STACK_SCAN_BYTES = 4096, STACK_DEEP_FRAME_BYTES = 512 };
/* task_stack.c's stack: an RTOS task's stack on a part with 2 KiB of SRAM (CH32V003). */
enum { TASK_STACK_BYTES = 1024 };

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
