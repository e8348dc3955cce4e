/* HMACs under a SysTick interrupt every few dozen cycles (QEMU's -icount
 * ties the timer to the instructions run, so every run is the same), then
 * the stack below main's frame copied out for the driver's scan. Each
 * round starts a MAC from INNER and OUTER (case.h), updates it with
 * MESSAGE and verifies the right MAC, then the MAC with its last byte
 * changed, then finishes. The handler is systick_handlers.S's, chosen at
 * build time. Printed as hex:
 *   verify 0100...   the answers, right MAC then changed one, each round
 *   ticks N          the interrupts taken, as 4 bytes, most significant first
 *   region HEX       the STACK_SCAN_BYTES below main's stack pointer
 *   log HEX          the deep handler's log of the registers it found */
#include "stack_platform.h"
#include "stack_scan.h"

#include "case.h"
#include "hmac_sha256.h"

enum { ROUNDS = 4 };

/* The SysTick registers (ARMv6-M and ARMv7-M, B3.3): control and status,
 * reload value, current value. Enabled with its interrupt, on the
 * processor clock; the reload gives an interrupt every second tick (some
 * 40 instructions under the driver's QEMU clock), every fourth for the
 * deep handler, which would otherwise take longer than the period and
 * never let the program on. */
static volatile uint32_t *const SYST_CSR = (volatile uint32_t *)0xe000e010UL;
static volatile uint32_t *const SYST_RVR = (volatile uint32_t *)0xe000e014UL;
static volatile uint32_t *const SYST_CVR = (volatile uint32_t *)0xe000e018UL;
static const uint32_t SYST_ENABLE_TICKINT_CLKSOURCE = 7;
#ifdef HANDLER_DEEP
static const uint32_t SYST_RELOAD = 3;
#else
static const uint32_t SYST_RELOAD = 1;
#endif

/* Counted by the handler. */
volatile uint32_t ticks;

/* The deep handler's log of the registers it found, the stacked r0-r3 and
 * r12 then r4-r11, for the last LOG_ENTRIES interrupts (a power of two,
 * which systick_handlers.S knows): the scan looks in it as in the stack. */
enum { LOG_ENTRIES = 1024, LOG_WORDS = 13 };
uint32_t interrupt_log[LOG_ENTRIES][LOG_WORDS];

static uint8_t snapshot[STACK_SCAN_BYTES], answers[2 * ROUNDS], finished[HMAC_SHA256_MAC_BYTES];

int main(void)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES], changed[HMAC_SHA256_MAC_BYTES], count[4];
    volatile uint8_t *bottom;
    uint8_t round, i;

    platform_init();
    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, mac);
    for (i = 0; i < HMAC_SHA256_MAC_BYTES; i++)
        changed[i] = mac[i];
    changed[HMAC_SHA256_MAC_BYTES - 1] ^= 1;
    bottom = stack_region();
    paint(bottom);

    *SYST_RVR = SYST_RELOAD;
    *SYST_CVR = 0;
    *SYST_CSR = SYST_ENABLE_TICKINT_CLKSOURCE;
    for (round = 0; round < ROUNDS; round++) {
        hmac_sha256_start(&ctx, INNER, OUTER);
        hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
        answers[2 * round] = (uint8_t)hmac_sha256_verify(&ctx, mac);
        hmac_sha256_start(&ctx, INNER, OUTER);
        hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
        answers[2 * round + 1] = (uint8_t)hmac_sha256_verify(&ctx, changed);
        hmac_sha256_start(&ctx, INNER, OUTER);
        hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
        hmac_sha256_finish(&ctx, finished);
    }
    *SYST_CSR = 0;

    take(snapshot, bottom);
    for (i = 0; i < 4; i++)
        count[i] = (uint8_t)(ticks >> (24 - 8 * i));
    print_region("verify", answers, sizeof answers);
    print_region("ticks", count, sizeof count);
    print_region("region", snapshot, sizeof snapshot);
#ifdef HANDLER_DEEP
    print_region("log", (const uint8_t *)interrupt_log, sizeof interrupt_log);
#endif
    platform_end();
    return 0;
}
