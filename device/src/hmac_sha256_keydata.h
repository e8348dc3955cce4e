/* The type that hmac-prehash's HMAC-SHA2_keyData.h defines its two tables
 * with, for C and C++ on every core. Include it just before the header, in
 * one file of the program:
 *
 *   #include <hmac_sha256_keydata.h>
 *   #include "HMAC-SHA2_keyData.h"
 *
 * The header lies next to the sketch or the firmware's sources, where a
 * file of the library cannot include it (an Arduino build gives a library
 * no path to the sketch's folder): hence the two lines.
 *
 * On the AVR the tables go to program memory: avr-libc 2.0 deprecates its
 * prog_uint32_t type, and avr-gcc puts only const objects there. On every
 * other core (ARM, ESP32, RISC-V) and on a host they are plain const arrays,
 * which those linkers keep in flash, and hmac_sha256_start_P reads them as
 * hmac_sha256_start does. In C++ a const object at file scope is private to
 * its file: extern lets other files reach the tables through
 * "extern const uint32_t ful_innerkey[] PROGMEM;". */
#ifndef HMAC_SHA256_KEYDATA_H
#define HMAC_SHA256_KEYDATA_H

#include <stdint.h>

#ifdef __AVR__
#include <avr/pgmspace.h>
#define HMAC_SHA256_KEYDATA_STORAGE PROGMEM
#else
#define HMAC_SHA256_KEYDATA_STORAGE
#endif

#ifdef __cplusplus
#define prog_uint32_t extern const uint32_t HMAC_SHA256_KEYDATA_STORAGE
#else
#define prog_uint32_t const uint32_t HMAC_SHA256_KEYDATA_STORAGE
#endif

#endif
