/* A message longer than 2^29 bytes, whose length in bits no longer fits in
 * 32, fed to device/src in 1 MiB chunks and a short tail: its MAC must be
 * OpenSSL's HMAC() of the same bytes. Then messages of 2^32 bytes and more,
 * too long to hash here: the context is given the count of a prefix of
 * whole blocks as if it had hashed them, and OpenSSL's SHA256_CTX the same
 * count, so the two paddings (FIPS 180-4, 5.1.1) must agree where the byte
 * count carries into its high word, in update and in the padding's own
 * addition of the key block. Prints "ok" or the MACs and exits 1. */
#include "hmac_sha256.h"
#include "raw_key.h"

/* The SHA256_* calls are the only OpenSSL interface that lets a count be
 * set; OpenSSL 3 keeps them, deprecated. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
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

/* A prefix of whole blocks already counted: the high and low words of its
 * byte count, then the length of the tail hashed after it. */
struct counted_case {
    const char *name;
    uint32_t high, low;
    size_t tail;
};

static const struct counted_case counted_cases[] = {
    {"update carries into the high word", 0, 0xffffffc0u, 200},
    {"update ends exactly at 2^32 bytes", 0, 0xffffff80u, 128},
    {"the key block's 64 bytes carry in the padding", 0, 0xffffffc0u, 10},
    {"a full last block, the padding on a block of its own", 0, 0xffffffc0u, 60},
    {"the high word's top bits leave the bit count (mod 2^64)", 0xffffffffu, 0xffffff00u, 300},
    {"high bits that shift into the bit count's top word", 0x1fffffffu, 0xe0000000u, 77},
};

/* OpenSSL's HMAC of the same message, from the same states: the inner hash
 * from the inner state with the key block and the prefix counted, the outer
 * from the outer state with the key block counted. */
static void openssl_counted(const uint32_t inner[8], const uint32_t outer[8], const struct counted_case *c,
                            uint8_t mac[32])
{
    SHA256_CTX sha;
    uint8_t inner_digest[32];
    /* The bit count of the key block and the prefix, mod 2^64. */
    uint64_t bytes = ((uint64_t)c->high << 32 | c->low) + 64;
    SHA256_Init(&sha);
    memcpy(sha.h, inner, sizeof sha.h);
    sha.Nl = (SHA_LONG)(bytes << 3);
    sha.Nh = (SHA_LONG)(bytes >> 29);
    SHA256_Update(&sha, chunk, c->tail);
    SHA256_Final(inner_digest, &sha);
    SHA256_Init(&sha);
    memcpy(sha.h, outer, sizeof sha.h);
    sha.Nl = 64 * 8;
    sha.Nh = 0;
    SHA256_Update(&sha, inner_digest, sizeof inner_digest);
    SHA256_Final(mac, &sha);
}

static int counted_lengths(const uint32_t inner[8], const uint32_t outer[8])
{
    int failed = 0;
    for (size_t i = 0; i < sizeof counted_cases / sizeof counted_cases[0]; i++) {
        const struct counted_case *c = &counted_cases[i];
        uint8_t ours[32], theirs[32];
        struct hmac_sha256 ctx;
        hmac_sha256_start(&ctx, inner, outer);
        ctx.length[0] = c->low;
        ctx.length[1] = c->high;
        hmac_sha256_update(&ctx, chunk, c->tail);
        hmac_sha256_finish(&ctx, ours);
        openssl_counted(inner, outer, c, theirs);
        if (memcmp(ours, theirs, sizeof ours) != 0) {
            fprintf(stderr, "FAIL [%s]: the MAC differs from OpenSSL's\n", c->name);
            print_mac("device ", ours);
            print_mac("OpenSSL", theirs);
            failed = 1;
        }
    }
    return failed;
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
    if (counted_lengths(inner, outer))
        return 1;
    printf("ok: %d bytes, and %d counts of 2^32 bytes and more\n", CHUNKS * CHUNK + TAIL,
           (int)(sizeof counted_cases / sizeof counted_cases[0]));
    return 0;
}
