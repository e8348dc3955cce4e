/* The tests' own way to a key's two states from the raw key, for comparing
 * against the tables: the compression of key XOR pad from the initial hash
 * value (RFC 2104, FIPS 180-4), done by feeding that one block through
 * device/hmac_sha256, which compresses a full block as soon as it has it. */
#ifndef RAW_KEY_H
#define RAW_KEY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* key_length is at most 64. */
void raw_key_states(const uint8_t *key, uint8_t key_length, uint32_t inner[8], uint32_t outer[8]);

#ifdef __cplusplus
}
#endif

#endif
