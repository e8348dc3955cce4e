/* The least a Cortex-M needs to reach newlib's start-up: the initial stack
 * pointer and the reset vector. Every fault stops in place, which a test
 * run under QEMU turns into its timeout. */
#include <stdint.h>

extern uint32_t __stack_top;
void _start(void);

void reset_handler(void) { _start(); }

static void fault_handler(void)
{
    for (;;)
        ;
}

/* The stack's top, then the handlers: reset, NMI, hard fault, memory
 * management, bus and usage fault. */
__attribute__((section(".vectors"), used)) static const uintptr_t vectors[] = {
    (uintptr_t)&__stack_top,   (uintptr_t)reset_handler, (uintptr_t)fault_handler, (uintptr_t)fault_handler,
    (uintptr_t)fault_handler, (uintptr_t)fault_handler, (uintptr_t)fault_handler,
};

/* newlib's __libc_init_array calls these; C needs neither. */
void _init(void) {}
void _fini(void) {}
