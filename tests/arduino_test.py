"""device/ as the Arduino library it is: its library.properties carries the
project's version and names the header, the example's HMAC-SHA2_keyData.h
is the tool's own output for the RFC 4231 key "Jefe", and the example built
with Debian's arduino-builder for the Uno, and for the Mega 2560 with 81,000
bytes of the sketch's own PROGMEM data before the tables, prints RFC 4231
case 2's MAC and "verify 1 0" under simavr; with K broken in the library it
prints "self-test failed" and no MAC.

A program of two files, one that includes the header after the library's
hmac_sha256_keydata.h and one that declares the tables
extern and computes a MAC from them (tests/two-units), links and gives
OpenSSL's MAC: as an Arduino sketch (the .ino and a .cpp) for the Uno, and
as C for the ATmega328P (tests/avr/CMakeLists.txt's two-units), both under
simavr.

Exits 77 (skipped) when arduino-builder or simavr is missing, except under
CI=true."""

import os
import re
import shutil
import subprocess
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
DEVICE = os.path.join(ROOT, "device")
EXAMPLE = os.path.join(DEVICE, "examples", "VerifyMac")
TWO_UNITS = os.path.join(HERE, "two-units")
AVR_PROGRAMS = os.path.join(HERE, "avr")
TWO_UNITS_MESSAGE = b"two translation units"
SIMAVR = ["simavr", "-m", "atmega328p", "-f", "16000000"]
CASE_2_MAC = harness.RFC4231[1][2]
# Debian's Arduino core does not build with Debian's avr-gcc 5.4 (WString.cpp
# uses DECIMAL_DIG, which that compiler's <float.h> lacks in C++), not even
# for an empty sketch: the compiler's own spelling of it stands in.
CORE_WORKAROUND = "-prefs=compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(hmac-prehash VERSION ([0-9.]+)", f.read(), re.M).group(1)


def run_until(command, pattern, timeout):
    """Runs a simulator that never stops by itself until its output matches."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text, deadline = b"", time.monotonic() + timeout
    os.set_blocking(proc.stdout.fileno(), False)
    while time.monotonic() < deadline and not re.search(pattern, text):
        chunk = proc.stdout.read()
        if chunk:
            text += chunk
        elif proc.poll() is not None:
            break
        else:
            time.sleep(0.05)
    proc.kill()
    proc.wait()
    return re.sub(r"\x1b\[[0-9;]*m", "", text.decode(errors="replace"))


def arduino_build(cwd, sketch, failures, case, board="arduino:avr:uno", broken_k=False):
    """Builds the sketch folder for the board (the Uno unless said) with the
    library installed as the IDE installs it; returns the ELF, or None.
    broken_k changes K[0] in the installed library's assembly."""
    libraries, build, tools = (os.path.join(cwd, d) for d in ("libraries", "build", "tools"))
    for d in (libraries, build, tools):
        os.mkdir(d)
    installed = os.path.join(libraries, "hmac-prehash-device")
    shutil.copytree(DEVICE, installed)
    if broken_k:
        assembly = os.path.join(installed, "src", "hmac_sha256_avr.S")
        with open(assembly) as f:
            text = f.read()
        with open(assembly, "w") as f:
            f.write(text.replace("0x428a2f98", "0x428a2f99"))
    ino = os.path.join(sketch, os.path.basename(sketch) + ".ino")
    built = subprocess.run(["arduino-builder", "-compile", "-hardware", "/usr/share/arduino/hardware",
                            "-hardware", "/usr/share/arduino-builder", "-tools", tools, "-libraries", libraries,
                            "-fqbn", board, "-build-path", build, CORE_WORKAROUND, ino],
                           capture_output=True, text=True)
    elf = os.path.join(build, os.path.basename(ino) + ".elf")
    if not failures.check(built.returncode == 0 and os.path.exists(elf), case,
                          f"arduino-builder fails:\n{built.stdout}{built.stderr}"):
        return None
    print(built.stdout.strip())
    return elf


