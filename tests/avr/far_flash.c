/* HMACs on an AVR with more than 64 KiB of flash (ATmega1284P, ATmega2560),
 * through every entry doc/device.md shows. The tables come from its
 * complete example (example.c, which defines them through
 * hmac_sha256_keydata.h and gives message_is_authentic); built with
 * FAR_DATA_BYTES, the application's far_data.c is linked first and pushes
 * them, and with FAR_SECTION the library's own tables, above 64 KiB. Prints
 * on UART0:
 *   mac-ram HEX       the MAC through hmac_sha256_start from INNER and
 *                     OUTER of case.h (OpenSSL's states)
 *   mac-p HEX         the MAC through hmac_sha256_start_P(&ctx,
 *                     ful_innerkey, ful_outerkey)
 *   mac-pf HEX        the MAC through hmac_sha256_start_PF with
 *                     pgm_get_far_address
 *   verify N N N      verify from the tables on the MAC, on it with a bit
 *                     changed, and on the RAM states' MAC
 *   truncated N N     verify_truncated with 16-byte tags of the RAM
 *                     states' MAC, right and wrong
 *   example N N       message_is_authentic on the RAM states' MAC and on a
 *                     changed one
 *   self-test N       hmac_sha256_self_test
 *   rampz-kept N      1 when RAMPZ, set to a bank no table is in before
 *                     the first call, is the same after the last
 *   far-data N        a sum of far_data's bytes (6, or 0 without them),
 *                     which keeps them linked
 * then sleeps with interrupts off, which ends a simavr run. */
#include <avr/interrupt.h>
#include <avr/pgmspace.h>
#include <avr/sleep.h>

#include "case.h"
#include "hmac_sha256.h"
#include "uart.h"

extern const uint32_t ful_innerkey[] PROGMEM, ful_outerkey[] PROGMEM;
int message_is_authentic(const uint8_t *message, size_t length, const uint8_t mac[32]);

enum { TAG_BYTES = 16, RAMPZ_MARK = 2 };

#ifdef FAR_DATA_BYTES
extern const uint8_t far_data_1[], far_data_2[], far_data_3[];

static uint8_t far_data_sum(void)
{
    return pgm_read_byte_far(pgm_get_far_address(far_data_1)) + pgm_read_byte_far(pgm_get_far_address(far_data_2)) +
           pgm_read_byte_far(pgm_get_far_address(far_data_3));
}
#else
static uint8_t far_data_sum(void) { return 0; }
#endif

static void print_answers(const char *label, int first, int second)
{
    uart_puts(label);
    uart_putc((char)('0' + first));
    uart_putc(' ');
    uart_putc((char)('0' + second));
    uart_putc('\n');
}

static void mac_through_start_p(uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, mac);
}

static void mac_through_start_pf(uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    hmac_sha256_start_PF(&ctx, pgm_get_far_address(ful_innerkey), pgm_get_far_address(ful_outerkey));
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, mac);
}

static int verify_from_tables(const uint8_t *mac, uint8_t n)
{
    struct hmac_sha256 ctx;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    return n == HMAC_SHA256_MAC_BYTES ? hmac_sha256_verify(&ctx, mac) : hmac_sha256_verify_truncated(&ctx, mac, n);
}

int main(void)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES], ram_mac[HMAC_SHA256_MAC_BYTES], rampz;

    uart_init();
    RAMPZ = RAMPZ_MARK;
    rampz = RAMPZ;
    hmac_sha256_start(&ctx, INNER, OUTER);
    hmac_sha256_update(&ctx, MESSAGE, MESSAGE_LEN);
    hmac_sha256_finish(&ctx, ram_mac);
    print_hex("mac-ram ", ram_mac, sizeof ram_mac);
    mac_through_start_pf(mac);
    print_hex("mac-pf ", mac, sizeof mac);
    mac_through_start_p(mac);
    print_hex("mac-p ", mac, sizeof mac);
    uart_puts("verify ");
    uart_putc((char)('0' + verify_from_tables(mac, HMAC_SHA256_MAC_BYTES)));
    mac[HMAC_SHA256_MAC_BYTES - 1] ^= 0x40;
    uart_putc(' ');
    uart_putc((char)('0' + verify_from_tables(mac, HMAC_SHA256_MAC_BYTES)));
    mac[HMAC_SHA256_MAC_BYTES - 1] ^= 0x40;
    uart_putc(' ');
    uart_putc((char)('0' + verify_from_tables(ram_mac, HMAC_SHA256_MAC_BYTES)));
    uart_putc('\n');
    /* The RAM states' MAC from here on: a wrong one from the tables would
     * verify against itself. */
    {
        int right = verify_from_tables(ram_mac, TAG_BYTES);
        ram_mac[TAG_BYTES - 1] ^= 1;
        print_answers("truncated ", right, verify_from_tables(ram_mac, TAG_BYTES));
        ram_mac[TAG_BYTES - 1] ^= 1;
    }
    {
        int right = message_is_authentic(MESSAGE, MESSAGE_LEN, ram_mac);
        ram_mac[0] ^= 0x80;
        print_answers("example ", right, message_is_authentic(MESSAGE, MESSAGE_LEN, ram_mac));
    }
    print_number("self-test ", (uint32_t)hmac_sha256_self_test());
    print_number("rampz-kept ", RAMPZ == rampz);
    print_number("far-data ", far_data_sum());
    cli();
    sleep_cpu();
    return 0;
}
