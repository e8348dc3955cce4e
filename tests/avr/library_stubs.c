/* The three calls of doc/device.md's complete example as empty functions:
 * minimal_verify.c linked with them instead of the library shows what the
 * library adds to it. */
#include "hmac_sha256.h"

void hmac_sha256_start_P(struct hmac_sha256 *ctx, const uint32_t *inner, const uint32_t *outer)
{
    (void)ctx, (void)inner, (void)outer;
}
void hmac_sha256_update(struct hmac_sha256 *ctx, const void *data, size_t length) { (void)ctx, (void)data, (void)length; }
int hmac_sha256_verify(struct hmac_sha256 *ctx, const uint8_t mac[32]) { return (void)ctx, (void)mac, 0; }
