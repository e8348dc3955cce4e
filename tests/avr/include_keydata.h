#include <avr/pgmspace.h>
#include <stdint.h>

/* avr-libc 2.0 deprecates its prog_uint32_t type, and avr-gcc puts only
 * const objects into program memory: define the name the header uses. */
#define prog_uint32_t const uint32_t PROGMEM
#include "HMAC-SHA2_keyData.h"
