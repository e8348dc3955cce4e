/* radio_key.c: the radio link's key, from keys/radio/HMAC-SHA2_keyData.h,
 * under names of its own. */
#include "keys.h"

#include "hmac_sha256_keydata.h"
#define ful_innerkey radio_inner
#define ful_outerkey radio_outer
#include "radio/HMAC-SHA2_keyData.h"
