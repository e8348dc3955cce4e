/* A program built against the device library by a consumer's own CMake or
 * pkg-config build. It holds the tables of HMAC-SHA2_keyData.h for the key
 * "Jefe" of RFC 4231 (VerifyMac's header) and prints that case's MAC and
 * verify's answers on it and on it with one bit changed:
 *   mac HEX
 *   verify 1 0 */
#include <stdint.h>
#include <stdio.h>

#include "hmac_sha256_keydata.h"
#include "HMAC-SHA2_keyData.h"

#include "hmac_sha256.h"

static const char MESSAGE[] = "what do ya want for nothing?";

static int verify_message(const uint8_t mac[HMAC_SHA256_MAC_BYTES])
{
    struct hmac_sha256 ctx;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, MESSAGE, sizeof MESSAGE - 1);
    return hmac_sha256_verify(&ctx, mac);
}

int main(void)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    int right, wrong, i;
    hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, MESSAGE, sizeof MESSAGE - 1);
    hmac_sha256_finish(&ctx, mac);
    printf("mac ");
    for (i = 0; i < HMAC_SHA256_MAC_BYTES; i++)
        printf("%02x", mac[i]);
    right = verify_message(mac);
    mac[0] ^= 1;
    wrong = verify_message(mac);
    printf("\nverify %d %d\n", right, wrong);
    return 0;
}
