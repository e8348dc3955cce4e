/* A host program that includes a key-data header the way an application
 * does and prints the HMAC-SHA-256 of the hex message in argv[1] ("-" for
 * the empty message), computed by device/hmac_sha256 from the tables, then
 * "verified" if verify accepts that MAC and rejects it with its last bit
 * changed. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define prog_uint32_t uint32_t
#include "HMAC-SHA2_keyData.h"

#include "hmac_sha256.h"

int main(int argc, char **argv)
{
    const char *hex = argc > 1 && strcmp(argv[1], "-") != 0 ? argv[1] : "";
    size_t len = strlen(hex) / 2, i;
    uint8_t *msg = (uint8_t *)malloc(len + 1);
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    struct hmac_sha256 ctx;
    int accepted, rejected;
    if (msg == NULL)
        return 2;
    for (i = 0; i < len; i++) {
        unsigned byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1)
            return 2;
        msg[i] = (uint8_t)byte;
    }
    hmac_sha256_start(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, msg, len);
    hmac_sha256_finish(&ctx, mac);
    for (i = 0; i < HMAC_SHA256_MAC_BYTES; i++)
        printf("%02x", mac[i]);
    hmac_sha256_start(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, msg, len);
    accepted = hmac_sha256_verify(&ctx, mac);
    mac[HMAC_SHA256_MAC_BYTES - 1] ^= 1;
    hmac_sha256_start(&ctx, ful_innerkey, ful_outerkey);
    hmac_sha256_update(&ctx, msg, len);
    rejected = !hmac_sha256_verify(&ctx, mac);
    printf(accepted && rejected ? " verified\n" : " not-verified\n");
    free(msg);
    return 0;
}
