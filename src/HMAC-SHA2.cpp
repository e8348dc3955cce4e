#include "HMAC-SHA2.h"

static const unsigned SCHEDULE_WORDS = 16;
static const unsigned SCHEDULE_MASK = SCHEDULE_WORDS - 1;
static const unsigned STATE_WORDS = 8;
static const unsigned ROUNDS = 64;

// FIPS 180-4, 4.2.2: first 32 bits of the fractional parts of the cube roots
// of the first 64 primes.
static const uint32_t K[ROUNDS] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// FIPS 180-4, 3.2 and 4.1.2.
static inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
static inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
static inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
static inline uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
static inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
static inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
static inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// One round of FIPS 180-4, 6.2.2 steps 2 and 3, for round t = first + s.
// Rather than shifting a..h along, the caller rotates the roles of its eight
// variables from one call to the next: only d and h get new values. For
// rounds 16 to 63 the round first extends the schedule ring in slot s.
static inline void sha256_round(uint32_t a, uint32_t b, uint32_t c, uint32_t &d, uint32_t e, uint32_t f,
                                uint32_t g, uint32_t &h, uint32_t *w, unsigned char first, unsigned s,
                                uint32_t &t1, uint32_t &t2)
{
    if (first >= SCHEDULE_WORDS) {
        t1 = small_sigma0(w[(s - 15) & SCHEDULE_MASK]);
        t2 = small_sigma1(w[(s - 2) & SCHEDULE_MASK]);
        w[s] = w[s] + t1 + w[(s - 7) & SCHEDULE_MASK] + t2;
    }
    t2 = big_sigma0(a) + maj(a, b, c);
    t1 = big_sigma1(e) + ch(e, f, g) + h + K[first + s] + w[s];
    d += t1;
    h = t1 + t2;
}

void SHA_2(uint32_t *ul_message, uint32_t *ul_working)
{
    static uint32_t ul_temp[STATE_WORDS];
    static uint32_t t1, t2;

    for (unsigned char uc_temp = 0; uc_temp < STATE_WORDS; uc_temp++)
        ul_temp[uc_temp] = ul_working[uc_temp];

    // The rounds run on local copies of the ring and of a..h: the caller's
    // arrays may alias anything, so working on them in place would force a
    // store and a reload around every round.
    uint32_t w[SCHEDULE_WORDS];
    for (unsigned char uc_temp = 0; uc_temp < SCHEDULE_WORDS; uc_temp++)
        w[uc_temp] = ul_message[uc_temp];
    uint32_t a = ul_working[0], b = ul_working[1], c = ul_working[2], d = ul_working[3];
    uint32_t e = ul_working[4], f = ul_working[5], g = ul_working[6], h = ul_working[7];

    // Sixteen rounds per pass keep every ring slot a constant; after eight
    // rounds the roles of a..h are back where they started.
    for (unsigned char uc_temp = 0; uc_temp < ROUNDS; uc_temp += SCHEDULE_WORDS) {
        sha256_round(a, b, c, d, e, f, g, h, w, uc_temp, 0, t1, t2);
        sha256_round(h, a, b, c, d, e, f, g, w, uc_temp, 1, t1, t2);
        sha256_round(g, h, a, b, c, d, e, f, w, uc_temp, 2, t1, t2);
        sha256_round(f, g, h, a, b, c, d, e, w, uc_temp, 3, t1, t2);
        sha256_round(e, f, g, h, a, b, c, d, w, uc_temp, 4, t1, t2);
        sha256_round(d, e, f, g, h, a, b, c, w, uc_temp, 5, t1, t2);
        sha256_round(c, d, e, f, g, h, a, b, w, uc_temp, 6, t1, t2);
        sha256_round(b, c, d, e, f, g, h, a, w, uc_temp, 7, t1, t2);
        sha256_round(a, b, c, d, e, f, g, h, w, uc_temp, 8, t1, t2);
        sha256_round(h, a, b, c, d, e, f, g, w, uc_temp, 9, t1, t2);
        sha256_round(g, h, a, b, c, d, e, f, w, uc_temp, 10, t1, t2);
        sha256_round(f, g, h, a, b, c, d, e, w, uc_temp, 11, t1, t2);
        sha256_round(e, f, g, h, a, b, c, d, w, uc_temp, 12, t1, t2);
        sha256_round(d, e, f, g, h, a, b, c, w, uc_temp, 13, t1, t2);
        sha256_round(c, d, e, f, g, h, a, b, w, uc_temp, 14, t1, t2);
        sha256_round(b, c, d, e, f, g, h, a, w, uc_temp, 15, t1, t2);
    }

    for (unsigned char uc_temp = 0; uc_temp < SCHEDULE_WORDS; uc_temp++)
        ul_message[uc_temp] = w[uc_temp];
    const uint32_t rounds_result[STATE_WORDS] = {a, b, c, d, e, f, g, h};
    for (unsigned char uc_temp = 0; uc_temp < STATE_WORDS; uc_temp++)
        ul_working[uc_temp] = rounds_result[uc_temp] + ul_temp[uc_temp];
}
