/* What configuration.c needs of the machine it runs on, with no C library:
 * one file of assembly a machine, bare_mps2.S (QEMU's MPS2 AN385, with
 * semihosting) and bare_linux.S (qemu-arm's user mode, with Linux's system
 * calls). Neither touches r9, which a position-independent build keeps for
 * its data, bare_clobber_r9 apart. */
#ifndef BARE_H
#define BARE_H

#include <stdint.h>

void bare_write(const char *text);
/* Ends the run: the emulator's status is 0, or 1 when failed is not 0. */
__attribute__((noreturn)) void bare_exit(int failed);

/* The MPS2 only. SysTick on the CPU clock, firing every reload + 1 of its
 * counts; its handler calls tick with the address it interrupted. */
void bare_timer_start(uint32_t reload);
void bare_timer_stop(void);
void tick(uint32_t pc);
/* Says "r9 lost" and ends the run, failed, with no data of its own. */
__attribute__((noreturn)) void bare_lost_r9(void);
/* The control of the r9 case: holds another value in r9 for iterations
 * turns of a loop, as an assembly that took r9 for a working variable
 * would, and puts it back. */
void bare_clobber_r9(uint32_t iterations);

#endif
