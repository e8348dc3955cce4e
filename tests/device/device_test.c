/* Drives device/hmac_sha256 from cases on standard input, one per line:
 *   INNER OUTER SEED MESSAGE MAC
 * the two states as 64 hex digits each, a chunking seed, the message in hex
 * ("-" when empty) and the MAC an independent HMAC gave. Each message is fed
 * in random chunks (zero bytes included); finish must give the MAC, verify
 * must accept it and reject it with any one bit changed, and for messages
 * shorter than a block also with any one byte XORed by 0xff, all zero, or
 * the MAC of another message. For short messages, every tag length from 4
 * to 32 bytes: the MAC's prefix accepted by verify_truncated, and refused
 * with one bit changed in any of its bytes; lengths 0, 1, 3 and 33 refused.
 * A finished context and one never started must refuse to work, so that a
 * MAC from a zero state, which anyone can compute, is never accepted.
 *
 * A MAC of fewer than 32 bytes (at least 4) is a published truncated tag,
 * such as RFC 4231 case 5's: verify_truncated must accept it, finish must
 * begin with it, and one bit changed in any byte must be refused.
 *
 * hmac_sha256_self_test must pass, on every platform the program runs on.
 *
 * Prints "ok N" or names each failing line on standard error and exits 1. */
#include "hmac_sha256.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { LINE_MAX_BYTES = 24000, MESSAGE_MAX_BYTES = 10000, CHUNK_MAX = 150 };

/* Every tag length is swept for these message lengths and every fourth
 * case line, which keeps the runs under an emulator short. */
enum { SWEEP_MESSAGE_BYTES = HMAC_SHA256_BLOCK_BYTES, SWEEP_EVERY = 4 };

/* Tag lengths that are not allowed: too short to be safe, or longer than
 * the MAC. */
static const size_t REFUSED_TAG_BYTES[] = {0, 1, 3, 33};

static uint32_t rng_state;

