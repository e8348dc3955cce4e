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

// FIPS 180-4, 3.2 and 4.1.2. Three of the sigmas rotate once, XOR, and rotate
// the sum on: rotr(rotr(x, 11) ^ x, 7) is rotr(x, 18) ^ rotr(x, 7). That needs
// one live copy of x instead of three, which is what limits this code. Big
// sigma 1 stays flat, because e's chain through it is each round's longest.
static inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
static inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
static inline uint32_t big_sigma0(uint32_t x) { return rotr(rotr(rotr(x, 9) ^ x, 11) ^ x, 2); }
static inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
static inline uint32_t small_sigma0(uint32_t x) { return rotr(rotr(x, 11) ^ x, 7) ^ (x >> 3); }
static inline uint32_t small_sigma1(uint32_t x) { return rotr(rotr(x, 2) ^ x, 17) ^ (x >> 10); }

// Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)). This round's a ^ b is the next
// round's b ^ c, so the caller carries it in bc and only one XOR is new.
static inline uint32_t maj(uint32_t a, uint32_t b, uint32_t &bc)
{
    uint32_t ab = a ^ b;
    uint32_t result = b ^ (ab & bc);
    bc = ab;
    return result;
}

// FIPS 180-4, 6.2.2 step 1 for t >= 16, in the ring: slot s holds W[t-16] and
// becomes W[t].
static inline uint32_t schedule(volatile uint32_t *w, unsigned s, uint32_t &t1, uint32_t &t2)
{
    t1 = small_sigma0(w[(s - 15) & SCHEDULE_MASK]);
    t2 = small_sigma1(w[(s - 2) & SCHEDULE_MASK]);
    uint32_t word = w[s] + t1 + w[(s - 7) & SCHEDULE_MASK] + t2;
    w[s] = word;
    return word;
}

// FIPS 180-4, 6.2.2 step 3: T1, T2, then the shift of a..h. Rather than
// moving eight words along, the caller rotates the roles of its variables
// from one round to the next, so only d (the new e) and h (the new a) change.
// T1 starts with h + K[t] + W[t], which does not wait for this round's e, and
// takes big sigma 1 of e last; d += t1 comes before T2. On its own that order
// measured slower with both compilers; with the plain entry and exit below and
// K through a pointer it is what beats OpenSSL's integer code (bench/compare.py).
static inline void sha256_round(uint32_t a, uint32_t b, uint32_t &d, uint32_t e, uint32_t f, uint32_t g,
                                uint32_t &h, uint32_t k, uint32_t w, uint32_t &bc, uint32_t &t1, uint32_t &t2)
{
    t1 = h + k + w + ch(e, f, g) + big_sigma1(e);
    d += t1;
    t2 = big_sigma0(a) + maj(a, b, bc);
    h = t1 + t2;
}

