#include "HMAC-SHA2.h"
#include "console.h"
#include "private_file.h"
#include "process.h"
#include "wipe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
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

static const char KEY_FILE_HEAD[] = "#ifndef HMAC_SHA2_KEYDATA\n#define HMAC_SHA2_KEYDATA\n\n";

// FIPS 180-4, 5.3.3: the initial hash value H(0).
static const uint32_t SHA2_initial_values[STATE_WORDS] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

static const char HEX_DIGITS[] = "0123456789abcdef";

// The report's and the tables' sizes, so that neither string reallocates and
// leaves a copy of the states behind.
static const std::size_t REPORT_BYTES = 256;
static const std::size_t TABLES_BYTES = 640;

enum entry_result { ENTRY_ACCEPTED, ENTRY_REJECTED, ENTRY_INPUT_ENDED, ENTRY_INPUT_FAILED };
enum line_result { LINE_READ, LINE_ENDED, LINE_FAILED };

static inline uint32_t load_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

static void wipe(std::string &s)
{
    if (!s.empty())
        wipe(&s[0], s.size());
    s.clear();
}

// Appends "0x" and the word as eight lowercase hex digits.
static void append_word(std::string &out, uint32_t word)
{
    char digits[2 + WORD_DIGITS] = {'0', 'x'};
    for (unsigned i = 0; i < WORD_DIGITS; i++)
        digits[2 + i] = HEX_DIGITS[(word >> (4 * (WORD_DIGITS - 1 - i))) & 0xf];
    out.append(digits, sizeof digits);
    wipe(digits, sizeof digits);
}

// Fills the padded block from the key block, already in word order, and
// compresses it from the initial hash value into state.
static void prehash_key(const unsigned char *key, unsigned char pad, uint32_t *state)
{
    uint32_t ul_modified_key[BLOCK_WORDS];
    unsigned char *uc_modified_key = reinterpret_cast<unsigned char *>(ul_modified_key);
    process_lock(ul_modified_key, sizeof ul_modified_key);
    for (unsigned i = 0; i < STATE_WORDS; i++)
        state[i] = SHA2_initial_values[i];
    // Every byte of a word is XORed with the same pad, so the word view of
    // the block is the big-endian reading of key XOR pad.
    for (unsigned b = 0; b < KEY_BLOCK_BYTES; b++)
        uc_modified_key[b] = key[b] ^ pad;
    SHA_2(ul_modified_key, state);
    wipe(ul_modified_key, sizeof ul_modified_key);
}

static void append_word_table(std::string &out, const uint32_t *words)
{
    for (unsigned i = 0; i < STATE_WORDS; i++) {
        append_word(out, words[i]);
        out += '\n';
    }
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
    prehash_key(key, OUTER_PAD, outer_digest);
    SHA_2_wipe();
    wipe(key, KEY_BLOCK_BYTES);

    std::string report;
    report.reserve(REPORT_BYTES);
    report += "The inner prehashed key: \n";
    append_word_table(report, inner_digest);
    report += "The outer prehashed key: \n";
    append_word_table(report, outer_digest);
    report += '\n';
    console_write(report.data(), report.size());
    wipe(report);
}

static void append_key_table(std::string &out, const char *pad_text, const char *name, const uint32_t *words)
{
    out += "//! Data table containing the resulting hash from performing the inital SHA-2 "
           "operation on the secret key XOR ";
    out += pad_text;
    out += "\nprog_uint32_t ";
    out += name;
    out += "[] = {\n";
    for (unsigned i = 0; i < STATE_WORDS; i++) {
        out += '\t';
        append_word(out, words[i]);
        out += i + 1 < STATE_WORDS ? ",\n" : "};\n";
    }
}

// Writes the tables and puts the header in place. Returns 0 or the error
// that stopped it.
static int write_key_tables(private_file &file, const uint32_t *inner_digest, const uint32_t *outer_digest)
{
    std::string tables;
    tables.reserve(TABLES_BYTES);
    append_key_table(tables, "0x36", "ful_innerkey", inner_digest);
    tables += '\n';
    append_key_table(tables, "0x5c", "ful_outerkey", outer_digest);
    tables += "\n#endif\n";
    int error = private_file_commit(file, tables.data(), tables.size());
    wipe(tables);
    return error;
}