def two_units(args, failures):
    """The tables defined in one file and used from another, as an Arduino
    sketch in C++ and as a C program."""
    oracle = harness.Oracle(args.oracle)
    key = b"a key of two files"
    expected = oracle.hmac(key, TWO_UNITS_MESSAGE)
    with harness.scratch_dir() as cwd:
        sketch = os.path.join(cwd, "TwoUnits")
        os.mkdir(sketch)
        _, status = harness.run_tool(args, harness.session_input(key, False), sketch)
        failures.equal(status, 0, "two units", "tool exit status")
        shutil.copy(os.path.join(TWO_UNITS, "TwoUnits.ino"), sketch)
        shutil.copy(os.path.join(TWO_UNITS, "mac.h"), sketch)
        shutil.copy(os.path.join(TWO_UNITS, "mac.c"), os.path.join(sketch, "mac.cpp"))
        elf = arduino_build(cwd, sketch, failures, "two units, Arduino")
        if elf:
            text = run_until(SIMAVR + [elf], rb"mac [0-9a-f]{64}", 60)
            failures.equal(re.findall(r"^mac ([0-9a-f]+)", text, re.M), [expected], "two units, Arduino",
                           "MAC printed")

        # The C program, from tests/avr/CMakeLists.txt over the same header.
        cases, build = os.path.join(cwd, "cases"), os.path.join(cwd, "build")
        os.makedirs(os.path.join(cases, "one"))
        shutil.copy(os.path.join(sketch, harness.KEY_FILE), os.path.join(cases, "one"))
        for step in (["cmake", "-S", AVR_PROGRAMS, "-B", build, "--toolchain",
                      os.path.join(harness.TOOLCHAINS, "avr.cmake"), "-DAVR_MCU=atmega328p", f"-DCASE_DIR={cases}"],
                     ["cmake", "--build", build, "--target", "two-units.elf"]):
            made = subprocess.run(step, capture_output=True, text=True, timeout=600)
            if not failures.check(made.returncode == 0, "two units, C",
                                  f"{' '.join(step[:2])} fails:\n{made.stdout[-3000:]}{made.stderr[-3000:]}"):
                return
        text = run_until(SIMAVR + [os.path.join(build, "two-units.elf")], rb"mac [0-9a-f]{64}", 60)
        failures.equal(re.findall(r"^mac ([0-9a-f]+)", text, re.M), [expected], "two units, C", "MAC printed")


# The boards the example is built for: the Uno as it is, and the Mega 2560
# with the sketch's own PROGMEM data of more than 64 KiB linked first, which
# puts the key tables above 64 KiB.
BOARDS = [("arduino:avr:uno", "atmega328p", 0), ("arduino:avr:mega:cpu=atmega2560", "atmega2560", 3)]
FAR_ARRAY_BYTES = 27000
LPM_LIMIT = 0x10000


def far_data_source(arrays):
    """PROGMEM arrays of the sketch's own and a function that reads them, so
    that the linker keeps them. With -flto avr-gcc lays out the PROGMEM data
    in the order of the functions that use it: this one, kept out of line,
    comes before the example's."""
    lines = [f"const uint8_t farData{i}[{FAR_ARRAY_BYTES}] PROGMEM = {{{i + 1}}};" for i in range(arrays)]
    lines += ["", "__attribute__((noinline)) uint8_t farDataSum()", "{", "    return 0" +
              "".join(f" + pgm_read_byte_far(pgm_get_far_address(farData{i}))" for i in range(arrays)) + ";", "}"]
    return "\n".join(lines) + "\n\n"


def symbol_addresses(elf):
    """Addresses by name; C++ names are taken unmangled (_ZL12ful_innerkey)."""
    out = subprocess.run(["avr-nm", elf], capture_output=True, text=True, check=True).stdout
    return {re.sub(r"^_ZL\d+", "", f[2]): int(f[0], 16)
            for f in (line.split() for line in out.splitlines()) if len(f) == 3}


