// SHA_2 against FIPS 180-4 and OpenSSL: single blocks from the initial value,
// two-block messages continued through the state, and the documented reuse
// of the message block as the schedule ring.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "HMAC-SHA2.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

const unsigned BLOCK_BYTES = 64;
const unsigned BLOCK_WORDS = 16;
const unsigned STATE_WORDS = 8;
const unsigned LENGTH_FIELD_BYTES = 8;

// FIPS 180-4, 5.3.3.
const uint32_t IV[STATE_WORDS] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Each byte is widened to uint32_t before the shift, since a promoted int would overflow when a
// byte of 0x80 or more moves up by 24. The bytes 61 62 63 80 give 0x61626380.
uint32_t load_be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// FIPS 180-4, 5.1.1: the message, a 1 bit, zeros, and the 64-bit bit length.
std::vector<unsigned char> pad_message(const std::string &msg)
{
    std::vector<unsigned char> m(msg.begin(), msg.end());
    // The count is held in 64 bits whatever the width of size_t, because the loop below shifts it
    // by up to 56.
    uint64_t bits = uint64_t(msg.size()) * 8;
    m.push_back(0x80);
    // Zeros stop at 56 bytes into a block, leaving 8 for the length. 55 message bytes plus 0x80
    // make 56, so no zeros and one block; 56 bytes make 57, so zeros run on to 120 and the result
    // is 128 bytes.
    while (m.size() % BLOCK_BYTES != BLOCK_BYTES - LENGTH_FIELD_BYTES)
        m.push_back(0);
    for (int shift = 56; shift >= 0; shift -= 8)
        m.push_back(static_cast<unsigned char>(bits >> shift));
    return m;
}

// Reads 64 bytes, so the caller must pass a pointer to a whole block.
void load_block(const unsigned char *bytes, uint32_t *block)
{
    for (unsigned j = 0; j < BLOCK_WORDS; j++)
        block[j] = load_be32(bytes + 4 * j);
}

std::string state_hex(const uint32_t *state)
{
    std::string s;
    // Eight hex digits and the terminating null. The zero-padded format keeps leading zeros, so
    // the text always has 64 digits.
    char buf[9];
    for (unsigned i = 0; i < STATE_WORDS; i++) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(state[i]));
        s += buf;
    }
    return s;
}

std::string sha256_by_SHA_2(const std::string &msg)
{
    std::vector<unsigned char> padded = pad_message(msg);
    uint32_t state[STATE_WORDS], block[BLOCK_WORDS];
    std::copy(IV, IV + STATE_WORDS, state);
    for (std::size_t off = 0; off < padded.size(); off += BLOCK_BYTES) {
        // The block must be loaded afresh on each pass, as SHA_2 overwrites it with schedule
        // words. The state is not reset, which chains the blocks.
        load_block(&padded[off], block);
        SHA_2(block, state);
    }
    return state_hex(state);
}

// Printing the digest bytes in order gives the same text as state_hex, whose words print most
// significant byte first.
std::string sha256_by_openssl(const std::string &msg)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), digest);
    std::string s;
    char buf[3];
    for (unsigned char byte : digest) {
        std::snprintf(buf, sizeof buf, "%02x", byte);
        s += buf;
    }
    return s;
}

struct Vector {
    const char *name;
    std::string message;
    const char *digest;
};

// FIPS 180-4 examples (NIST CSRC "SHA256.pdf", "SHA2_Additional.pdf").
const Vector FIPS_VECTORS[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"55 bytes, the longest one-block message", std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 bytes, two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"112 bytes, two blocks",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
     "rstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(SHA_2, FipsVectors)
{
    // The left side is a std::string, so the comparison is of characters, not pointers.
    for (const Vector &v : FIPS_VECTORS)
        EXPECT_EQ(sha256_by_SHA_2(v.message), v.digest) << v.name;
}

// Every length from one block to two, the boundaries at 55/56 and 64 included.
TEST(SHA_2, MatchesOpenSslForOneAndTwoBlockMessages)
{
    // 119 is the longest two-block message: 119 + 1 + 8 = 128.
    for (std::size_t n = 0; n < 120; n++) {
        std::string msg;
        // The bytes within a message all differ, since 7 is odd and n is below 256, so misplaced
        // bytes change the digest.
        for (std::size_t i = 0; i < n; i++)
            msg.push_back(static_cast<char>(i * 7 + n));
        EXPECT_EQ(sha256_by_SHA_2(msg), sha256_by_openssl(msg)) << "message of " << n << " bytes";
    }
}

// The schedule of FIPS 180-4, 6.2.2 step 1, written out as 64 words.
void full_schedule(const uint32_t *block, uint32_t *w)
{
    // Valid for n from 1 to 31; zero would shift by 32, which is undefined.
    auto rotr = [](uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); };
    for (unsigned t = 0; t < 16; t++)
        w[t] = block[t];
    // Each word needs only the sixteen before it: W16 comes from W14, W9, W1 and W0. Sums wrap
    // modulo 2^32.
    for (unsigned t = 16; t < 64; t++) {
        uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
}

TEST(SHA_2, LeavesTheLastSixteenScheduleWordsInRingOrder)
{
    std::vector<unsigned char> padded = pad_message("abc");
    uint32_t block[BLOCK_WORDS], original[BLOCK_WORDS], w[64], state[STATE_WORDS];
    load_block(padded.data(), block);
    // Copied before the call, because SHA_2 overwrites block and the expected schedule needs the
    // original words.
    std::copy(block, block + BLOCK_WORDS, original);
    std::copy(IV, IV + STATE_WORDS, state);
    SHA_2(block, state);
    full_schedule(original, w);
    // W48 belongs in slot 0 and W63 in slot 15.
    for (unsigned t = 48; t < 64; t++)
        EXPECT_EQ(block[t & 15], w[t]) << "slot " << (t & 15) << " should hold W" << t;
}

TEST(SHA_2, SecondCallOnTheSameBufferCompressesTheOverwrittenBlock)
{
    std::vector<unsigned char> padded = pad_message("abc");
    uint32_t reused[BLOCK_WORDS], fresh[BLOCK_WORDS], w[64];
    uint32_t state_reused[STATE_WORDS], state_fresh[STATE_WORDS];
    load_block(padded.data(), reused);
    load_block(padded.data(), fresh);
    std::copy(IV, IV + STATE_WORDS, state_reused);
    SHA_2(reused, state_reused);
    // All three second calls must start from the state after the first, so it is copied before
    // reused is compressed again.
    std::copy(state_reused, state_reused + STATE_WORDS, state_fresh);

    // Must precede the call on fresh below, which overwrites the words this schedule starts from.
    full_schedule(fresh, w);
    uint32_t ring[BLOCK_WORDS];
    for (unsigned t = 48; t < 64; t++)
        ring[t & 15] = w[t];
    uint32_t state_ring[STATE_WORDS];
    std::copy(state_reused, state_reused + STATE_WORDS, state_ring);

    SHA_2(reused, state_reused);
    SHA_2(fresh, state_fresh);
    SHA_2(ring, state_ring);
    // Compressing the reused buffer differs from compressing the message block again, and equals
    // compressing W48 to W63 as a block. A caller that wants the same block twice must reload it.
    EXPECT_NE(state_hex(state_reused), state_hex(state_fresh));
    EXPECT_EQ(state_hex(state_reused), state_hex(state_ring));
}

} // namespace
