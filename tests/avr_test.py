"""The header in its real consumer: for each case a header from a real run of
the tool is built into the AVR application (avr-gcc, ATmega328P) and run
under simavr at 16 MHz; the MAC it prints over UART0 must equal OpenSSL's
HMAC(). Also checks that the README shows the include snippet built here.

Exits 77 (skipped) when the AVR toolchain is missing, except under CI=true."""

import os
import random
import re
import shutil
import subprocess
import sys

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
AVR = os.path.join(HERE, "avr")
CONSUMER = os.path.join(HERE, "consumer")
README = os.path.join(HERE, "..", "README.md")
PACKAGES = "gcc-avr avr-libc simavr"
SKIPPED = 77
CFLAGS = ["-mmcu=atmega328p", "-Os", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror"]


def c_bytes(data):
    return ", ".join(f"0x{b:02x}" for b in data)


def case_header(key, msg):
    # A trailing zero keeps the arrays non-empty for the empty key or message.
    zero = bytes(1)
    return (f"static const uint8_t MESSAGE[] = {{{c_bytes(msg + zero)}}};\n"
            f"static const uint8_t RAW_KEY[] = {{{c_bytes(key + zero)}}};\n"
            f"enum {{ MESSAGE_LEN = {len(msg)}, RAW_KEY_LEN = {len(key)} }};\n")


def simulate(cwd, failures, case):
    elf = os.path.join(cwd, "app.elf")
    build = subprocess.run(["avr-gcc"] + CFLAGS + ["-I", cwd, "-I", AVR, "-I", CONSUMER, "-o", elf,
                            os.path.join(AVR, "hmac_avr.c"), os.path.join(CONSUMER, "hmac_finish.c")],
                           capture_output=True, text=True)
    if not failures.check(build.returncode == 0, case, f"avr-gcc failed:\n{build.stderr}"):
        return {}
    run = subprocess.run(["simavr", "-m", "atmega328p", "-f", "16000000", elf], capture_output=True,
                         text=True, timeout=120)
    # simavr echoes UART lines in colour, with the newline shown as '.'.
    text = re.sub(r"\x1b\[[0-9;]*m", "", run.stdout + run.stderr)
    return dict(re.findall(r"^(mac|raw-key-mac|cycles-tables|cycles-raw-key) ([0-9a-f]+)\.?$", text, re.M))


def main():
    args = harness.arguments()
    missing = [tool for tool in ("avr-gcc", "simavr") if not shutil.which(tool)]
    if missing:
        if os.environ.get("CI") == "true":
            print(f"FAIL: {', '.join(missing)} missing; install the Debian packages {PACKAGES}")
            sys.exit(1)
        print(f"SKIPPED: {', '.join(missing)} missing; install the Debian packages {PACKAGES}")
        sys.exit(SKIPPED)
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()

    with open(os.path.join(AVR, "include_keydata.h")) as f:
        snippet = f.read()
    with open(README) as f:
        failures.check(snippet in f.read(), "README", "the README does not show tests/avr/include_keydata.h")

    rng = random.Random(328)
    cases = []
    for key, data, mac in harness.RFC4231:
        for hex_entry in harness.entry_modes(key):
            cases.append((f"RFC 4231 key {key.hex()}", key, hex_entry, data, mac))
    for length in (0, 7, 20, 32):
        for hex_entry in (False, True):
            key = harness.typeable_key(rng, length)
            msg = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 130)))
            cases.append((f"random {length}-byte key", key, hex_entry, msg, None))

    for name, key, hex_entry, msg, mac in cases:
        case = f"{name} entered as {'hex' if hex_entry else 'text'}, {len(msg)}-byte message"
        expected = mac or oracle.hmac(key, msg)
        with harness.scratch_dir() as cwd:
            out, status = harness.run_tool(args, harness.session_input(key, hex_entry), cwd)
            if not failures.equal(status, 0, case, "tool exit status"):
                continue
            with open(os.path.join(cwd, "case.h"), "w") as f:
                f.write(case_header(key, msg))
            result = simulate(cwd, failures, case)
            failures.equal(result.get("mac"), expected, case, "MAC from the tables in flash")
            failures.equal(result.get("raw-key-mac"), expected, case, "MAC from the raw key")
            if "cycles-tables" in result and "cycles-raw-key" in result:
                tables, raw = int(result["cycles-tables"]), int(result["cycles-raw-key"])
                print(f"{case}: one HMAC of a 32-byte message at 16 MHz takes {tables} cycles "
                      f"({tables / 16:.0f} us) from the tables, {raw} cycles ({raw / 16:.0f} us) from the "
                      f"raw key; the tables save {raw - tables} cycles ({(raw - tables) / 16:.0f} us, "
                      f"{100 * (raw - tables) / raw:.0f}%)")
    failures.finish()


if __name__ == "__main__":
    main()
