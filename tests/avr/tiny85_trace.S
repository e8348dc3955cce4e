/* simavr's description of a firmware, read from the ELF's .mmcu section:
 * record every write to GPIOR0 in a VCD file, value and time, which is the
 * ATtiny85 program's only way out (simavr models no USI as a serial port).
 * Each entry is a tag, a length and the data (simavr's sim/avr/
 * avr_mcu_section.h numbers the tags: 12 the VCD file's name, 13 its flush
 * period in microseconds, 14 a register to trace, with a bit mask, its data
 * address and a name of up to 32 bytes). The section is not allocated, so
 * that it takes no flash and moves nothing in it. */
#include <avr/io.h>

    .section .mmcu, "", @progbits
    .byte 12, 8
    .asciz "out.vcd"
    .byte 13, 4
    .long 1000
    .byte 14, 35, 0xff
    .word _SFR_MEM_ADDR(GPIOR0)
    .ascii "out"
    .fill 29, 1, 0
