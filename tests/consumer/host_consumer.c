/* A host program that includes a key-data header the way an application
 * does and prints the HMAC-SHA-256 of the hex message in argv[1] ("-" for
 * the empty message). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define prog_uint32_t uint32_t
#include "HMAC-SHA2_keyData.h"

#include "hmac_finish.h"

int main(int argc, char **argv)
{
    const char *hex = argc > 1 && strcmp(argv[1], "-") != 0 ? argv[1] : "";
    uint32_t len = (uint32_t)(strlen(hex) / 2), i;
    uint8_t *msg = (uint8_t *)malloc(len + 1);
    uint8_t mac[SHA256_DIGEST_BYTES];
    if (msg == NULL)
        return 2;
    for (i = 0; i < len; i++) {
        unsigned byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1)
            return 2;
        msg[i] = (uint8_t)byte;
    }
    hmac_sha256_finish(ful_innerkey, ful_outerkey, msg, len, mac);
    for (i = 0; i < SHA256_DIGEST_BYTES; i++)
        printf("%02x", mac[i]);
    printf("\n");
    free(msg);
    return 0;
}
