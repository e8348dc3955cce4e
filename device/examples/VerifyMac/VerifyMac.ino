// Finishes and verifies an HMAC-SHA-256 from the two tables of
// HMAC-SHA2_keyData.h, and prints the MAC over Serial at 115200 baud.
//
// The HMAC-SHA2_keyData.h next to this sketch is hmac-prehash's output for
// the public key "Jefe" of RFC 4231, test case 2, so the MAC printed is that
// case's. Replace it with the one hmac-prehash writes for your own key, and
// treat that file like the key itself: the two tables are as good as the key.
//
// hmac_sha256_keydata.h defines the type the header's tables are declared
// with, for every core: in program memory on the AVR, extern so that other
// files of the sketch can reach them.
#include <hmac_sha256_keydata.h>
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

static int verifyMessage(const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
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
    // The tables themselves, by name: on the boards with more than 64 KiB
    // of flash (the Mega 2560) start_P then reads them wherever the
    // sketch's own PROGMEM data puts them.
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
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
