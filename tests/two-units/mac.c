/* The second file of a program that includes HMAC-SHA2_keyData.h in
 * another: it reaches the tables through extern declarations. Built as C,
 * and as C++ (mac.cpp) next to an Arduino sketch. */
#include <avr/pgmspace.h>
#include <stdint.h>

#include <hmac_sha256.h>

#include "mac.h"

extern const uint32_t ful_innerkey[] PROGMEM;
extern const uint32_t ful_outerkey[] PROGMEM;

void mac_of(const void *message, size_t length, uint8_t mac[32])
{
    struct hmac_sha256 ctx;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, message, length);
    hmac_sha256_finish(&ctx, mac);
}