static void report_key_file_failure(private_file &file, int error)
{
    console_print("Could not write ");
    console_print(KEY_FILE_NAME);
    console_print(": ");
    console_print(private_file_error_text(error));
    // A file this run made would otherwise look like a finished header.
    if (!private_file_abandon(file)) {
        console_print("; remove ");
        std::string leftover = private_file_leftover(file);
        console_print(leftover.c_str());
    }
    console_print("\n");
}

// Shows the prompt and reads one key line. Only the first HEX_KEY_MAX
// characters are kept, but all are counted, so a line of any size costs the
// memory of a short one while the length tests still see its true length.
// A stop (Ctrl-Z) while the key is typed unseen loses what was typed, so the
// entry starts over, prompt and all, as it does in readpassphrase.
static line_result read_key_line(const char *prompt, std::string &tempkey, unsigned long long &length)
{
    console_print(prompt);
    bool hidden = console_hide_input();
    int c;
    do {
        wipe(tempkey);
        length = 0;
        while ((c = console_read_byte()) >= 0 && c != '\n') {
            if (length < HEX_KEY_MAX)
                tempkey.push_back(static_cast<char>(c));
            length++;
        }
        if (c == CONSOLE_RESTART)
            console_print(prompt);
    } while (c == CONSOLE_RESTART);
    console_wipe_taken();
    console_show_input(hidden);
    if (c == CONSOLE_FAILED)
        return LINE_FAILED;
    if (c == CONSOLE_END && length == 0)
        return LINE_ENDED;
    return LINE_READ;
}

static void clear_key_from(unsigned char *key, unsigned n)
{
    for (unsigned b = n; b < KEY_BLOCK_BYTES; b++)
        key[b] = 0;
}

// The rejected key, whole or decoded in part, is wiped before the pause,
// which may last as long as the operator likes.
static entry_result reject(const char *message, std::string &tempkey, unsigned char *key)
{
    wipe(tempkey);
    wipe(key, KEY_BLOCK_BYTES);
    console_print(message);
    console_print("\n");
    console_pause();
    return ENTRY_REJECTED;
}

static entry_result line_ending(line_result line)
{
    return line == LINE_FAILED ? ENTRY_INPUT_FAILED : ENTRY_INPUT_ENDED;
}

static entry_result enter_text_key(std::string &tempkey, unsigned char *key)
{
    unsigned long long length;
    line_result line = read_key_line("Type the key in ascii. Max 32 characters\n", tempkey, length);
    if (line != LINE_READ)
        return line_ending(line);
    if (length > TEXT_KEY_MAX)
        return reject("Too long key", tempkey, key);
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
    line_result line = read_key_line("Type the key in hex. Max 32 bytes (64 characters) Use lowercase letters\n",
                                     tempkey, length);
    if (line != LINE_READ)
        return line_ending(line);
    if (length % 2 != 0)
        return reject("Not valid hex input, not an even number of characters", tempkey, key);
    if (length > HEX_KEY_MAX)
        return reject("Too long key", tempkey, key);
    unsigned n = 0;
    for (std::size_t i = 0; i < tempkey.size(); i += 2) {
        int high = hex_digit_value(static_cast<unsigned char>(tempkey[i]));
        int low = high < 0 ? -1 : hex_digit_value(static_cast<unsigned char>(tempkey[i + 1]));
        if (low < 0)
            return reject("Not a valid hex input, only use 0-9 and a-f", tempkey, key);
        key[n++] = static_cast<unsigned char>(high << 4 | low);
    }
    clear_key_from(key, n);
    return ENTRY_ACCEPTED;
}

static inline bool is_menu_choice(int input)
{
    return input == 'a' || input == 'A' || input == 'h' || input == 'H' || input == 'q' || input == 'Q';
}

