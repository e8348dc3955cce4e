/* What the library leaves in the stack below its caller's frame. The
 * region is painted, the library called from here, and the region copied
 * out before anything else runs there; each copy is printed as hex:
 *   mac HEX            the MAC of MESSAGE from INNER and OUTER (case.h)
 *   after-finish HEX   the region after start, update and finish
 *   after-verify HEX   the same with verify on that MAC
 *   verify 01          verify's answer, as a byte
 *   after-update HEX   after start and an update of MESSAGE's first block
 *   after-deep-update HEX  after start, an update from a frame
 *                      STACK_DEEP_FRAME_BYTES deeper (a handler with its
 *                      receive buffer, say) and verify from here
 *   deep-verify 01     that verify's answer
 * The driver looks in the copies for words of the states, of every
 * compression's working variables and of the MAC. stack_platform.h, one
 * per target, gives the stack pointer, the output and the sizes. */
#include "stack_platform.h"
#include "stack_scan.h"

#include "case.h"
#include "hmac_sha256.h"

static uint8_t snapshot[STACK_SCAN_BYTES];

/* The buffer is used, so that the frame is as deep as it says. */
static __attribute__((noinline)) void deep_update(struct hmac_sha256 *ctx)
{
    volatile uint8_t buffer[STACK_DEEP_FRAME_BYTES];
    buffer[0] = buffer[STACK_DEEP_FRAME_BYTES - 1] = 0;
    hmac_sha256_update(ctx, MESSAGE, MESSAGE_LEN);
    (void)buffer[0];
}

int main(void)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    volatile uint8_t *bottom;
    uint8_t verified;

    platform_init();
    bottom = stack_region();

    paint(bottom);
    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, mac);
    take(snapshot, bottom);
    print_region("mac", mac, sizeof mac);
    print_region("after-finish", snapshot, sizeof snapshot);

    paint(bottom);
    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    verified = (uint8_t)hmac_sha256_verify(&ctx, mac);
    take(snapshot, bottom);
    print_region("after-verify", snapshot, sizeof snapshot);
    print_region("verify", &verified, 1);

    paint(bottom);
    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, MESSAGE, HMAC_SHA256_BLOCK_BYTES);
    take(snapshot, bottom);
    hmac_sha256_finish(&ctx, mac);
    print_region("after-update", snapshot, sizeof snapshot);

    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, mac);
    paint(bottom);
    hmac_sha256_start(&ctx, INNER, OUTER);
    deep_update(&ctx);
    verified = (uint8_t)hmac_sha256_verify(&ctx, mac);
    take(snapshot, bottom);
    print_region("after-deep-update", snapshot, sizeof snapshot);
    print_region("deep-verify", &verified, 1);
    platform_end();
    return 0;
}
