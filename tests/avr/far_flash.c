/* HMACs on an AVR with more than 64 KiB of flash (ATmega1284P, ATmega2560).
 * Built twice: with FAR_TABLES the application's far_data.c is linked first,
 * so that the key tables lie above 64 KiB, and the tables are read with
 * hmac_sha256_start_PF; without it they lie low and hmac_sha256_start_P reads
 * them. Both builds also start from the states in RAM (INNER and OUTER of
 * case.h, from OpenSSL), which shows that K is read right wherever the
 * application's data pushes the rest. Prints on UART0:
 *   mac-ram HEX       the MAC through hmac_sha256_start
 *   mac-flash HEX     the MAC through start_PF (FAR_TABLES) or start_P
 *   verify N N N      verify on the flash MAC, on it with a bit changed,
 *                     and on the RAM states' MAC
 *   far-data N        a sum of far_data's bytes (2), which keeps them linked
 * then sleeps with interrupts off, which ends a simavr run. */
#include "include_keydata.h"

#include <avr/interrupt.h>
#include <avr/sleep.h>

#include "case.h"
#include "hmac_sha256.h"
#include "uart.h"

#ifdef FAR_TABLES
extern const uint8_t far_data_1[], far_data_2[], far_data_3[];

static void start_from_flash(struct hmac_sha256 *ctx)
{
    hmac_sha256_start_PF(ctx, pgm_get_far_address(ful_innerkey), pgm_get_far_address(ful_outerkey));
}

static uint8_t far_data_byte(void)
{
    return pgm_read_byte_far(pgm_get_far_address(far_data_1)) + pgm_read_byte_far(pgm_get_far_address(far_data_2)) -
           pgm_read_byte_far(pgm_get_far_address(far_data_3)) + 2;
}
#else
static void start_from_flash(struct hmac_sha256 *ctx) { hmac_sha256_start_P(ctx, ful_innerkey, ful_outerkey); }

static uint8_t far_data_byte(void) { return 2; }
#endif

static void mac_from_flash(uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    start_from_flash(&ctx);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, mac);
}

static int verify_from_flash(const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    start_from_flash(&ctx);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    return hmac_sha256_verify(&ctx, mac);
}

int main(void)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES], ram_mac[HMAC_SHA256_MAC_BYTES];

    uart_init();
    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, ram_mac);
    print_hex("mac-ram ", ram_mac, sizeof ram_mac);
    mac_from_flash(mac);
    print_hex("mac-flash ", mac, sizeof mac);
    uart_puts("verify ");
    uart_putc((char)('0' + verify_from_flash(mac)));
    mac[0] ^= 0x40;
    uart_putc(' ');
    uart_putc((char)('0' + verify_from_flash(mac)));
    uart_putc(' ');
    uart_putc((char)('0' + verify_from_flash(ram_mac)));
    uart_putc('\n');
    print_number("far-data ", far_data_byte());
    cli();
    sleep_cpu();
    return 0;
}
