"""device/hmac_sha256 against OpenSSL's HMAC(): for every key length 0 to 32
and every message length 0 to 300 (and some up to 5000), the states of the
key from OpenSSL, the message fed in random chunks, the MAC from finish and
verify's answers on the right MAC and on one with a bit changed in each byte;
truncated tags of every length, and RFC 4231 case 5 with its 16-byte tag.
Each program given runs the same cases (a C99 build, a C++17 build, an
s390x build under qemu-s390x)."""

import argparse
import os
import random
import shlex
import shutil
import subprocess

import harness

LONG_MESSAGES = (511, 1000, 4095, 4096, 4097, 5000)
# RFC 4231, test case 5: a MAC truncated to its first 128 bits.
TRUNCATED = (bytes([0x0c] * 20), b"Test With Truncation", "a3b6167473100ee06e0c796c2955552b")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--oracle", required=True)
    parser.add_argument("--program", action="append", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    if emulator and not shutil.which(emulator[0]) or not all(os.path.exists(p) for p in args.program):
        harness.skip_or_fail(f"needs {emulator[0] if emulator else ''} and {' '.join(args.program)}")

    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()
    rng = random.Random(4231)
    lines = []
    for key_length in range(33):
        key = bytes(rng.randrange(256) for _ in range(key_length))
        inner, outer = oracle.states(key)
        states = "".join(w[2:] for w in inner) + " " + "".join(w[2:] for w in outer)
        for length in list(range(301)) + list(LONG_MESSAGES):
            message = bytes(rng.randrange(256) for _ in range(length))
            lines.append(f"{states} {rng.randrange(1, 2**32)} {message.hex() or '-'} {oracle.hmac(key, message)}\n")
    key, message, tag = TRUNCATED
    inner, outer = oracle.states(key)
    lines.append(f"{''.join(w[2:] for w in inner)} {''.join(w[2:] for w in outer)} 1 {message.hex()} {tag}\n")
    cases = "".join(lines).encode()

    for program in args.program:
        proc = subprocess.run(emulator + [program], input=cases, capture_output=True, timeout=1200)
        name = os.path.basename(program)
        report = proc.stderr.decode(errors="replace")
        failures.check(proc.returncode == 0, name, f"exit status {proc.returncode}\n{report[:3000]}")
        failures.equal(proc.stdout.decode().strip(), f"ok {len(lines)}", name, "cases passed")
    failures.finish()


if __name__ == "__main__":
    main()