/* xorshift32: deterministic chunk sizes from the case's seed. */
static uint32_t next_random(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Parses hex into at most max bytes; returns the count or -1. */
static long parse_hex(const char *hex, uint8_t *out, size_t max)
{
    size_t n = strlen(hex), i;
    if (strcmp(hex, "-") == 0)
        return 0;
    if (n % 2 != 0 || n / 2 > max)
        return -1;
    for (i = 0; i < n / 2; i++) {
        int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return -1;
        out[i] = (uint8_t)(high << 4 | low);
    }
    return (long)(n / 2);
}

static int parse_state(const char *hex, uint32_t state[8])
{
    uint8_t bytes[32];
    int i;
    if (strlen(hex) != 64 || parse_hex(hex, bytes, sizeof bytes) != 32)
        return 0;
    for (i = 0; i < 8; i++)
        state[i] = (uint32_t)bytes[4 * i] << 24 | (uint32_t)bytes[4 * i + 1] << 16 |
                   (uint32_t)bytes[4 * i + 2] << 8 | bytes[4 * i + 3];
    return 1;
}

static void feed(struct hmac_sha256 *ctx, const uint8_t *message, size_t length)
{
    size_t done = 0;
    while (done < length) {
        size_t chunk = next_random() % CHUNK_MAX;
        if (chunk > length - done)
            chunk = length - done;
        hmac_sha256_update(ctx, message + done, chunk);
        done += chunk;
    }
    hmac_sha256_update(ctx, message, 0);
}

static int verify_once(const uint32_t inner[8], const uint32_t outer[8], const uint8_t *message,
                       size_t length, const uint8_t mac[32])
{
    struct hmac_sha256 ctx;
    hmac_sha256_start(&ctx, inner, outer);
    hmac_sha256_update(&ctx, message, length);
    return hmac_sha256_verify(&ctx, mac);
}

static int verify_tag(const uint32_t inner[8], const uint32_t outer[8], const uint8_t *message, size_t length,
                      const uint8_t *tag, size_t n)
{
    struct hmac_sha256 ctx;
    hmac_sha256_start(&ctx, inner, outer);
    hmac_sha256_update(&ctx, message, length);
    return hmac_sha256_verify_truncated(&ctx, tag, n);
}

/* tag, n bytes long, is accepted, and refused with bit (i % 8) of any byte
 * i changed. */
static int checks_tag(const uint32_t inner[8], const uint32_t outer[8], const uint8_t *message, size_t length,
                      const uint8_t *tag, size_t n, long line)
{
    uint8_t changed[32];
    int failed = 0;
    size_t i;
    if (verify_tag(inner, outer, message, length, tag, n) != 1) {
        fprintf(stderr, "FAIL line %ld: verify_truncated rejects the right %zu-byte tag\n", line, n);
        failed = 1;
    }
    for (i = 0; i < n; i++) {
        memcpy(changed, tag, n);
        changed[i] ^= (uint8_t)(1u << (i % 8));
        if (verify_tag(inner, outer, message, length, changed, n) != 0) {
            fprintf(
                stderr,
                "FAIL line %ld: verify_truncated accepts a %zu-byte tag with bit %zu of byte %zu changed\n",
                line, n, i % 8, i);
            failed = 1;
        }
    }
    return failed;
}

static int sweeps_tag_lengths(const uint32_t inner[8], const uint32_t outer[8], const uint8_t *message,
                              size_t length, const uint8_t expected[32], long line)
{
    int failed = 0;
    size_t n, i;
    for (n = HMAC_SHA256_MIN_TAG_BYTES; n <= HMAC_SHA256_MAC_BYTES; n++)
        failed |= checks_tag(inner, outer, message, length, expected, n, line);
    for (i = 0; i < sizeof REFUSED_TAG_BYTES / sizeof REFUSED_TAG_BYTES[0]; i++)
        if (verify_tag(inner, outer, message, length, expected, REFUSED_TAG_BYTES[i]) != 0) {
            fprintf(stderr, "FAIL line %ld: verify_truncated accepts a tag of %zu bytes\n", line,
                    REFUSED_TAG_BYTES[i]);
            failed = 1;
        }
    return failed;
}

/* Differences of every size, not only single bits: a compare that folds
 * its bytes wrongly can still catch one bit and miss 0xff. */
static int refuses_wrong_macs(const uint32_t inner[8], const uint32_t outer[8], const uint8_t *message,
                              size_t length, const uint8_t expected[32], long line)
{
    struct hmac_sha256 ctx;
    uint8_t changed[32], other[32];
    static const uint8_t zero[32] = {0};
    int failed = 0, i;
    for (i = 0; i < 32; i++) {
        memcpy(changed, expected, sizeof changed);
        changed[i] ^= 0xff;
        if (verify_once(inner, outer, message, length, changed) != 0) {
            fprintf(stderr, "FAIL line %ld: verify accepts a MAC with byte %d XORed by 0xff\n", line, i);
            failed = 1;
        }
    }
    if (verify_once(inner, outer, message, length, zero) != 0) {
        fprintf(stderr, "FAIL line %ld: verify accepts an all-zero MAC\n", line);
        failed = 1;
    }
    /* The MAC of the message one byte longer. */
    hmac_sha256_start(&ctx, inner, outer);
    hmac_sha256_update(&ctx, message, length);
    hmac_sha256_update(&ctx, "x", 1);
    hmac_sha256_finish(&ctx, other);
    if (verify_once(inner, outer, message, length, other) != 0) {
        fprintf(stderr, "FAIL line %ld: verify accepts another message's MAC\n", line);
        failed = 1;
    }
    return failed;
}

/* A finished context and an all-zero one hold zero states; what they would
 * compute is the MAC from zero states, which needs no key. */
static int dead_contexts_refuse(const uint8_t *message, size_t length, long line)
{
    static const uint32_t zero_state[8] = {0};
    static const uint8_t zero_mac[32] = {0};
    struct hmac_sha256 ctx;
    uint8_t forged[32], mac[32];
    int failed = 0, kind;
    hmac_sha256_start(&ctx, zero_state, zero_state);
    hmac_sha256_update(&ctx, message, length);
    hmac_sha256_finish(&ctx, forged);
    for (kind = 0; kind < 2; kind++) {
        const char *what = kind == 0 ? "a finished context" : "a context never started";
        if (kind == 0) {
            hmac_sha256_start(&ctx, zero_state, zero_state);
            hmac_sha256_finish(&ctx, mac);
        } else {
            memset(&ctx, 0, sizeof ctx);
        }
        hmac_sha256_update(&ctx, message, length);
        if (hmac_sha256_verify(&ctx, forged) != 0) {
            fprintf(stderr, "FAIL line %ld: %s verifies the MAC from zero states\n", line, what);
            failed = 1;
        }
        hmac_sha256_update(&ctx, message, length);
        if (hmac_sha256_verify(&ctx, zero_mac) != 0) {
            fprintf(stderr, "FAIL line %ld: %s verifies an all-zero MAC\n", line, what);
            failed = 1;
        }
        hmac_sha256_update(&ctx, message, length);
        if (hmac_sha256_verify_truncated(&ctx, forged, HMAC_SHA256_MIN_TAG_BYTES) != 0) {
            fprintf(stderr, "FAIL line %ld: %s verifies a tag of the MAC from zero states\n", line, what);
            failed = 1;
        }
        memset(mac, 0xa5, sizeof mac);
        hmac_sha256_update(&ctx, message, length);
        hmac_sha256_finish(&ctx, mac);
        if (memcmp(mac, zero_mac, sizeof mac) != 0) {
            fprintf(stderr, "FAIL line %ld: finish on %s gives a MAC, not 32 zero bytes\n", line, what);
            failed = 1;
        }
    }
    return failed;
}

static int run_case(const uint32_t inner[8], const uint32_t outer[8], uint32_t seed, const uint8_t *message,
                    size_t length, const uint8_t expected[32], long line)
{
    struct hmac_sha256 ctx;
    uint8_t mac[32], changed[32];
    static const uint8_t wiped[sizeof(struct hmac_sha256)] = {0};
    int failed = 0, i;

    rng_state = seed ? seed : 1;
    hmac_sha256_start(&ctx, inner, outer);
    feed(&ctx, message, length);
    hmac_sha256_finish(&ctx, mac);
    if (memcmp(mac, expected, sizeof mac) != 0) {
        fprintf(stderr, "FAIL line %ld: finish gives another MAC (%zu-byte message)\n", line, length);
        failed = 1;
    }
    if (memcmp(&ctx, wiped, sizeof ctx) != 0) {
        fprintf(stderr, "FAIL line %ld: finish leaves the context unwiped\n", line);
        failed = 1;
    }
    hmac_sha256_start(&ctx, inner, outer);
    feed(&ctx, message, length);
    if (hmac_sha256_verify(&ctx, expected) != 1) {
        fprintf(stderr, "FAIL line %ld: verify rejects the right MAC\n", line);
        failed = 1;
    }
    if (memcmp(&ctx, wiped, sizeof ctx) != 0) {
        fprintf(stderr, "FAIL line %ld: verify leaves the context unwiped\n", line);
        failed = 1;
    }
    for (i = 0; i < 32; i++) {
        memcpy(changed, expected, sizeof changed);
        changed[i] ^= (uint8_t)(1u << (i % 8));
        hmac_sha256_start(&ctx, inner, outer);
        hmac_sha256_update(&ctx, message, length);
        if (hmac_sha256_verify(&ctx, changed) != 0) {
            fprintf(stderr, "FAIL line %ld: verify accepts a MAC with bit %d of byte %d changed\n", line,
                    i % 8, i);
            failed = 1;
        }
    }
    /* Whatever the tag's length, allowed or not, the context is wiped. */
    for (i = 0; i < 2; i++) {
        size_t n = i == 0 ? HMAC_SHA256_MAC_BYTES / 2 : HMAC_SHA256_MAC_BYTES + 1;
        hmac_sha256_start(&ctx, inner, outer);
        feed(&ctx, message, length);
        if (hmac_sha256_verify_truncated(&ctx, expected, n) != (n <= HMAC_SHA256_MAC_BYTES)) {
            fprintf(stderr, "FAIL line %ld: verify_truncated gives the wrong answer for a %zu-byte tag\n",
                    line, n);
            failed = 1;
        }
        if (memcmp(&ctx, wiped, sizeof ctx) != 0) {
            fprintf(stderr, "FAIL line %ld: verify_truncated of %zu bytes leaves the context unwiped\n", line,
                    n);
            failed = 1;
        }
    }
    if (length < HMAC_SHA256_BLOCK_BYTES)
        failed |= refuses_wrong_macs(inner, outer, message, length, expected, line);
    if (length < SWEEP_MESSAGE_BYTES && line % SWEEP_EVERY == 0)
        failed |= sweeps_tag_lengths(inner, outer, message, length, expected, line);
    failed |= dead_contexts_refuse(message, length, line);
    return failed;
}

/* A published truncated tag of n bytes. */
static int run_tag_case(const uint32_t inner[8], const uint32_t outer[8], const uint8_t *message,
                        size_t length, const uint8_t *tag, size_t n, long line)
{
    struct hmac_sha256 ctx;
    uint8_t mac[32];
    int failed = 0;
    hmac_sha256_start(&ctx, inner, outer);
    hmac_sha256_update(&ctx, message, length);
    hmac_sha256_finish(&ctx, mac);
    if (memcmp(mac, tag, n) != 0) {
        fprintf(stderr, "FAIL line %ld: finish does not begin with the %zu-byte tag\n", line, n);
        failed = 1;
    }
    return failed | checks_tag(inner, outer, message, length, tag, n, line);
}

int main(void)
{
    static char line[LINE_MAX_BYTES];
    static uint8_t message[MESSAGE_MAX_BYTES];
    long number = 0, cases = 0, failures = 0;

    if (hmac_sha256_self_test() != 1) {
        fprintf(stderr, "FAIL: hmac_sha256_self_test does not pass\n");
        failures++;
    }
    while (fgets(line, sizeof line, stdin) != NULL) {
        char inner_hex[80], outer_hex[80], message_hex[2 * MESSAGE_MAX_BYTES + 2], mac_hex[80];
        unsigned long seed;
        uint32_t inner[8], outer[8];
        uint8_t mac[32];
        long length, mac_length;
        number++;
        if (sscanf(line, "%79s %79s %lu %20001s %79s", inner_hex, outer_hex, &seed, message_hex, mac_hex) !=
                5 ||
            !parse_state(inner_hex, inner) || !parse_state(outer_hex, outer) ||
            (length = parse_hex(message_hex, message, sizeof message)) < 0 ||
            (mac_length = parse_hex(mac_hex, mac, sizeof mac)) < HMAC_SHA256_MIN_TAG_BYTES) {
            fprintf(stderr, "FAIL line %ld: not a case\n", number);
            failures++;
            continue;
        }
        if (mac_length == HMAC_SHA256_MAC_BYTES)
            failures += run_case(inner, outer, (uint32_t)seed, message, (size_t)length, mac, number);
        else
            failures += run_tag_case(inner, outer, message, (size_t)length, mac, (size_t)mac_length, number);
        cases++;
    }
    if (cases == 0) {
        fprintf(stderr, "FAIL: no cases\n");
        return 1;
    }
    if (failures != 0) {
        fprintf(stderr, "%ld of %ld cases failed\n", failures, cases);
        return 1;
    }
    printf("ok %ld\n", cases);
    return 0;
}
