// libFuzzer target: the whole dialogue, run in-process on arbitrary bytes as
// standard input, in a scratch folder. Beyond "no crash" it checks that the
// run returns 0, prints only whole lines that are the tool's own texts, state
// words or the pause prompt, and leaves a key file exactly when it says it
// saved one, holding the states it reported, and no temporary file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The tool's entry point, renamed for this build.
int hmac_prehash_main(int argc, char *argv[]);

// Names the header the tool leaves in its working folder, and serves as the prefix by which
// leftover temporary files are found, so it has to match KEY_FILE_NAME in main.cpp.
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

// The abort is what makes libFuzzer record the current input as a crash.
static void fail(const char *what, const std::string &output)
{
    std::fprintf(stderr, "oracle: %s\n--- output ---\n%s\n", what, output.c_str());
    std::abort();
}

// Ten characters are "0x" and the eight digits that append_word writes for one word.
static bool is_state_word(const std::string &line)
{
    if (line.size() != 10 || line.compare(0, 2, "0x") != 0)
        return false;
    for (std::size_t i = 2; i < line.size(); i++)
        if (!std::strchr("0123456789abcdef", line[i]))
            return false;
    return true;
}

// Standard input and output are scratch files on descriptors 0 and 1, as
// the tool reads and writes the descriptors themselves.
static int input_fd = -1, output_fd = -1;

// libFuzzer calls this once, before the first input. The tool opens its key file by a relative
// name, so the chdir is what keeps that file in the scratch folder.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/hmac-prehash-fuzz-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        std::abort();
    input_fd = open("input", O_RDWR | O_CREAT | O_TRUNC, 0600);
    output_fd = open("output", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (input_fd < 0 || output_fd < 0)
        std::abort();
    return 0;
}

// Replaces the file's contents and rewinds it. With size 0 the loop never runs, so a null data
// pointer just empties the file.
static void load(int fd, const uint8_t *data, size_t size)
{
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
}

static std::string contents(int fd)
{
    std::string result;
    char buffer[4096];
    if (lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<size_t>(n));
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    load(input_fd, data, size);
    load(output_fd, nullptr, 0);
    // Descriptors made by dup2 share the file offset, so the rewind in load also puts the tool's
    // standard input at byte 0. The real standard output is kept aside and put back before the
    // checks run.
    int saved_stdout = dup(STDOUT_FILENO);
    if (saved_stdout < 0 || dup2(input_fd, STDIN_FILENO) < 0 || dup2(output_fd, STDOUT_FILENO) < 0)
        std::abort();
    char name[] = "hmac-prehash";
    char *args[] = {name, nullptr};
    // All runs share one process and so the console's static buffers; finish discards unread
    // input, which keeps one run's bytes out of the next.
    int status = hmac_prehash_main(1, args);
    if (dup2(saved_stdout, STDOUT_FILENO) < 0)
        std::abort();
    close(saved_stdout);

    std::string output = contents(output_fd);
    // Input that ends early, even empty input, is a normal end with status 0.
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

    // Each run's header is removed below, so one found here was made by this run.
    std::ifstream header(KEY_FILE);
    if (saved != static_cast<bool>(header))
        fail(saved ? "says saved, but no key file" : "a key file without saying so", output);
    if (header) {
        std::vector<std::string> header_words;
        // A table row is a tab, a ten-character word, then "," or "};": substr(1, 10) turns
        // "\t0x0123abcd," into "0x0123abcd".
        for (std::string line; std::getline(header, line);)
            if (line.size() >= 11 && line[0] == '\t')
                header_words.push_back(line.substr(1, 10));
        // Eight inner words come before eight outer ones in both the report and the header, so the
        // lists must agree in order as well.
        if (header_words != words || words.size() != 16)
            fail("the key file does not hold the reported states", output);
        std::remove(KEY_FILE);
    }
    // The header itself is gone by now, so an entry that starts with its name is a leftover. The
    // length leaves out the terminating NUL, which makes this a prefix match.
    if (DIR *dir = opendir(".")) {
        while (dirent *entry = readdir(dir))
            if (std::strncmp(entry->d_name, KEY_FILE, sizeof KEY_FILE - 1) == 0)
                fail("a temporary key file was left behind", output);
        closedir(dir);
    }
    return 0;
}
