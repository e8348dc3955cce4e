/* One program with two keys (keys.h, radio_key.c and bus_key.c): prints
 * the HMAC-SHA-256 of the hex message in argv[1] ("-" for the empty one)
 * under the radio key, then under the bus key, one a line. */
#include <stdio.h>
#include <string.h>

#include "hmac_sha256.h"
#include "keys.h"

static void print_mac(const uint32_t *inner, const uint32_t *outer, const uint8_t *message, size_t length)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    size_t i;
    hmac_sha256_start_P(&ctx, inner, outer);
    hmac_sha256_update(&ctx, message, length);
    hmac_sha256_finish(&ctx, mac);
    for (i = 0; i < sizeof mac; i++)
        printf("%02x", mac[i]);
    printf("\n");
}

int main(int argc, char **argv)
{
    static uint8_t message[1024];
    const char *hex = argc > 1 && strcmp(argv[1], "-") != 0 ? argv[1] : "";
    size_t length = strlen(hex) / 2, i;
    if (length > sizeof message)
        return 2;
    for (i = 0; i < length; i++) {
        unsigned byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1)
            return 2;
        message[i] = (uint8_t)byte;
    }
    print_mac(radio_inner, radio_outer, message, length);
    print_mac(bus_inner, bus_outer, message, length);
    return 0;
}
