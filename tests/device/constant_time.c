/* Run under valgrind's memcheck: the inner and outer states, the message and
 * the received MAC are marked undefined, so any branch or memory address
 * that depends on them is reported. Several message lengths and chunkings,
 * through finish, verify and verify_truncated (tags of 4 to 32 bytes); only
 * the answers are marked defined again, where the caller learns them
 * anyway.
 *
 * With the argument "control", a compare that stops at the first
 * difference runs instead: memcheck must report it, which shows that the
 * check sees what it is meant to. */
#include "hmac_sha256.h"

#include <stdio.h>
#include <string.h>
#include <valgrind/memcheck.h>

static const size_t LENGTHS[] = {0, 1, 31, 55, 56, 63, 64, 65, 119, 128, 200};

static int leaky_equal(const uint8_t *a, const uint8_t *b)
{
    for (int i = 0; i < 32; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}

int main(int argc, char **argv)
{
    uint32_t inner[8], outer[8];
    uint8_t message[200], mac[32], received[32];
    int control = argc > 1 && strcmp(argv[1], "control") == 0, accepted = 0;

    for (int i = 0; i < 8; i++) {
        inner[i] = 0x01234567u * (uint32_t)(i + 1);
        outer[i] = 0x89abcdefu * (uint32_t)(i + 3);
    }
    for (size_t i = 0; i < sizeof message; i++)
        message[i] = (uint8_t)(i * 7 + 1);
    memset(received, 0x5a, sizeof received);
    VALGRIND_MAKE_MEM_UNDEFINED(inner, sizeof inner);
    VALGRIND_MAKE_MEM_UNDEFINED(outer, sizeof outer);
    VALGRIND_MAKE_MEM_UNDEFINED(message, sizeof message);
    VALGRIND_MAKE_MEM_UNDEFINED(received, sizeof received);

    for (size_t n = 0; n < sizeof LENGTHS / sizeof LENGTHS[0]; n++) {
        size_t length = LENGTHS[n];
        for (size_t piece = 1; piece <= 64; piece *= 4) {
            struct hmac_sha256 ctx;
            int answer;
            hmac_sha256_start(&ctx, inner, outer);
            for (size_t done = 0; done < length; done += piece)
                hmac_sha256_update(&ctx, message + done, length - done < piece ? length - done : piece);
            if (control) {
                hmac_sha256_finish(&ctx, mac);
                answer = leaky_equal(mac, received);
            } else if (piece == 1) {
                hmac_sha256_finish(&ctx, mac);
                VALGRIND_MAKE_MEM_DEFINED(mac, sizeof mac);
                answer = mac[0] & 1;
            } else if (piece == 16) {
                answer = hmac_sha256_verify_truncated(&ctx, received, 4 + (length + n) % 29);
            } else {
                answer = hmac_sha256_verify(&ctx, received);
            }
            VALGRIND_MAKE_MEM_DEFINED(&answer, sizeof answer);
            accepted += answer;
        }
    }
    printf("checked; %d accepted\n", accepted);
    return 0;
}
