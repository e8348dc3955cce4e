// Answers the test drivers' questions with OpenSSL, an implementation
// independent of the tool's own. One request per line on standard input, one
// answer per line on standard output:
//   states KEYHEX              the SHA-256 chaining values after the one block
//                              key XOR 0x36 and key XOR 0x5c (16 words)
//   hmac KEYHEX MSGHEX         HMAC-SHA-256 by OpenSSL's HMAC()
//   finish STATES MSGHEX       HMAC-SHA-256 continued from 16 state words given
//                              as one hex string, each hash counting its first
//                              64-byte block in the length
// An empty KEYHEX or MSGHEX is written as "-".
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

static const unsigned BLOCK_BYTES = 64;
static const unsigned STATE_WORDS = 8;
static const unsigned BLOCK_BITS = BLOCK_BYTES * 8;

static std::vector<unsigned char> from_hex(const std::string &hex)
{
    std::vector<unsigned char> bytes;
    if (hex == "-")
        return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

static std::string to_hex(const unsigned char *p, std::size_t n)
{
    std::string s;
    char buf[3];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

static std::string words_hex(const SHA256_CTX &ctx)
{
    std::string s;
    char buf[9];
    for (unsigned i = 0; i < STATE_WORDS; i++) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(ctx.h[i]));
        s += buf;
    }
    return s;
}

// The chaining value OpenSSL holds after hashing exactly one block.
static std::string pad_state(const std::vector<unsigned char> &key, unsigned char pad)
{
    unsigned char block[BLOCK_BYTES];
    for (unsigned i = 0; i < BLOCK_BYTES; i++)
        block[i] = (i < key.size() ? key[i] : 0) ^ pad;
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, block, BLOCK_BYTES);
    return words_hex(ctx);
}

// Resumes an OpenSSL SHA-256 context as if the 64-byte block behind state
// had just been hashed.
static void resume(SHA256_CTX &ctx, const std::string &state_hex)
{
    SHA256_Init(&ctx);
    for (unsigned i = 0; i < STATE_WORDS; i++)
        ctx.h[i] = static_cast<SHA_LONG>(std::stoul(state_hex.substr(8 * i, 8), nullptr, 16));
    ctx.Nl = BLOCK_BITS;
    ctx.Nh = 0;
    ctx.num = 0;
}

static std::string finish(const std::string &states, const std::vector<unsigned char> &msg)
{
    unsigned char inner[SHA256_DIGEST_LENGTH], mac[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    resume(ctx, states.substr(0, 64));
    SHA256_Update(&ctx, msg.data(), msg.size());
    SHA256_Final(inner, &ctx);
    resume(ctx, states.substr(64, 64));
    SHA256_Update(&ctx, inner, sizeof inner);
    SHA256_Final(mac, &ctx);
    return to_hex(mac, sizeof mac);
}

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string op, a, b;
        words >> op >> a >> b;
        if (op == "states") {
            std::vector<unsigned char> key = from_hex(a);
            std::cout << pad_state(key, 0x36) << pad_state(key, 0x5c) << '\n';
        } else if (op == "hmac") {
            std::vector<unsigned char> key = from_hex(a), msg = from_hex(b);
            unsigned char mac[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            // A null key pointer means "keep the previous key" to parts of
            // OpenSSL's HMAC code, so the empty key gets a real address.
            static const unsigned char no_key = 0;
            HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), static_cast<int>(key.size()), msg.data(),
                 msg.size(), mac, &len);
            std::cout << to_hex(mac, len) << '\n';
        } else if (op == "finish") {
            std::cout << finish(a, from_hex(b)) << '\n';
        } else {
            std::cout << "error: unknown request '" << op << "'\n";
            return 2;
        }
        std::cout.flush();
    }
    return 0;
}
