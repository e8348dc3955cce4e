#include "HMAC-SHA2.h"
#include "console.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ios>
#include <iostream>
#include <string>

static const unsigned KEY_BLOCK_BYTES = 64;
static const unsigned KEY_BYTES_MAX = 32;
static const unsigned BLOCK_WORDS = 16;
static const unsigned STATE_WORDS = 8;
static const unsigned WORD_BYTES = 4;
static const unsigned WORD_DIGITS = 8;
static const unsigned long long TEXT_KEY_MAX = 32;
static const unsigned long long HEX_KEY_MAX = 64;
static const unsigned MENU_DISCARD_MAX = 1000;

// RFC 2104: the inner and outer pad bytes.
static const unsigned char INNER_PAD = 0x36;
static const unsigned char OUTER_PAD = 0x5c;

static const char KEY_FILE_NAME[] = "HMAC-SHA2_keyData.h";

// FIPS 180-4, 5.3.3: the initial hash value H(0).
static const uint32_t SHA2_initial_values[STATE_WORDS] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

enum entry_result { ENTRY_ACCEPTED, ENTRY_REJECTED, ENTRY_INPUT_ENDED };

static inline uint32_t load_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Overwrites memory that held key material; the volatile access keeps the
// compiler from dropping stores to buffers that are about to die.
static void wipe(void *p, std::size_t n)
{
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(p);
    while (n--)
        *bytes++ = 0;
}

static void wipe(std::string &s)
{
    if (!s.empty())
        wipe(&s[0], s.size());
    s.clear();
}

static void print_word_table(const uint32_t *words)
{
    for (unsigned i = 0; i < STATE_WORDS; i++)
        std::cout << "0x" << std::setw(WORD_DIGITS) << words[i] << '\n';
}

// Fills the padded block from the key block, already in word order, and
// compresses it from the initial hash value into state.
static void prehash_key(const unsigned char *key, unsigned char pad, uint32_t *state)
{
    uint32_t ul_modified_key[BLOCK_WORDS];
    unsigned char *uc_modified_key = reinterpret_cast<unsigned char *>(ul_modified_key);
    for (unsigned i = 0; i < STATE_WORDS; i++)
        state[i] = SHA2_initial_values[i];
    // Every byte of a word is XORed with the same pad, so the word view of
    // the block is the big-endian reading of key XOR pad.
    for (unsigned b = 0; b < KEY_BLOCK_BYTES; b++)
        uc_modified_key[b] = key[b] ^ pad;
    SHA_2(ul_modified_key, state);
    wipe(ul_modified_key, sizeof ul_modified_key);
}

static void prehash_and_report(unsigned char *key, uint32_t *inner_digest, uint32_t *outer_digest)
{
    // Each group of four key bytes becomes its big-endian word in host order;
    // bytes 32 to 63 are zero and read the same in any order.
    for (unsigned j = 0; j < KEY_BYTES_MAX / WORD_BYTES; j++) {
        uint32_t word = load_be32(key + WORD_BYTES * j);
        std::memcpy(key + WORD_BYTES * j, &word, WORD_BYTES);
    }

    prehash_key(key, INNER_PAD, inner_digest);
    std::cout << "The inner prehashed key: \n" << std::hex << std::setfill('0');
    print_word_table(inner_digest);

    prehash_key(key, OUTER_PAD, outer_digest);
    std::cout << "The outer prehashed key: \n" << std::hex;
    print_word_table(outer_digest);
    std::cout << '\n';
}

// Creates or truncates the key file and writes its head. Returns 0, or the
// error that kept the file from being opened or written. created tells
// whether the file is new, so that a failed run can take it away again;
// replaced, whether an existing file's contents were given up.
static int create_key_file(std::ofstream &fout, bool &created, bool &replaced)
{
    std::error_code ignored;
    created = create_private_file(KEY_FILE_NAME);
    replaced = !created && std::filesystem::is_regular_file(KEY_FILE_NAME, ignored);
    errno = 0;
    fout.open(KEY_FILE_NAME, std::ios::out | std::ios::trunc);
    if (fout)
        fout << std::hex << std::setfill('0') << "#ifndef HMAC_SHA2_KEYDATA\n#define HMAC_SHA2_KEYDATA\n\n";
    if (!fout.is_open())
        replaced = false;
    if (!fout)
        return errno != 0 ? errno : EIO;
    return 0;
}

static void write_key_table(std::ofstream &fout, const char *pad_text, const char *name,
                            const uint32_t *words)
{
    fout << "//! Data table containing the resulting hash from performing the inital SHA-2 "
            "operation on the secret key XOR "
         << pad_text << "\nprog_uint32_t " << name << "[] = {\n";
    for (unsigned i = 0; i < STATE_WORDS; i++)
        fout << "\t0x" << std::setw(WORD_DIGITS) << words[i] << (i + 1 < STATE_WORDS ? ",\n" : "};\n");
}

// Writes the tables and closes the file; only a file that reached the disk
// whole is announced as saved. Returns 0 or the error that stopped it.
static int write_key_data(std::ofstream &fout, const uint32_t *inner_digest, const uint32_t *outer_digest)
{
    write_key_table(fout, "0x36", "ful_innerkey", inner_digest);
    fout << '\n';
    write_key_table(fout, "0x5c", "ful_outerkey", outer_digest);
    fout << "\n#endif\n";
    errno = 0;
    fout.flush();
    int error = fout ? 0 : errno;
    fout.close();
    if (!fout && error == 0)
        error = errno != 0 ? errno : EIO;
    if (error != 0)
        return error;

    std::cout << "Both have been saved to the file HMAC-SHA2_keyData.h.\n"
                 "Remember to copy it to the correct folder (where it is included\n"
                 "from the application using the HMAC-SHA2 algorithm)\n";
    return 0;
}

