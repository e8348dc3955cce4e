"""Headers from real runs of the tool, compiled with device/hmac_sha256 into
a C program of our own as C99 and as C++17 with warnings as errors, must
compute the same HMAC-SHA-256 as OpenSSL's HMAC(), and verify it."""

import os
import random
import subprocess

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "consumer")
DEVICE = os.path.join(HERE, "..", "device", "src")
FLAGS = ["-pedantic", "-Wall", "-Wextra", "-Werror"]


def build_and_run(compiler, language, cwd, messages, failures, case):
    exe = os.path.join(cwd, f"consumer-{language}")
    sources = [os.path.join(CONSUMER, "host_consumer.c"), os.path.join(DEVICE, "hmac_sha256.c")]
    if language == "c99":
        cmd = [compiler, "-std=c99"] + FLAGS + ["-I", cwd, "-I", DEVICE, "-o", exe] + sources
    else:
        cmd = [compiler, "-std=c++17", "-x", "c++"] + FLAGS + ["-I", cwd, "-I", DEVICE, "-o", exe] + sources
    built = subprocess.run(cmd, capture_output=True, text=True)
    if not failures.check(built.returncode == 0, case, f"{language} build failed:\n{built.stderr}"):
        return None
    return [subprocess.run([exe, m.hex() or "-"], capture_output=True, text=True, check=True).stdout.strip()
            for m in messages]


def main():
    def extra(parser):
        parser.add_argument("--cc", required=True)
        parser.add_argument("--cxx", required=True)
    args = harness.arguments(extra)
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()
    rng = random.Random(2104)

    cases = []
    for key, data, mac in harness.RFC4231:
        for hex_entry in harness.entry_modes(key):
            cases.append((f"RFC 4231 key {key.hex()}", key, hex_entry, [data], [mac]))
    for length in (0, 1, 16, 31, 32):
        for hex_entry in (False, True):
            key = harness.typeable_key(rng, length)
            messages = [bytes(rng.randrange(256) for _ in range(n)) for n in (0, 55, 64, 200)]
            cases.append((f"random {length}-byte key", key, hex_entry, messages, None))

    for name, key, hex_entry, messages, macs in cases:
        case = f"{name} entered as {'hex' if hex_entry else 'text'}"
        expected = [mac + " verified" for mac in macs or [oracle.hmac(key, m) for m in messages]]
        with harness.scratch_dir() as cwd:
            out, status = harness.run_tool(args, harness.session_input(key, hex_entry), cwd)
            if not failures.equal(status, 0, case, "tool exit status"):
                continue
            for compiler, language in ((args.cc, "c99"), (args.cxx, "c++17")):
                got = build_and_run(compiler, language, cwd, messages, failures, case)
                if got is not None:
                    failures.equal(got, expected, f"{case} ({language})", "MACs")
    failures.finish()


if __name__ == "__main__":
    main()
