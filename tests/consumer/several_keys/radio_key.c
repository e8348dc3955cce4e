/* radio_key.c: the radio link's key, from keys/radio/HMAC-SHA2_keyData.h,
 * under names of its own. */
#include "keys.h"

#ifdef __cplusplus
#define prog_uint32_t extern const uint32_t PROGMEM
#else
#define prog_uint32_t const uint32_t PROGMEM
#endif
#define ful_innerkey radio_inner
#define ful_outerkey radio_outer
#include "radio/HMAC-SHA2_keyData.h"
