// Finishes and verifies an HMAC-SHA-256 from the two tables of
// HMAC-SHA2_keyData.h, and prints the MAC over Serial at 115200 baud.
//
// The HMAC-SHA2_keyData.h next to this sketch is hmac-prehash's output for
// the public key "Jefe" of RFC 4231, test case 2, so the MAC printed is that
// case's. Replace it with the one hmac-prehash writes for your own key, and
// treat that file like the key itself: the two tables are as good as the key.
#include <avr/pgmspace.h>

// avr-libc no longer defines the header's prog_uint32_t, and avr-gcc puts
// only const objects into program memory. In C++ a const table is private
// to its file unless it is extern, so other files could not reach it. On
// the ARM, ESP32 and RISC-V cores PROGMEM is empty and the same lines work.
#define prog_uint32_t extern const uint32_t PROGMEM
#include "HMAC-SHA2_keyData.h"

#include <hmac_sha256.h>

static const char MESSAGE[] = "what do ya want for nothing?";

static void printMac(const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    static const char digits[] = "0123456789abcdef";
    Serial.print("mac ");
    for (uint8_t i = 0; i < HMAC_SHA256_MAC_BYTES; i++) {
        Serial.write(digits[mac[i] >> 4]);
        Serial.write(digits[mac[i] & 15]);
    }
    Serial.println();
}

// start_P takes 16-bit pointers, which reach the first 64 KiB of flash. On
// the boards with more (the Mega 2560), the sketch's own PROGMEM data can
// push the tables above that: start_PF reads them anywhere.
static void startFromTables(struct hmac_sha256 *ctx)
{
#ifdef __AVR_HAVE_ELPM__
    hmac_sha256_start_PF(ctx, pgm_get_far_address(ful_innerkey), pgm_get_far_address(ful_outerkey));
#else
    hmac_sha256_start_P(ctx, ful_innerkey, ful_outerkey);
#endif
}

static int verifyMessage(const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    startFromTables(&ctx);
    hmac_sha256_update(&ctx, MESSAGE, sizeof MESSAGE - 1);
    return hmac_sha256_verify(&ctx, mac);
}

void setup()
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES];

    Serial.begin(115200);
    // A known answer first, once at power-up: a build that computes SHA-256
    // wrongly (a linker script, a compiler, a flash image gone bad) gives
    // MACs that verify against each other and mean nothing. Go no further.
    if (!hmac_sha256_self_test()) {
        Serial.println("self-test failed");
        Serial.flush();
        for (;;) {
        }
    }
    startFromTables(&ctx);
    hmac_sha256_update(&ctx, MESSAGE, sizeof MESSAGE - 1);
    hmac_sha256_finish(&ctx, mac);
    printMac(mac);

    // verify accepts the MAC and refuses it with one bit changed.
    Serial.print("verify ");
    Serial.print(verifyMessage(mac));
    mac[0] ^= 1;
    Serial.print(' ');
    Serial.println(verifyMessage(mac));
    Serial.flush();
}

void loop() {}
