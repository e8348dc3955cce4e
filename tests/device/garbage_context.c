/* Contexts full of garbage, as stale memory leaves them: random bytes,
 * sometimes with the liveness value copied in from a started context, and
 * update, then finish, verify or verify_truncated, called on them with
 * random arguments. Built
 * with AddressSanitizer and UndefinedBehaviorSanitizer (the asan preset),
 * any access outside the context or the caller's buffers is a report. A
 * context that is not live must come out of update byte for byte as it
 * went in, and give 32 zero bytes and verify 0; one never started (all
 * zero) the same. The self-test must pass. Prints "ok N" or names each
 * failure on standard error and exits 1. */
#include "hmac_sha256.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xorshift.h"

enum { ROUNDS = 20000, MESSAGE_MAX = 300 };

static uint32_t rng_state = 0x2545f491u;

static uint32_t next_random(void) { return xorshift32(&rng_state); }

static void fill_random(void *p, size_t n)
{
    uint8_t *bytes = (uint8_t *)p;
    for (size_t i = 0; i < n; i++)
        bytes[i] = (uint8_t)next_random();
}

/* The context's liveness field as a started one has it, learnt from the
 * library rather than copied from its source. */
static uint32_t live_value(void)
{
    static const uint32_t zero[8] = {0};
    struct hmac_sha256 ctx;
    uint32_t live;
    hmac_sha256_start(&ctx, zero, zero);
    live = ctx.live;
    hmac_sha256_finish(&ctx, (uint8_t[32]){0});
    return live;
}

static int is_zero(const void *p, size_t n)
{
    const uint8_t *bytes = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++)
        if (bytes[i])
            return 0;
    return 1;
}

/* One context on the heap, exactly its size, so that ASan sees a step
 * outside it; the message and the MAC on the heap too. */
static int one_round(uint32_t live, long round)
{
    struct hmac_sha256 *ctx = malloc(sizeof *ctx), before;
    size_t length = next_random() % MESSAGE_MAX;
    uint8_t *message = malloc(length + 1), *mac = malloc(HMAC_SHA256_MAC_BYTES);
    int with_live = round % 2, failed = 0, calls = (int)(next_random() % 4) + 1, i;
    fill_random(ctx, sizeof *ctx);
    fill_random(message, length + 1);
    fill_random(mac, HMAC_SHA256_MAC_BYTES);
    if (with_live)
        ctx->live = live;
    else if (ctx->live == live)
        ctx->live ^= 1;
    memcpy(&before, ctx, sizeof before);
    for (i = 0; i < calls; i++)
        hmac_sha256_update(ctx, message, next_random() % (length + 1));
    if (!with_live && memcmp(&before, ctx, sizeof before) != 0) {
        fprintf(stderr, "FAIL round %ld: update changed a context that is not live\n", round);
        failed = 1;
    }
    switch (next_random() % 3) {
    case 0:
        hmac_sha256_finish(ctx, mac);
        if (!with_live && !is_zero(mac, HMAC_SHA256_MAC_BYTES)) {
            fprintf(stderr, "FAIL round %ld: finish on a context that is not live gives a MAC\n", round);
            failed = 1;
        }
        break;
    case 1:
        if (hmac_sha256_verify(ctx, mac) != 0 && !with_live) {
            fprintf(stderr, "FAIL round %ld: verify accepts a MAC on a context that is not live\n", round);
            failed = 1;
        }
        break;
    default:
        /* Any length, in range or not: the tag buffer is the MAC's 32 bytes. */
        if (hmac_sha256_verify_truncated(ctx, mac, next_random() % (HMAC_SHA256_MAC_BYTES + 1)) != 0 && !with_live) {
            fprintf(stderr, "FAIL round %ld: verify_truncated accepts a tag on a context that is not live\n", round);
            failed = 1;
        }
        break;
    }
    if (!is_zero(ctx, sizeof *ctx)) {
        fprintf(stderr, "FAIL round %ld: finish or verify leaves the context unwiped\n", round);
        failed = 1;
    }
    free(ctx);
    free(message);
    free(mac);
    return failed;
}

static int never_started(void)
{
    struct hmac_sha256 ctx;
    static const uint8_t zero_mac[32] = {0};
    uint8_t mac[32];
    int failed = 0;
    memset(&ctx, 0, sizeof ctx);
    hmac_sha256_update(&ctx, "abc", 3);
    if (!is_zero(&ctx, sizeof ctx)) {
        fprintf(stderr, "FAIL: update changed a context never started\n");
        failed = 1;
    }
    memset(mac, 0xa5, sizeof mac);
    hmac_sha256_finish(&ctx, mac);
    if (!is_zero(mac, sizeof mac)) {
        fprintf(stderr, "FAIL: finish on a context never started gives a MAC\n");
        failed = 1;
    }
    if (hmac_sha256_verify(&ctx, zero_mac) != 0) {
        fprintf(stderr, "FAIL: verify accepts the zero MAC on a context never started\n");
        failed = 1;
    }
    return failed;
}

int main(void)
{
    uint32_t live = live_value();
    long failures = 0, round;
    if (hmac_sha256_self_test() != 1) {
        fprintf(stderr, "FAIL: hmac_sha256_self_test fails\n");
        failures++;
    }
    failures += never_started();
    for (round = 0; round < ROUNDS; round++)
        failures += one_round(live, round);
    if (failures != 0) {
        fprintf(stderr, "%ld failures\n", failures);
        return 1;
    }
    printf("ok %d\n", ROUNDS);
    return 0;
}
