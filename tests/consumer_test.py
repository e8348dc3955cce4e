"""Headers from real runs of the tool, compiled with device/hmac_sha256 into
a C program of our own as C99 and as C++17 with warnings as errors, must
compute the same HMAC-SHA-256 as OpenSSL's HMAC(), and verify it.

doc/device.md's recipe for several keys (tests/consumer/several_keys): two
headers from runs with two keys, each in its own folder, a file per key
that renames the tables (bus_key.c made from radio_key.c as the page
says), and one program: both MACs equal OpenSSL's, as C99 and as C++17,
with the <avr/pgmspace.h> of the ARM Arduino cores."""

import os
import random
import subprocess

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "consumer")
SEVERAL_KEYS = os.path.join(CONSUMER, "several_keys")
PGMSPACE = os.path.join(HERE, "arduino-core")
DEVICE_PAGE = os.path.join(HERE, "..", "doc", "device.md")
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


def several_keys(args, oracle, failures):
    with open(DEVICE_PAGE) as f:
        page = f.read()
    for name in ("keys.h", "radio_key.c"):
        with open(os.path.join(SEVERAL_KEYS, name)) as f:
            failures.check(f.read() in page, "several keys", f"doc/device.md does not show {name}")
    rng = random.Random(4868)
    keys = {"radio": harness.typeable_key(rng, 32), "bus": harness.typeable_key(rng, 20)}
    messages = [b"", b"one program, two keys", bytes(rng.randrange(256) for _ in range(100))]
    expected = [[oracle.hmac(keys["radio"], m), oracle.hmac(keys["bus"], m)] for m in messages]
    with harness.scratch_dir() as cwd:
        folder = os.path.join(cwd, "keys")
        for name, key in keys.items():
            os.makedirs(os.path.join(folder, name))
            _, status = harness.run_tool(args, harness.session_input(key, True), os.path.join(folder, name))
            failures.equal(status, 0, f"several keys, {name}", "tool exit status")
        with open(os.path.join(SEVERAL_KEYS, "radio_key.c")) as f:
            radio = f.read()
        with open(os.path.join(folder, "bus_key.c"), "w") as f:
            f.write(radio.replace("radio", "bus"))
        sources = [os.path.join(SEVERAL_KEYS, "two_keys.c"), os.path.join(SEVERAL_KEYS, "radio_key.c"),
                   os.path.join(folder, "bus_key.c"), os.path.join(DEVICE, "hmac_sha256.c")]
        includes = ["-I", folder, "-I", SEVERAL_KEYS, "-I", PGMSPACE, "-I", DEVICE]
        for compiler, language in ((args.cc, ["-std=c99"]), (args.cxx, ["-std=c++17", "-x", "c++"])):
            case = f"several keys ({language[0][5:]})"
            exe = os.path.join(cwd, f"two-keys{language[0]}")
            built = subprocess.run([compiler] + language + FLAGS + includes + ["-o", exe] + sources,
                                   capture_output=True, text=True)
            if not failures.check(built.returncode == 0, case, f"the build fails:\n{built.stderr}"):
                continue
            got = [subprocess.run([exe, m.hex() or "-"], capture_output=True, text=True, check=True).stdout.split()
                   for m in messages]
            failures.equal(got, expected, case, "the MACs under the radio key and the bus key")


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
    several_keys(args, oracle, failures)
    failures.finish()


if __name__ == "__main__":
    main()
