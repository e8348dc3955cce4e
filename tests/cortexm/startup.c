/* The least a Cortex-M needs to reach newlib's start-up: the initial stack
 * pointer and the reset vector; a fault ends the QEMU run at once with a
 * failure, and a program may give a SysTick handler. */
#include <stdint.h>

extern uint32_t __stack_top;
void _start(void);

void reset_handler(void) { _start(); }

/* Semihosting (Arm's semihosting interface): SYS_WRITE0 writes a
 * string to the debugger's console, SYS_EXIT with any reason but
 * ApplicationExit makes QEMU exit with status 1. */
enum { SYS_WRITE0 = 0x04, SYS_EXIT = 0x18, ADP_STOPPED_RUN_TIME_ERROR = 0x20023 };

static void semihosting(uint32_t operation, const void *argument)
{
    register uint32_t r0 __asm__("r0") = operation;
    register const void *r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

void fault_handler(void)
{
    semihosting(SYS_WRITE0, "FAIL: a fault (NMI, hard fault, memory management, bus or usage fault)\n");
    semihosting(SYS_EXIT, (const void *)ADP_STOPPED_RUN_TIME_ERROR);
    for (;;)
        ;
}

/* A program that enables SysTick gives its own. */
void systick_handler(void) __attribute__((weak, alias("fault_handler")));

/* The stack's top, then the handlers: reset, NMI, hard fault, memory
 * management, bus and usage fault, four reserved words, SVCall, debug
 * monitor, one reserved, PendSV and SysTick. */
__attribute__((section(".vectors"), used)) static const uintptr_t vectors[] = {
    (uintptr_t)&__stack_top,   (uintptr_t)reset_handler, (uintptr_t)fault_handler, (uintptr_t)fault_handler,
    (uintptr_t)fault_handler, (uintptr_t)fault_handler, (uintptr_t)fault_handler, 0,
    0,                         0,                         0,                        (uintptr_t)fault_handler,
    (uintptr_t)fault_handler, 0,                         (uintptr_t)fault_handler, (uintptr_t)systick_handler,
};

/* newlib's __libc_init_array calls these; C needs neither. */
void _init(void) {}
void _fini(void) {}
