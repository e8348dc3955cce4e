#ifndef KEYS_H
#define KEYS_H

#include <avr/pgmspace.h>
#include <stdint.h>

/* One pair of tables per key, each pair defined in a file of its own. */
extern const uint32_t radio_inner[8] PROGMEM, radio_outer[8] PROGMEM;
extern const uint32_t bus_inner[8] PROGMEM, bus_outer[8] PROGMEM;

#endif
