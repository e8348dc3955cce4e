// The compression next to OpenSSL's, and a whole scripted run of the tool
// next to a floor program that does only the run's unavoidable I/O.
//
// OpenSSL picks its SHA-256 code once, at start-up, from OPENSSL_ia32cap;
// compare.py runs this program with and without the mask that leaves only
// the integer code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "HMAC-SHA2.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static const unsigned BLOCK_BYTES = 64;
static const unsigned BLOCK_WORDS = 16;
static const unsigned STATE_WORDS = 8;

static void BM_SHA_2(benchmark::State &state)
{
    // The message "abc" as one padded block of big-endian words: bytes 0x61, 0x62, 0x63, the 0x80
    // end mark, zeros, then the bit length 3 * 8 = 24 = 0x18.
    uint32_t block[BLOCK_WORDS] = {0x61626380, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x18};
    uint32_t working[STATE_WORDS] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (auto _ : state) {
        SHA_2(block, working);
        // The result is read nowhere else; these two calls make the compiler treat it as used.
        benchmark::DoNotOptimize(working);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BLOCK_BYTES);
}
BENCHMARK(BM_SHA_2);

static void BM_OpenSSL_SHA256_Transform(benchmark::State &state)
{
    unsigned char block[BLOCK_BYTES] = {'a', 'b', 'c', 0x80};
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    for (auto _ : state) {
        // Each call continues from the chaining value the last one left in ctx.
        SHA256_Transform(&ctx, block);
        benchmark::DoNotOptimize(ctx);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BLOCK_BYTES);
    // Only the variable's presence is tested, not its value: any mask gets the first label.
    state.SetLabel(std::getenv("OPENSSL_ia32cap") ? "integer only" : "hardware paths on");
}
BENCHMARK(BM_OpenSSL_SHA256_Transform);

static const char SESSION[] = "a\nbenchmark key\n";

// A file that cannot be opened gives an empty string, not an error.
static std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

static std::string scratch_dir()
{
    // An array, because mkdtemp writes the final name over the X's. On failure the result is
    // empty, and fixture then aborts at its chdir.
    char path[] = "/tmp/hmac-prehash-bench-XXXXXX";
    return mkdtemp(path) ? path : "";
}

// Runs argv with input_path as standard input and output_path as standard
// output; returns the exit status.
static int run(char *const argv[], const std::string &input_path, const std::string &output_path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // posix_spawn does not search PATH, and fixture has changed the folder by now, so argv[0] has
    // to be an absolute path.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // pid is set only when the spawn succeeded, so rc is tested first.
    if (rc != 0 || waitpid(pid, &status, 0) < 0)
        return -1;
    // A child killed by a signal gives -1, which callers see as a failure like any nonzero status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// input is a path, but output and header hold file contents.
struct Fixture {
    std::string dir, input, output, header;
};

// Built on the first call and then shared; an empty dir marks it as not built yet.
static Fixture &fixture()
{
    static Fixture f;
    if (f.dir.empty()) {
        // Both programs write the key file into the current folder.
        f.dir = scratch_dir();
        if (chdir(f.dir.c_str()) != 0)
            std::abort();
        f.input = f.dir + "/session.txt";
        // The temporary stream closes at the end of this statement, so the session is on disk
        // before the tool starts.
        std::ofstream(f.input) << SESSION;
        char *tool[] = {const_cast<char *>(TOOL_PATH), nullptr};
        run(tool, f.input, f.dir + "/out.txt");
        f.output = read_file(f.dir + "/out.txt");
        f.header = read_file(f.dir + "/HMAC-SHA2_keyData.h");
    }
    return f;
}

static void BM_tool_run(benchmark::State &state)
{
    Fixture &f = fixture();
    char *argv[] = {const_cast<char *>(TOOL_PATH), nullptr};
    for (auto _ : state)
        if (run(argv, f.input, "/dev/null") != 0)
            state.SkipWithError("the tool failed");
}
// Wall-clock time, because the work happens in a child process, whose CPU time is not counted as
// this one's.
BENCHMARK(BM_tool_run)->UseRealTime()->Unit(benchmark::kMicrosecond);

static void BM_floor_run(benchmark::State &state)
{
    Fixture &f = fixture();
    // The floor program gets the tool's recorded output and key file as ready-made arguments. The
    // pointers stay valid because the fixture is static.
    char *argv[] = {const_cast<char *>(FLOOR_PATH), &f.output[0], &f.header[0], nullptr};
    for (auto _ : state)
        if (run(argv, f.input, "/dev/null") != 0)
            state.SkipWithError("the floor program failed");
}
BENCHMARK(BM_floor_run)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
