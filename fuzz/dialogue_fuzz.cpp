// libFuzzer target: the whole dialogue, run in-process on arbitrary bytes as
// standard input, in a scratch folder. Beyond "no crash" it checks that the
// run returns 0, prints only whole lines that are the tool's own texts, state
// words or the pause prompt, and leaves a key file exactly when it says it
// saved one, holding the states it reported.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The tool's entry point, renamed for this build.
int hmac_prehash_main(int argc, char *argv[]);

static const char KEY_FILE[] = "HMAC-SHA2_keyData.h";
static const char SAVED_LINE[] = "Both have been saved to the file HMAC-SHA2_keyData.h.";

static const std::set<std::string> TOOL_LINES = {
    "This program can be used to hash the initial inner",
    "and outer keys for a HMAC-SHA2 implementation",
    "",
    "To type key in ASCII, press a and enter",
    "To type key in hex, type h and enter",
    "To quit, type q and enter",
    "Type the key in ascii. Max 32 characters",
    "Type the key in hex. Max 32 bytes (64 characters) Use lowercase letters",
    "Too long key",
    "Not valid hex input, not an even number of characters",
    "Not a valid hex input, only use 0-9 and a-f",
    "Press any key to continue . . .",
    "The inner prehashed key: ",
    "The outer prehashed key: ",
    SAVED_LINE,
    "Remember to copy it to the correct folder (where it is included",
    "from the application using the HMAC-SHA2 algorithm)",
};

static void fail(const char *what, const std::string &output)
{
    std::fprintf(stderr, "oracle: %s\n--- output ---\n%s\n", what, output.c_str());
    std::abort();
}

static bool is_state_word(const std::string &line)
{
    if (line.size() != 10 || line.compare(0, 2, "0x") != 0)
        return false;
    for (std::size_t i = 2; i < line.size(); i++)
        if (!std::strchr("0123456789abcdef", line[i]))
            return false;
    return true;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::ios::sync_with_stdio(false);
    // The pause would wait for a key if standard input were a terminal.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0)
        std::abort();
    char dir[] = "/tmp/hmac-prehash-fuzz-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::stringbuf in(std::string(reinterpret_cast<const char *>(data), size), std::ios::in);
    std::stringbuf out(std::ios::out);
    std::streambuf *old_in = std::cin.rdbuf(&in);
    std::streambuf *old_out = std::cout.rdbuf(&out);
    // A fresh process starts with clean stream states and formatting.
    std::cin.clear();
    std::cout.clear();
    std::cout.flags(std::ios::dec | std::ios::skipws);
    std::cout.fill(' ');
    char name[] = "hmac-prehash";
    char *args[] = {name, nullptr};
    int status = hmac_prehash_main(1, args);
    std::cout.flush();
    std::cin.rdbuf(old_in);
    std::cout.rdbuf(old_out);

    std::string output = out.str();
    if (status != 0)
        fail("non-zero status", output);
    if (!output.empty() && output.back() != '\n')
        fail("output does not end with a whole line", output);

    std::vector<std::string> words;
    bool saved = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (is_state_word(line))
            words.push_back(line);
        else if (!TOOL_LINES.count(line))
            fail(("a line that is not the tool's: " + line).c_str(), output);
        saved = saved || line == SAVED_LINE;
    }

    std::ifstream header(KEY_FILE);
    if (saved != static_cast<bool>(header))
        fail(saved ? "says saved, but no key file" : "a key file without saying so", output);
    if (header) {
        std::vector<std::string> header_words;
        for (std::string line; std::getline(header, line);)
            if (line.size() >= 11 && line[0] == '\t')
                header_words.push_back(line.substr(1, 10));
        if (header_words != words || words.size() != 16)
            fail("the key file does not hold the reported states", output);
        std::remove(KEY_FILE);
    }
    return 0;
}