static inline bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Shows the menu until one of its letters is chosen. The choice is the first
// character after any white space; the rest of its line, up to
// MENU_DISCARD_MAX characters, is dropped. Returns the letter, CONSOLE_END or
// CONSOLE_FAILED.
static int read_menu_choice()
{
    int input;
    do {
        console_print("\nTo type key in ASCII, press a and enter\n"
                      "To type key in hex, type h and enter\n"
                      "To quit, type q and enter\n");
        while ((input = console_read_byte()) >= 0 && is_space(input)) {
        }
        if (input < 0)
            return input;
        int c = 0;
        for (unsigned skipped = 0; skipped < MENU_DISCARD_MAX && (c = console_read_byte()) >= 0 && c != '\n';
             skipped++) {
        }
        if (c == CONSOLE_FAILED)
            return c;
    } while (!is_menu_choice(input));
    return input;
}

// Every way out passes here: what held key material is wiped, the output is
// written, and a report that could not be written fails the run.
static int finish(int status, unsigned char *key)
{
    wipe(key, KEY_BLOCK_BYTES);
    console_discard_input();
    console_flush();
    if (console_output_error() != 0) {
        std::fprintf(stderr, "Could not write standard output: %s\n", std::strerror(console_output_error()));
        return 1;
    }
    return status;
}

static int input_failed(unsigned char *key)
{
    console_print("Could not read standard input: ");
    console_print(std::strerror(console_input_error()));
    console_print("\n");
    return finish(1, key);
}

int main(int argc, char *argv[])
{
    (void)argc;
    (void)argv;

    process_protect();
    unsigned char key[KEY_BLOCK_BYTES];
    uint32_t inner_digest[STATE_WORDS];
    uint32_t outer_digest[STATE_WORDS];
    process_lock(key, sizeof key);
    process_lock(inner_digest, sizeof inner_digest);
    process_lock(outer_digest, sizeof outer_digest);

    console_print("This program can be used to hash the initial inner\n"
                  "and outer keys for a HMAC-SHA2 implementation\n");

    bool error = true;
    while (error) {
        int input = read_menu_choice();
        if (input == CONSOLE_FAILED)
            return input_failed(key);
        if (input == CONSOLE_END)
            return finish(0, key);
        std::string tempkey;
        tempkey.reserve(HEX_KEY_MAX);
        process_lock(&tempkey[0], HEX_KEY_MAX);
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
            return finish(0, key);
        }
        wipe(tempkey);
        if (result == ENTRY_INPUT_FAILED)
            return input_failed(key);
        if (result == ENTRY_INPUT_ENDED)
            return finish(0, key);
        error = result == ENTRY_REJECTED;
    }

    private_file file;
    int file_error = private_file_begin(file, KEY_FILE_NAME, KEY_FILE_HEAD, sizeof KEY_FILE_HEAD - 1);

    prehash_and_report(key, inner_digest, outer_digest);
    if (file_error == 0)
        file_error = write_key_tables(file, inner_digest, outer_digest);
    wipe(inner_digest, sizeof inner_digest);
    wipe(outer_digest, sizeof outer_digest);
    if (file_error != 0)
        report_key_file_failure(file, file_error);
    else
        console_print("Both have been saved to the file HMAC-SHA2_keyData.h.\n"
                      "Remember to copy it to the correct folder (where it is included\n"
                      "from the application using the HMAC-SHA2 algorithm)\n");
    if (file_error == 0 && file.folder_sync_error != 0) {
        // The rename is done, but a power cut may still undo it.
        console_print(KEY_FILE_NAME);
        console_print(" is in place, but may not survive a power cut: ");
        console_print(std::strerror(file.folder_sync_error));
        console_print("\n");
        file_error = file.folder_sync_error;
    }
    // The outcome is said before a signal that waited for it ends the run.
    // The stack goes first: the dynamic linker saves the vector registers
    // there when it binds a function late, and they held key bytes.
    wipe_stack();
    console_flush();
    private_file_end(file);

    console_pause();
    return finish(file_error == 0 ? 0 : 1, key);
}
