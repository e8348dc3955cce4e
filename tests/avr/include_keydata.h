#include <avr/pgmspace.h>
#include <stdint.h>

/* avr-libc 2.0 deprecates its prog_uint32_t type, and avr-gcc puts only
 * const objects into program memory: define the name the header uses.
 * In C++ a const object at file scope is private to its file, so there
 * extern is needed too for other files to reach the tables. */
#ifdef __cplusplus
#define prog_uint32_t extern const uint32_t PROGMEM
#else
#define prog_uint32_t const uint32_t PROGMEM
#endif
#include "HMAC-SHA2_keyData.h"
