/* A message longer than 2^29 bytes, whose length in bits no longer fits in
 * 32, fed to device/src in 1 MiB chunks and a short tail: its MAC must be
 * OpenSSL's HMAC() of the same bytes. Prints "ok" or the two MACs and
 * exits 1. */
#include "hmac_sha256.h"
#include "raw_key.h"

#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdio.h>
#include <string.h>

enum { CHUNK = 1 << 20, CHUNKS = 512, TAIL = 1000 };

static unsigned char chunk[CHUNK];

static int openssl_hmac(const uint8_t *key, size_t key_length, uint8_t mac[32])
{
    EVP_MAC *hmac = EVP_MAC_fetch(NULL, "HMAC", NULL);
    EVP_MAC_CTX *ctx = hmac ? EVP_MAC_CTX_new(hmac) : NULL;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    size_t written = 0;
    int ok = ctx && EVP_MAC_init(ctx, key, key_length, params);
    for (int i = 0; ok && i < CHUNKS; i++)
        ok = EVP_MAC_update(ctx, chunk, sizeof chunk);
    ok = ok && EVP_MAC_update(ctx, chunk, TAIL) && EVP_MAC_final(ctx, mac, &written, 32) && written == 32;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(hmac);
    return ok;
}

static void print_mac(const char *label, const uint8_t mac[32])
{
    fprintf(stderr, "%s ", label);
    for (int i = 0; i < 32; i++)
        fprintf(stderr, "%02x", mac[i]);
    fprintf(stderr, "\n");
}

int main(void)
{
    static const uint8_t key[] = "a key for a long message";
    uint32_t inner[8], outer[8];
    uint8_t ours[32], theirs[32];
    struct hmac_sha256 ctx;

    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = (unsigned char)(i * 131 + (i >> 11));
    raw_key_states(key, sizeof key - 1, inner, outer);
    hmac_sha256_start(&ctx, inner, outer);
    for (int i = 0; i < CHUNKS; i++)
        hmac_sha256_update(&ctx, chunk, sizeof chunk);
    hmac_sha256_update(&ctx, chunk, TAIL);
    hmac_sha256_finish(&ctx, ours);
    if (!openssl_hmac(key, sizeof key - 1, theirs)) {
        fprintf(stderr, "FAIL: OpenSSL's HMAC failed\n");
        return 1;
    }
    if (memcmp(ours, theirs, sizeof ours) != 0) {
        fprintf(stderr, "FAIL: the MAC of a %d-byte message differs from OpenSSL's\n", CHUNKS * CHUNK + TAIL);
        print_mac("device ", ours);
        print_mac("OpenSSL", theirs);
        return 1;
    }
    printf("ok: %d bytes\n", CHUNKS * CHUNK + TAIL);
    return 0;
}
