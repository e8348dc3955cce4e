/* The library on a small task stack, as an RTOS task runs it: a region of
 * memory is a canary area and, above it, TASK_STACK_BYTES of stack;
 * run_on_stack (task_stack.S, one per architecture) runs the task with its
 * stack pointer at the top of the region. The task copies MESSAGE (case.h)
 * into a buffer of its own, as one that receives it would, starts a MAC
 * from INNER and OUTER, updates it with the buffer and verifies the MAC
 * found beforehand on the main stack. Printed as hex:
 *   verify 01      the task's verify answer, as a byte
 *   canary HEX     the canary area afterwards, which must hold CANARY still
 *   task-stack HEX the task's stack afterwards, painted beforehand
 * The context is static: the task stack holds the library's frames and
 * the task's. */
#include "stack_platform.h"
#include "stack_scan.h"

#include "case.h"
#include "hmac_sha256.h"


/* The size is the board's (stack_platform.h); the canary area is larger
 * than any control's overreach. */
enum { CANARY_BYTES = 2048 };
static const uint8_t CANARY = 0x5a;

void run_on_stack(void (*task)(void), void *top);

static uint8_t region[CANARY_BYTES + TASK_STACK_BYTES] __attribute__((aligned(16)));
static struct hmac_sha256 ctx;
static uint8_t mac[HMAC_SHA256_MAC_BYTES], verified;

static void task(void)
{
    volatile uint8_t received[MESSAGE_LEN];
    uint8_t i;
    for (i = 0; i < MESSAGE_LEN; i++)
        received[i] = MESSAGE[i];
    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, (const uint8_t *)received, MESSAGE_LEN);
    verified = (uint8_t)hmac_sha256_verify(&ctx, mac);
}

int main(void)
{
    uint16_t i;
    platform_init();
    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, mac);
    for (i = 0; i < CANARY_BYTES; i++)
        region[i] = CANARY;
    for (; i < sizeof region; i++)
        region[i] = PAINT;
    run_on_stack(task, region + sizeof region);
    print_region("verify", &verified, 1);
    print_region("canary", region, CANARY_BYTES);
    print_region("task-stack", region + CANARY_BYTES, TASK_STACK_BYTES);
    platform_end();
    return 0;
}