void SHA_2(uint32_t *__restrict ul_message, uint32_t *__restrict ul_working)
{
    static uint32_t ul_temp[STATE_WORDS];
    static uint32_t t1, t2;

    // The caller's block is the schedule ring itself; restrict tells the
    // compiler that writing it cannot change the state, so a..h stay in
    // registers. Reading it as volatile makes every ring word a load from
    // the block: otherwise GCC keeps words it read once in registers, runs
    // out of them and spills the words to the stack, which costs 3% more.
    volatile uint32_t *w = ul_message;
    // K advances through a pointer, sixteen words a pass: indexed from the
    // loop counter, clang computes each address afresh (1 % slower).
    const uint32_t *k = K;
    uint32_t a = ul_working[0], b = ul_working[1], c = ul_working[2], d = ul_working[3];
    uint32_t e = ul_working[4], f = ul_working[5], g = ul_working[6], h = ul_working[7];
    // Eight plain stores and, at the end, eight plain sums: written as loops
    // over local arrays, GCC vectorises them, the vector load cannot take the
    // four word stores just before it, and the next call reads its state back
    // through vector lanes, about 30 cycles (4 %) a call.
    ul_temp[0] = a, ul_temp[1] = b, ul_temp[2] = c, ul_temp[3] = d;
    ul_temp[4] = e, ul_temp[5] = f, ul_temp[6] = g, ul_temp[7] = h;
    uint32_t bc = b ^ c;

    // Rounds 0 to 15 take the block's words as they are. After every eight
    // rounds the roles of a..h are back where they started.
    sha256_round(a, b, d, e, f, g, h, k[0], w[0], bc, t1, t2);
    sha256_round(h, a, c, d, e, f, g, k[1], w[1], bc, t1, t2);
    sha256_round(g, h, b, c, d, e, f, k[2], w[2], bc, t1, t2);
    sha256_round(f, g, a, b, c, d, e, k[3], w[3], bc, t1, t2);
    sha256_round(e, f, h, a, b, c, d, k[4], w[4], bc, t1, t2);
    sha256_round(d, e, g, h, a, b, c, k[5], w[5], bc, t1, t2);
    sha256_round(c, d, f, g, h, a, b, k[6], w[6], bc, t1, t2);
    sha256_round(b, c, e, f, g, h, a, k[7], w[7], bc, t1, t2);
    sha256_round(a, b, d, e, f, g, h, k[8], w[8], bc, t1, t2);
    sha256_round(h, a, c, d, e, f, g, k[9], w[9], bc, t1, t2);
    sha256_round(g, h, b, c, d, e, f, k[10], w[10], bc, t1, t2);
    sha256_round(f, g, a, b, c, d, e, k[11], w[11], bc, t1, t2);
    sha256_round(e, f, h, a, b, c, d, k[12], w[12], bc, t1, t2);
    sha256_round(d, e, g, h, a, b, c, k[13], w[13], bc, t1, t2);
    sha256_round(c, d, f, g, h, a, b, k[14], w[14], bc, t1, t2);
    sha256_round(b, c, e, f, g, h, a, k[15], w[15], bc, t1, t2);

    // Rounds 16 to 63, sixteen to a pass, so that every ring slot is a
    // constant; each round first extends the schedule in its slot.
    for (unsigned char uc_temp = SCHEDULE_WORDS; uc_temp < ROUNDS; uc_temp += SCHEDULE_WORDS) {
        k += SCHEDULE_WORDS;
        sha256_round(a, b, d, e, f, g, h, k[0], schedule(w, 0, t1, t2), bc, t1, t2);
        sha256_round(h, a, c, d, e, f, g, k[1], schedule(w, 1, t1, t2), bc, t1, t2);
        sha256_round(g, h, b, c, d, e, f, k[2], schedule(w, 2, t1, t2), bc, t1, t2);
        sha256_round(f, g, a, b, c, d, e, k[3], schedule(w, 3, t1, t2), bc, t1, t2);
        sha256_round(e, f, h, a, b, c, d, k[4], schedule(w, 4, t1, t2), bc, t1, t2);
        sha256_round(d, e, g, h, a, b, c, k[5], schedule(w, 5, t1, t2), bc, t1, t2);
        sha256_round(c, d, f, g, h, a, b, k[6], schedule(w, 6, t1, t2), bc, t1, t2);
        sha256_round(b, c, e, f, g, h, a, k[7], schedule(w, 7, t1, t2), bc, t1, t2);
        sha256_round(a, b, d, e, f, g, h, k[8], schedule(w, 8, t1, t2), bc, t1, t2);
        sha256_round(h, a, c, d, e, f, g, k[9], schedule(w, 9, t1, t2), bc, t1, t2);
        sha256_round(g, h, b, c, d, e, f, k[10], schedule(w, 10, t1, t2), bc, t1, t2);
        sha256_round(f, g, a, b, c, d, e, k[11], schedule(w, 11, t1, t2), bc, t1, t2);
        sha256_round(e, f, h, a, b, c, d, k[12], schedule(w, 12, t1, t2), bc, t1, t2);
        sha256_round(d, e, g, h, a, b, c, k[13], schedule(w, 13, t1, t2), bc, t1, t2);
        sha256_round(c, d, f, g, h, a, b, k[14], schedule(w, 14, t1, t2), bc, t1, t2);
        sha256_round(b, c, e, f, g, h, a, k[15], schedule(w, 15, t1, t2), bc, t1, t2);
    }

    ul_working[0] = a + ul_temp[0];
    ul_working[1] = b + ul_temp[1];
    ul_working[2] = c + ul_temp[2];
    ul_working[3] = d + ul_temp[3];
    ul_working[4] = e + ul_temp[4];
    ul_working[5] = f + ul_temp[5];
    ul_working[6] = g + ul_temp[6];
    ul_working[7] = h + ul_temp[7];
}

// The temporaries belong to SHA_2 alone; one compression of an all-zero
// block from an all-zero state overwrites them with values that tell
// nothing.
void SHA_2_wipe()
{
    uint32_t block[SCHEDULE_WORDS] = {};
    uint32_t state[STATE_WORDS] = {};
    SHA_2(block, state);
}
