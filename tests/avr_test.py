"""The header in its real consumer: for each case a header from a real run of
the tool is built with device/hmac_sha256 into the AVR application
(avr-gcc, ATmega328P) and run under simavr at 16 MHz; the MAC it prints over
UART0 must equal OpenSSL's HMAC(), from the tables in flash and from the raw
key, and verify must accept it and reject a changed one. Prints the cycle,
flash, RAM and stack figures. Also checks that the README shows the include
snippet built here.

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
DEVICE = os.path.join(HERE, "..", "device")
DEVICE_TESTS = os.path.join(HERE, "device")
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
    build = subprocess.run(["avr-gcc"] + CFLAGS + ["-I", cwd, "-I", AVR, "-I", DEVICE, "-I", DEVICE_TESTS,
                            "-o", elf, os.path.join(AVR, "hmac_avr.c"), os.path.join(DEVICE, "hmac_sha256.c"),
                            os.path.join(DEVICE_TESTS, "raw_key.c")],
                           capture_output=True, text=True)
    if not failures.check(build.returncode == 0, case, f"avr-gcc failed:\n{build.stderr}"):
        return {}
    run = subprocess.run(["simavr", "-m", "atmega328p", "-f", "16000000", elf], capture_output=True,
                         text=True, timeout=120)
    # simavr echoes UART lines in colour, with the newline shown as '.'.
    text = re.sub(r"\x1b\[[0-9;]*m", "", run.stdout + run.stderr)
    return dict(re.findall(r"^(mac|raw-key-mac|verify|cycles-compression|cycles-tables|cycles-raw-key|stack-peak) "
                           r"([0-9a-f ]+?)\.?$", text, re.M))


def module_size(failures):
    """Flash and static RAM of device/hmac_sha256.c at -Os, from avr-size."""
    with harness.scratch_dir() as cwd:
        obj = os.path.join(cwd, "hmac_sha256.o")
        subprocess.run(["avr-gcc"] + CFLAGS + ["-c", "-o", obj, os.path.join(DEVICE, "hmac_sha256.c")], check=True)
        out = subprocess.run(["avr-size", obj], capture_output=True, text=True, check=True).stdout
    text, data, bss = (int(v) for v in out.splitlines()[1].split()[:3])
    return text + data, data + bss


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
        readme = f.read()
    failures.check(snippet in readme, "README", "the README does not show tests/avr/include_keydata.h")

    # The README's complete example must build as shown.
    example = re.search(r"```c\n((?:(?!```).)*message_is_authentic(?:(?!```).)*)```", readme, re.S)
    if failures.check(example is not None, "README", "the README has no complete AVR example"):
        with harness.scratch_dir() as cwd:
            harness.run_tool(args, b"a\nJefe\n", cwd)
            source = os.path.join(cwd, "example.c")
            with open(source, "w") as f:
                f.write(example.group(1))
            built = subprocess.run(["avr-gcc"] + CFLAGS + ["-I", cwd, "-I", DEVICE, "-c", "-o",
                                   os.path.join(cwd, "example.o"), source], capture_output=True, text=True)
            failures.check(built.returncode == 0, "README", f"the AVR example does not build:\n{built.stderr}")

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

    figures = []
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
            failures.equal(result.get("verify"), "1 0", case, "verify on the MAC and on a changed one")
            figures.append(result)
    last = figures[-1] if figures else {}
    if failures.check(all(k in last for k in ("cycles-compression", "cycles-tables", "cycles-raw-key",
                                              "stack-peak")), "figures", f"cycle figures missing: {last}"):
        compression, tables, raw = (int(last[k]) for k in ("cycles-compression", "cycles-tables", "cycles-raw-key"))
        flash, ram = module_size(failures)
        print(f"device/hmac_sha256.c at -Os on the ATmega328P at 16 MHz: {compression} cycles per compression; "
              f"one HMAC of a 32-byte message takes {tables} cycles ({tables / 16000:.2f} ms) from the tables, "
              f"{raw} cycles ({raw / 16000:.2f} ms) from the raw key; the tables save {raw - tables} cycles "
              f"({100 * (raw - tables) / raw:.0f}%). Flash {flash} bytes, static RAM {ram} bytes, "
              f"peak stack of one HMAC {last['stack-peak']} bytes.")
    failures.finish()


if __name__ == "__main__":
    main()
