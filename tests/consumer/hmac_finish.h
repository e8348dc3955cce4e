/* HMAC-SHA-256 (RFC 2104) finished from the two pre-hashed states of a
 * key-data header: the chaining values after the first block of the inner
 * and of the outer hash. Plain C99 that also compiles as C++ and on AVR. */
#ifndef HMAC_FINISH_H
#define HMAC_FINISH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SHA256_STATE_WORDS = 8, SHA256_BLOCK_BYTES = 64, SHA256_DIGEST_BYTES = 32 };

/* One SHA-256 compression (FIPS 180-4, 6.2.2) of a 64-byte block into state. */
void sha256_compress(uint32_t state[SHA256_STATE_WORDS], const uint8_t block[SHA256_BLOCK_BYTES]);

/* The MAC of msg from the inner and outer states. */
void hmac_sha256_finish(const uint32_t inner[SHA256_STATE_WORDS], const uint32_t outer[SHA256_STATE_WORDS],
                        const uint8_t *msg, uint32_t len, uint8_t mac[SHA256_DIGEST_BYTES]);

/* The state after the first block key XOR pad, as the pre-hashing tool makes
 * it; key_len is at most 64. Costs the compression the tables save. */
void hmac_sha256_pad_state(const uint8_t *key, uint8_t key_len, uint8_t pad,
                           uint32_t state[SHA256_STATE_WORDS]);

#ifdef __cplusplus
}
#endif

#endif
