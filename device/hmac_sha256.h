/* HMAC-SHA-256 (RFC 2104) that starts from the two pre-hashed states of
 * HMAC-SHA2_keyData.h instead of the raw key: the SHA-256 chaining values
 * after the first block of the inner and of the outer hash.
 *
 * Plain C99 that also compiles as C++. No allocation; nothing beyond
 * <stdint.h>, <stddef.h> and <string.h> (and <avr/pgmspace.h> on the AVR).
 * The context holds key-equivalent state: finish and verify wipe it. */
#ifndef HMAC_SHA256_H
#define HMAC_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { HMAC_SHA256_STATE_WORDS = 8, HMAC_SHA256_BLOCK_BYTES = 64, HMAC_SHA256_MAC_BYTES = 32 };

struct hmac_sha256 {
    /* The inner hash's chaining value, then the outer state to finish with. */
    uint32_t state[HMAC_SHA256_STATE_WORDS];
    uint32_t outer[HMAC_SHA256_STATE_WORDS];
    /* Message bytes not compressed yet; a compression then uses the same
     * memory for its schedule. */
    uint32_t block[HMAC_SHA256_BLOCK_BYTES / 4];
    uint8_t used;
    /* Message bytes taken so far; the key block comes on top of them. */
    uint64_t length;
};

/* Starts a MAC from the inner and outer tables. */
void hmac_sha256_start(struct hmac_sha256 *ctx, const uint32_t inner[8], const uint32_t outer[8]);

/* Adds length bytes of the message; any chunking, zero bytes included. */
void hmac_sha256_update(struct hmac_sha256 *ctx, const void *data, size_t length);

/* Writes the MAC and wipes the context. */
void hmac_sha256_finish(struct hmac_sha256 *ctx, uint8_t mac[32]);

/* Finishes and compares with a received MAC in constant time. Returns 1 when
 * they are equal and 0 otherwise; wipes the context. */
int hmac_sha256_verify(struct hmac_sha256 *ctx, const uint8_t mac[32]);

#ifdef __AVR__
/* As hmac_sha256_start, with both tables in program memory, as the header
 * puts them: hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey). */
void hmac_sha256_start_P(struct hmac_sha256 *ctx, const uint32_t *inner, const uint32_t *outer);
#endif

#ifdef __cplusplus
}
#endif

#endif
