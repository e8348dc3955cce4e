/* minimal.c's four calls as stubs. They call memcpy and memset, as the
 * library does, so that the C library's share is in both programs. */
#include <string.h>

#include "hmac_sha256.h"

void hmac_sha256_start(struct hmac_sha256 *ctx, const uint32_t inner[8], const uint32_t outer[8])
{
    (void)inner, (void)outer, (void)ctx;
}

void hmac_sha256_update(struct hmac_sha256 *ctx, const void *data, size_t length)
{
    memcpy(ctx->block, data, length);
}

void hmac_sha256_finish(struct hmac_sha256 *ctx, uint8_t mac[32])
{
    memset(mac, 0, ctx->used);
}

int hmac_sha256_verify(struct hmac_sha256 *ctx, const uint8_t mac[32])
{
    return (void)ctx, mac[0];
}