static void report_key_file_failure(int error, bool created, bool replaced)
{
    std::cout << "Could not write " << KEY_FILE_NAME << ": " << std::strerror(error);
    // A file this run made would otherwise look like a finished header.
    if (created && std::remove(KEY_FILE_NAME) != 0)
        std::cout << "; remove the incomplete file";
    if (replaced)
        std::cout << "; its previous contents are lost";
    std::cout << '\n';
}

// Reads one key line. Only the first HEX_KEY_MAX characters are kept, but all
// are counted, so a line of any size costs the memory of a short one while
// the length tests still see its true length. Returns false when the input
// ends before the line has a single character.
static bool read_key_line(std::string &tempkey, unsigned long long &length)
{
    bool hidden = console_hide_input();
    std::cout.flush();
    std::streambuf *in = std::cin.rdbuf();
    int c;
    length = 0;
    while ((c = in->sbumpc()) != std::char_traits<char>::eof() && c != '\n') {
        if (length < HEX_KEY_MAX)
            tempkey.push_back(static_cast<char>(c));
        length++;
    }
    console_show_input(hidden);
    if (c == std::char_traits<char>::eof()) {
        std::cin.setstate(std::ios::eofbit);
        return length > 0;
    }
    return true;
}

static void clear_key_from(unsigned char *key, unsigned n)
{
    for (unsigned b = n; b < KEY_BLOCK_BYTES; b++)
        key[b] = 0;
}

static entry_result reject(const char *message)
{
    std::cout << message << '\n';
    console_pause();
    return ENTRY_REJECTED;
}

static entry_result enter_text_key(std::string &tempkey, unsigned char *key)
{
    unsigned long long length;
    std::cout << "Type the key in ascii. Max 32 characters\n";
    if (!read_key_line(tempkey, length))
        return ENTRY_INPUT_ENDED;
    if (length > TEXT_KEY_MAX)
        return reject("Too long key");
    std::memcpy(key, tempkey.data(), tempkey.size());
    clear_key_from(key, static_cast<unsigned>(tempkey.size()));
    return ENTRY_ACCEPTED;
}

static inline int hex_digit_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

static entry_result enter_hex_key(std::string &tempkey, unsigned char *key)
{
    unsigned long long length;
    std::cout << "Type the key in hex. Max 32 bytes (64 characters) Use lowercase letters\n";
    if (!read_key_line(tempkey, length))
        return ENTRY_INPUT_ENDED;
    if (length % 2 != 0)
        return reject("Not valid hex input, not an even number of characters");
    if (length > HEX_KEY_MAX)
        return reject("Too long key");
    unsigned n = 0;
    entry_result result = ENTRY_ACCEPTED;
    for (std::size_t i = 0; i < tempkey.size(); i += 2) {
        int high = hex_digit_value(static_cast<unsigned char>(tempkey[i]));
        int low = high < 0 ? -1 : hex_digit_value(static_cast<unsigned char>(tempkey[i + 1]));
        if (low < 0) {
            result = reject("Not a valid hex input, only use 0-9 and a-f");
            break;
        }
        key[n++] = static_cast<unsigned char>(high << 4 | low);
    }
    clear_key_from(key, n);
    return result;
}

static inline bool is_menu_choice(char input)
{
    return input == 'a' || input == 'A' || input == 'h' || input == 'H' || input == 'q' || input == 'Q';
}

// Shows the menu until one of its letters is chosen. Returns false when the
// input ends first.
static bool read_menu_choice(char &input)
{
    do {
        std::cout << "\nTo type key in ASCII, press a and enter\n"
                     "To type key in hex, type h and enter\n"
                     "To quit, type q and enter\n";
        if (!(std::cin >> input))
            return false;
        std::cin.ignore(MENU_DISCARD_MAX, '\n');
    } while (!is_menu_choice(input));
    return true;
}

// Ends the tool without a run: nothing is computed or created, and what a
// rejected attempt left in the key block is wiped.
static int quit(unsigned char *key)
{
    wipe(key, KEY_BLOCK_BYTES);
    return 0;
}

int main(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    // The streams are never mixed with C stdio, and their own buffers make a
    // piped session cost what printing its lines costs.
    std::ios::sync_with_stdio(false);

    unsigned char key[KEY_BLOCK_BYTES];
    uint32_t inner_digest[STATE_WORDS];
    uint32_t outer_digest[STATE_WORDS];

    std::cout << "This program can be used to hash the initial inner\n"
                 "and outer keys for a HMAC-SHA2 implementation\n";

    bool error = true;
    while (error) {
        char input;
        if (!read_menu_choice(input))
            return quit(key);
        std::string tempkey;
        entry_result result = ENTRY_ACCEPTED;
        switch (input) {
        case 'a':
        case 'A':
            result = enter_text_key(tempkey, key);
            break;
        case 'h':
        case 'H':
            result = enter_hex_key(tempkey, key);
            break;
        default:
            return quit(key);
        }
        wipe(tempkey);
        if (result == ENTRY_INPUT_ENDED)
            return quit(key);
        error = result == ENTRY_REJECTED;
    }

    std::ofstream fout;
    bool created = false, replaced = false;
    int file_error = create_key_file(fout, created, replaced);

    prehash_and_report(key, inner_digest, outer_digest);
    if (file_error == 0)
        file_error = write_key_data(fout, inner_digest, outer_digest);
    wipe(key, sizeof key);
    wipe(inner_digest, sizeof inner_digest);
    wipe(outer_digest, sizeof outer_digest);
    if (file_error != 0)
        report_key_file_failure(file_error, created, replaced);

    console_pause();
    return file_error == 0 ? 0 : 1;
}