def refuses_when_broken(failures):
    """VerifyMac on a library whose K is wrong stops after its self-test."""
    with harness.scratch_dir() as cwd:
        sketch = os.path.join(cwd, "VerifyMac")
        shutil.copytree(EXAMPLE, sketch)
        elf = arduino_build(cwd, sketch, failures, "VerifyMac, K broken", broken_k=True)
        if elf:
            text = run_until(SIMAVR + [elf], rb"self-test failed", 60)
            failures.check("self-test failed" in text and "mac " not in text, "VerifyMac, K broken",
                           f"the sketch does not stop at its self-test:\n{text[-500:]}")


def build_and_run(failures, board, mcu, far_data):
    with harness.scratch_dir() as cwd:
        sketch = os.path.join(cwd, "VerifyMac")
        shutil.copytree(EXAMPLE, sketch)
        ino = os.path.join(sketch, "VerifyMac.ino")
        if far_data:
            with open(ino) as f:
                text = f.read()
            text = text.replace("static const char MESSAGE", far_data_source(far_data) + "static const char MESSAGE", 1)
            text = text.replace("void setup()\n{\n", "void setup()\n{\n    volatile uint8_t far = farDataSum();\n"
                                "    (void)far;\n", 1)
            with open(ino, "w") as f:
                f.write(text)
        elf = arduino_build(cwd, sketch, failures, board, board)
        if not elf:
            return
        if far_data:
            at = symbol_addresses(elf)
            failures.check(all(at.get(t, 0) >= LPM_LIMIT for t in ("ful_innerkey", "ful_outerkey")), board,
                           f"the tables are not above 64 KiB, so the case is not made: {at.get('ful_innerkey', 0):#x}")
        text = run_until(["simavr", "-m", mcu, "-f", "16000000", elf], rb"verify \d \d", 60)
        failures.equal(re.findall(r"^mac ([0-9a-f]+)", text, re.M), [CASE_2_MAC], board, "MAC printed")
        failures.equal(re.findall(r"^verify (\d \d)", text, re.M), ["1 0"], board, "verify printed")



def main():
    args = harness.arguments()
    failures = harness.Failures()

    with open(os.path.join(DEVICE, "library.properties")) as f:
        properties = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    failures.equal(properties.get("version"), project_version(), "library.properties", "version")
    failures.equal(properties.get("includes"), "hmac_sha256.h", "library.properties", "includes")
    failures.equal(properties.get("category"), "Data Processing", "library.properties", "category")
    failures.equal(properties.get("architectures"), "*", "library.properties", "architectures")

    with harness.scratch_dir() as cwd:
        harness.run_tool(args, b"a\nJefe\n", cwd)
        with open(os.path.join(cwd, harness.KEY_FILE), "rb") as f:
            fresh = f.read()
    with open(os.path.join(EXAMPLE, harness.KEY_FILE), "rb") as f:
        failures.equal(f.read(), fresh, "example", "the example's header against a fresh run for \"Jefe\"")

    # The device library's page gives the command line this test uses.
    with open(os.path.join(ROOT, "doc", "device.md")) as f:
        page = f.read()
    for part in ("-hardware /usr/share/arduino/hardware", "-hardware /usr/share/arduino-builder", "-tools",
                 CORE_WORKAROUND, "arduino:avr:mega:cpu=atmega2560"):
        failures.check(part in page, "doc/device.md", f"the arduino-builder command line lacks {part}")

    harness.require_legs(("avr", "arduino"), failures)

    for board, mcu, far_data in BOARDS:
        build_and_run(failures, board, mcu, far_data)
    refuses_when_broken(failures)
    two_units(args, failures)
    failures.finish()


if __name__ == "__main__":
    main()
