/* The <avr/pgmspace.h> that the Arduino cores for ARM and RISC-V parts
 * (SAMD, RP2040, STM32, nRF52, ESP32) ship so that AVR sketches build:
 * program memory is ordinary memory, PROGMEM is empty and a read from
 * program memory is an ordinary read. */
#ifndef PGMSPACE_STAND_IN_H
#define PGMSPACE_STAND_IN_H

#include <stdint.h>

#define PROGMEM
#define PSTR(s) (s)
#define pgm_read_byte(addr) (*(const uint8_t *)(addr))
#define pgm_read_word(addr) (*(const uint16_t *)(addr))
#define pgm_read_dword(addr) (*(const uint32_t *)(addr))

#endif
