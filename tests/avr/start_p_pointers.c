/* hmac_sha256_start_P given pointers rather than the tables themselves:
 * for a part with more than 64 KiB of flash the build must stop with the
 * message that names hmac_sha256_start_PF; elsewhere it builds. Built as C
 * and as C++. */
#include "hmac_sha256.h"

void start_from(struct hmac_sha256 *ctx, const uint32_t *inner, const uint32_t *outer)
{
    hmac_sha256_start_P(ctx, inner, outer);
}
