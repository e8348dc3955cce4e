/* A program that calls start, update, finish and verify: linked with the
 * library, and with minimal_stubs.c in its place, the difference of the
 * two is what the library adds to a program linked with --gc-sections. */
#include "hmac_sha256.h"

static const uint32_t STATES[2][8] = {{1}, {2}};
/* Global, so that its size is in the symbol table. */
struct hmac_sha256 context;

int main(void)
{
    static uint8_t message[64], mac[32];
    hmac_sha256_start(&context, STATES[0], STATES[1]);
    hmac_sha256_update(&context, message, sizeof message);
    hmac_sha256_finish(&context, mac);
    hmac_sha256_start(&context, STATES[0], STATES[1]);
    hmac_sha256_update(&context, message, sizeof message);
    return hmac_sha256_verify(&context, mac);
}
