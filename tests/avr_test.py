"""The header in its real consumer: for each case a header from a real run of
the tool is built with device/src into the AVR application (avr-gcc,
ATmega328P) and run under simavr at 16 MHz, once with the assembly
compression and once with the portable C; the MAC it prints over UART0 must
equal OpenSSL's HMAC(), from the tables in flash and from the raw key, and
verify must accept it and reject a changed one. One HMAC costs the same
cycles under three key states and messages, and verify (and verify_truncated
for 4- and 16-byte tags) the same for a right and three wrong MACs; verify leaves no run of the MAC on the stack (a finish
that does not wipe, as control, must be caught). The assembly must equal the
C compression on 10,000 random states and blocks. Records the cycle, flash
and stack figures of both (tests/figures.py). Also checks that the README,
doc/header.md, doc/device.md, the man page and VerifyMac include the header
after the library's hmac_sha256_keydata.h.

Also: each case once more with the library's C compiled as C++; the
self-test right, and wrong on builds broken on purpose; the stack below
the caller free of key state after finish, verify and an update from a
deeper frame, at -Os and -O2, with the wipe within 32 bytes of what the
library used (tests/stack_residue.py's programs, built with CMake); HMACs under an interrupt handler that spoils r0; the
ATmega2560 and ATmega1284P with the tables, and then K, pushed above
64 KiB by the program's own flash data, through every entry doc/device.md
shows, RAMPZ kept (the assembly without its restore as control), and
start_P given pointers stopping the build there; the avrtiny #error; the
ATtiny85's cases and figures, the ATmega2560's figures, and the minimal
verifying program's flash linked with --gc-sections.

Exits 77 (skipped) when the AVR toolchain is missing, except under CI=true."""

import os
import random
import re
import subprocess

import figures
import harness
import stack_residue as stack_residue_check

HERE = os.path.dirname(os.path.abspath(__file__))
AVR = os.path.join(HERE, "avr")
DEVICE = os.path.join(HERE, "..", "device", "src")
DEVICE_TESTS = os.path.join(HERE, "device")
DOC = os.path.join(HERE, "..", "doc")
README = os.path.join(HERE, "..", "README.md")
DEVICE_PAGE = os.path.join(DOC, "device.md")
CFLAGS = ["-mmcu=atmega328p", "-Os", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror"]


def c_bytes(data):
    return ", ".join(f"0x{b:02x}" for b in data)


def case_header(key, msg, states=None):
    # A trailing zero keeps the arrays non-empty for the empty key or message.
    zero = bytes(1)
    text = (f"static const uint8_t MESSAGE[] = {{{c_bytes(msg + zero)}}};\n"
            f"static const uint8_t RAW_KEY[] = {{{c_bytes(key + zero)}}};\n"
            f"enum {{ MESSAGE_LEN = {len(msg)}, RAW_KEY_LEN = {len(key)} }};\n")
    for name, words in zip(("INNER", "OUTER"), states or ()):
        text += f"static const uint32_t {name}[8] = {{{', '.join(w + 'UL' for w in words)}}};\n"
    return text


# The two compressions: avr-gcc's flags for each.
VARIANTS = [("assembly", []), ("portable C", ["-DHMAC_SHA256_PORTABLE"])]
SOURCES = [os.path.join(DEVICE, "hmac_sha256.c"), os.path.join(DEVICE, "hmac_sha256_avr.S")]
FIGURES = ("cycles-compression", "cycles-tables", "cycles-raw-key", "stack-peak", "stack-compression",
           "stack-verify")


def run_elf(elf, mcu="atmega328p"):
    run = subprocess.run(["simavr", "-m", mcu, "-f", "16000000", elf], capture_output=True,
                         text=True, timeout=300)
    # simavr echoes UART lines in colour, with the newline shown as '.'.
    text = re.sub(r"\x1b\[[0-9;]*m", "", run.stdout + run.stderr)
    return dict(re.findall(r"^([a-z0-9-]+) ([0-9a-f ]+?)\.?$", text, re.M))


def build(failures, case, elf, sources, flags, includes, mcu="atmega328p"):
    built = subprocess.run(["avr-gcc", f"-mmcu={mcu}"] + CFLAGS[1:] + flags + [f"-I{d}" for d in includes] + ["-o", elf] + sources,
                           capture_output=True, text=True)
    return failures.check(built.returncode == 0, case, f"avr-gcc failed:\n{built.stderr}")


def simulate(cwd, failures, case, flags, library=SOURCES, mcu="atmega328p"):
    elf = os.path.join(cwd, "app.elf")
    if not build(failures, case, elf, [os.path.join(AVR, "hmac_avr.c"), os.path.join(DEVICE_TESTS, "raw_key.c")]
                 + library, flags, [cwd, AVR, DEVICE, DEVICE_TESTS], mcu):
        return {}
    return run_elf(elf, mcu)


# The library's C compiled as C++, as a sketch's build may, and linked with
# the assembly and the C of the rest.
CXX = "assembly, the C compiled as C++"
CXXFLAGS = ["-mmcu=atmega328p", "-Os", "-std=c++11", "-pedantic", "-Wall", "-Wextra", "-Werror"]


def library_as_cxx(cwd, failures, case):
    obj = os.path.join(cwd, "hmac_sha256-cxx.o")
    built = subprocess.run(["avr-g++"] + CXXFLAGS + [f"-I{DEVICE}", "-x", "c++", "-c", "-o", obj, SOURCES[0]],
                           capture_output=True, text=True)
    if not failures.check(built.returncode == 0, case, f"avr-g++ failed:\n{built.stderr}"):
        return None
    return [obj, SOURCES[1]]


def check_constant_time(failures, case, result):
    for key in ("ct-hmac-32", "ct-hmac-100", "ct-verify", "ct-verify-4", "ct-verify-16"):
        cycles = result.get(key, "").split()
        failures.check(len(cycles) >= 3 and len(set(cycles)) == 1, case,
                       f"{key}: the cycles differ with the secrets: {cycles}")
    failures.equal(result.get("verify-leaves"), "0", case, "4-byte runs of the MAC verify leaves on the stack")
    # The control: a finish into a local that is not wiped leaves the MAC.
    failures.check(int(result.get("leaky-finish-leaves", "0")) > 0, case,
                   "the stack scan did not find the MAC a finish left unwiped: it cannot see")


def compare_compressions(failures):
    with harness.scratch_dir() as cwd:
        elf = os.path.join(cwd, "compress.elf")
        if build(failures, "assembly against C", elf, [os.path.join(AVR, "compress_avr.c"), SOURCES[1]], [],
                 [AVR, DEVICE]):
            result = run_elf(elf)
            failures.equal(result.get("compared"), "10000", "assembly against C", "random cases compared")
            failures.equal(result.get("mismatches"), "0", "assembly against C",
                           "cases where the assembly and the C compression differ")


# The parts with more than 64 KiB of flash, where lpm and 16-bit pointers
# reach only the first 64 KiB.
BIG_PARTS = ("atmega2560", "atmega1284p")
LPM_LIMIT = 0x10000
K_BYTES = 256
TABLE_BYTES = 32
# Where the program's own flash data puts the tables: (name, far_data.c's
# flags or None for no such data, the key tables above 64 KiB, the
# library's own tables above 64 KiB).
LAYOUTS = [
    ("no data of the program's own", None, False, False),
    ("81 KB of the program's PROGMEM data first", ["-DFAR_DATA_BYTES=27000"], True, False),
    ("66 KB in .progmem.gcc_fonts first", ["-DFAR_DATA_BYTES=22000", '-DFAR_SECTION=".progmem.gcc_fonts"'], True,
     True),
]
LIBRARY_TABLES = ("K", "SELF_TEST_INNER")


def symbol_addresses(elf):
    out = subprocess.run(["avr-nm", elf], capture_output=True, text=True, check=True).stdout
    return {f[2]: int(f[0], 16) for f in (line.split() for line in out.splitlines()) if len(f) == 3}


def far_flash(args, oracle, failures, example):
    """On the big parts, through every entry doc/device.md shows (start,
    start_P and start_PF, verify, verify_truncated, the complete
    example, the self-test), with the program's own flash data pushing the
    key tables and then K above 64 KiB: every MAC OpenSSL's. The addresses
    show each layout is the one the row names."""
    rng = random.Random(2560)
    cases = [("RFC 4231 case 2", b"Jefe", b"what do ya want for nothing?"),
             ("random 32-byte key", harness.typeable_key(rng, 32), bytes(rng.randrange(256) for _ in range(100)))]
    for name, key, msg in cases:
        expected = oracle.hmac(key, msg)
        with harness.scratch_dir() as cwd:
            harness.run_tool(args, harness.session_input(key, True), cwd)
            with open(os.path.join(cwd, "case.h"), "w") as f:
                f.write(case_header(key, msg, oracle.states(key)))
            with open(os.path.join(cwd, "example.c"), "w") as f:
                f.write(example)
            for mcu in BIG_PARTS:
                for variant, flags in VARIANTS:
                    for layout, data_flags, tables_far, library_far in LAYOUTS:
                        where = f"{name}, {mcu}, {variant}, {layout}"
                        elf = os.path.join(cwd, "far.elf")
                        sources = ([os.path.join(AVR, "far_data.c")] if data_flags else []) + [
                            os.path.join(AVR, "far_flash.c"), os.path.join(cwd, "example.c")] + SOURCES
                        if not build(failures, where, elf, sources, flags + (data_flags or []), [cwd, AVR, DEVICE],
                                     mcu):
                            continue
                        at = symbol_addresses(elf)
                        for table, far, size in ([(t, tables_far, TABLE_BYTES) for t in ("ful_innerkey", "ful_outerkey")]
                                                 + [(t, library_far, TABLE_BYTES) for t in LIBRARY_TABLES]):
                            address = at.get(table, 0)
                            failures.check(address >= LPM_LIMIT if far else address + size <= LPM_LIMIT, where,
                                           f"{table} at {address:#x}: not where this layout puts it")
                        result = run_elf(elf, mcu)
                        for entry in ("ram", "p", "pf"):
                            failures.equal(result.get(f"mac-{entry}"), expected, where, f"MAC through start_{entry}")
                        failures.equal(result.get("verify"), "1 0 1", where,
                                       "verify on the MAC, on a changed one and on the RAM states' MAC")
                        failures.equal(result.get("truncated"), "1 0", where, "verify_truncated on 16-byte tags")
                        failures.equal(result.get("example"), "1 0", where, "doc/device.md's message_is_authentic")
                        failures.equal(result.get("self-test"), "1", where, "hmac_sha256_self_test")
                        failures.equal(result.get("rampz-kept"), "1", where, "RAMPZ as the program left it")
                        failures.equal(result.get("far-data"), "6" if data_flags else "0", where,
                                       "the far data's bytes")


# The assembly without its restore of RAMPZ: the far-flash program must
# see RAMPZ changed.
RAMPZ_RESTORE = "    pop T0\n    out _SFR_IO_ADDR(RAMPZ), T0\n"


def rampz_control(args, oracle, failures, example):
    case = "RAMPZ, control: the assembly without its restore"
    key, msg = b"Jefe", b"what do ya want for nothing?"
    with harness.scratch_dir() as cwd:
        harness.run_tool(args, harness.session_input(key, False), cwd)
        with open(os.path.join(cwd, "case.h"), "w") as f:
            f.write(case_header(key, msg, oracle.states(key)))
        with open(os.path.join(cwd, "example.c"), "w") as f:
            f.write(example)
        with open(SOURCES[1]) as f:
            text = f.read()
        failures.equal(text.count(RAMPZ_RESTORE), 1, case, "places of the restore in the assembly")
        assembly = os.path.join(cwd, "no-restore.S")
        with open(assembly, "w") as f:
            f.write(text.replace(RAMPZ_RESTORE, "    pop T0\n"))
        elf = os.path.join(cwd, "far.elf")
        if build(failures, case, elf, [os.path.join(AVR, "far_flash.c"), os.path.join(cwd, "example.c"), SOURCES[0],
                                       assembly], [], [cwd, AVR, DEVICE], BIG_PARTS[0]):
            result = run_elf(elf, BIG_PARTS[0])
            failures.equal(result.get("mac-p"), oracle.hmac(key, msg), case, "MAC through start_P")
            failures.equal(result.get("rampz-kept"), "0", case, "RAMPZ as the program left it")


# start_P given something other than a table, on a big part: the build
# stops with the message; the same source builds for the ATmega328P.
POINTER_TO_START_P = """#include "hmac_sha256.h"
void start_from(struct hmac_sha256 *ctx, const uint32_t *inner, const uint32_t *outer)
{
    hmac_sha256_start_P(ctx, inner, outer);
}
"""


def start_p_given_pointers(failures):
    with harness.scratch_dir() as cwd:
        source = os.path.join(cwd, "pointer.c")
        with open(source, "w") as f:
            f.write(POINTER_TO_START_P)
        for compiler, language in (("avr-gcc", ["-std=c99"]), ("avr-g++", ["-std=c++11", "-x", "c++"])):
            for mcu in BIG_PARTS + ("atmega328p",):
                case = f"start_P given pointers, {mcu}, {compiler}"
                built = subprocess.run([compiler, f"-mmcu={mcu}", "-Os"] + language + CFLAGS[3:] +
                                       [f"-I{DEVICE}", "-c", "-o", os.path.join(cwd, "pointer.o"), source],
                                       capture_output=True, text=True)
                if mcu in BIG_PARTS:
                    failures.check(built.returncode != 0 and "use hmac_sha256_start_PF" in built.stderr, case,
                                   f"the build does not stop with the message:\n{built.stderr}")
                else:
                    failures.check(built.returncode == 0, case, f"the build fails:\n{built.stderr}")


# The stack programs of tests/stack_residue.py on the ATmega328P, for both
# compressions, at the levels an Arduino build (-Os) and a speed build use.
STACK_LEVELS = ("-Os", "-O2")


def run_simavr(elf, interrupts=False):
    """A stack program's output: simavr shows UART0 on standard error, and
    breaks a long line without the '.' that stands for its newline."""
    run = subprocess.run(["simavr", "-m", "atmega328p", "-f", "16000000", elf], capture_output=True, text=True,
                         timeout=120)
    text = re.sub(r"(?<!\.)\n", "", re.sub(r"\x1b\[[0-9;]*m", "", run.stderr))
    return text.replace(".", ".\n")


def stack_residue(args, oracle, failures):
    """The stack programs: after finish, verify and an update from a deeper
    frame no key state in the stack below the caller, for both compressions
    (and after an update alone for the assembly, which wipes the entry
    state it keeps); the build without the wipes, as control, leaves some.
    Returns {(level, compression): figures}."""
    with harness.scratch_dir() as cwd:
        return stack_residue_check.device_programs(
            failures, oracle, cwd, "ATmega328P", "atmega328p", "atmega328p", STACK_LEVELS,
            [("", "assembly", True), ("-portable", "portable C", False)], run_simavr, 1)


def isr_clobber(args, oracle, failures):
    """HMACs under a timer interrupt every 211 cycles whose handler spoils
    r0 inside the compression: every MAC right. Its control spoils r2,
    which the compression keeps a state byte in: then the MACs must be
    wrong, which shows the handler does strike inside the compression.
    Returns how often the handler spoilt r0 inside the compression."""
    strikes = 0
    rng = random.Random(211)
    cases = [(key, msg) for key, msg, _ in harness.RFC4231]
    cases += [(harness.typeable_key(rng, 32), bytes(rng.randrange(256) for _ in range(200))) for _ in range(2)]
    lines = [f"enum {{ CASES = {len(cases)} }};", "static const uint32_t CASE_STATES[CASES][2][8] = {"]
    for key, _ in cases:
        inner, outer = oracle.states(key)
        lines.append(f"    {{{{{', '.join(w + 'UL' for w in inner)}}}, {{{', '.join(w + 'UL' for w in outer)}}}}},")
    lines.append("};")
    for i, (_, msg) in enumerate(cases):
        lines.append(f"static const uint8_t MESSAGE_{i}[] = {{{c_bytes(msg)}}};")
    lines.append(f"static const uint8_t *const CASE_MESSAGES[CASES] = {{{', '.join(f'MESSAGE_{i}' for i in range(len(cases)))}}};")
    lines.append(f"static const uint16_t CASE_LENGTHS[CASES] = {{{', '.join(str(len(m)) for _, m in cases)}}};")
    expected = [oracle.hmac(key, msg) for key, msg in cases]
    with harness.scratch_dir() as cwd:
        with open(os.path.join(cwd, "cases.h"), "w") as f:
            f.write("\n".join(lines) + "\n")
        obj = os.path.join(cwd, "compress.o")
        subprocess.run(["avr-gcc"] + CFLAGS + ["-c", "-o", obj, SOURCES[1]], check=True)
        words = symbol_sizes(obj)["hmac_sha256_compress_avr"] // 2
        for register, control in (("r0", False), ("r2", True)):
            case = f"interrupts that spoil {register} inside the compression"
            elf = os.path.join(cwd, "isr.elf")
            if not build(failures, case, elf, [os.path.join(AVR, "isr_clobber.c"), os.path.join(AVR, "clobber_isr.S")]
                         + SOURCES, [f"-DCLOBBER={register}", f"-DCOMPRESS_WORDS={words}"], [cwd, AVR, DEVICE]):
                continue
            try:
                run = subprocess.run(["simavr", "-m", "atmega328p", "-f", "16000000", elf], capture_output=True,
                                     text=True, timeout=60)
                text = re.sub(r"\x1b\[[0-9;]*m", "", run.stdout + run.stderr)
            except subprocess.TimeoutExpired:
                # A spoilt round counter never ends the compression.
                text = ""
                failures.check(control, case, "the program did not end within 60 s")
            macs = re.findall(r"^mac ([0-9a-f]+)\.?$", text, re.M)
            clobbers = re.findall(r"^clobbers (\d+)\.?$", text, re.M)
            # Each compression is about 21,000 cycles: some hundred strikes.
            failures.check(control or clobbers and int(clobbers[0]) >= 100 * len(cases), case,
                           f"the handler spoilt {register} inside the compression only {clobbers} times")
            if control:
                failures.check(not text or all(m != e for m, e in zip(macs, expected)), case,
                               "the control's MACs are right: the handler does not strike where it should")
            else:
                failures.equal(macs, expected, case, "MACs")
                strikes = int(clobbers[0]) if clobbers else 0
    return strikes


# Builds broken on purpose, each a change to one source: self_test must
# return 0 from every one.
BROKEN = [
    ("K[0] changed", "hmac_sha256.c", "0x428a2f98UL", "0x428a2f99UL"),
    ("K[0] changed", "hmac_sha256_avr.S", "0x428a2f98", "0x428a2f99"),
    ("a wrong bit in the C's big sigma 0", "hmac_sha256.c", "    return rotr2 ^ rotr13_rotr22;",
     "    return rotr2 ^ rotr13_rotr22 ^ 1;"),
    ("a wrong register in the assembly's big sigma 1", "hmac_sha256_avr.S", "    eor E1, T3\n", "    eor E1, T2\n"),
]


def broken_self_test(args, failures):
    """hmac_sha256_self_test returns 0 on a build whose K or compression is
    broken, for the compression that the broken source holds."""
    with harness.scratch_dir() as cwd:
        harness.run_tool(args, b"a\nJefe\n", cwd)
        with open(os.path.join(cwd, "case.h"), "w") as f:
            f.write(case_header(b"Jefe", b"what do ya want for nothing?"))
        for what, name, old, new in BROKEN:
            variant, flags = VARIANTS[0] if name.endswith(".S") else VARIANTS[1]
            case = f"self-test, {variant} with {what}"
            library = []
            for source in SOURCES:
                with open(source) as f:
                    text = f.read()
                if os.path.basename(source) == name:
                    failures.equal(text.count(old), 1, case, f"places of {old!r} in {name}")
                    text = text.replace(old, new)
                library.append(os.path.join(cwd, "broken-" + os.path.basename(source)))
                with open(library[-1], "w") as f:
                    f.write(text)
            result = simulate(cwd, failures, case, flags, library)
            failures.equal(result.get("self-test"), "0", case, "self_test on a broken build")


def avrtiny_stops(failures):
    """On the reduced core the build stops with the header's one #error."""
    with harness.scratch_dir() as cwd:
        built = subprocess.run(["avr-gcc", "-mmcu=attiny10", "-Os", "-c", "-o", os.path.join(cwd, "tiny.o"),
                                SOURCES[0]], capture_output=True, text=True)
        errors = [line for line in built.stderr.splitlines() if ": error:" in line]
        failures.check(built.returncode != 0 and len(errors) == 1 and "#error" in errors[0]
                       and "does not fit the reduced avrtiny core" in errors[0], "avrtiny",
                       f"the build for the ATtiny10 does not stop with the one #error line:\n{built.stderr}")


# The ATtiny85 is simulated at 10 MHz, so that a cycle is a whole number of
# the trace's 10 ns steps.
TINY_HZ = 10_000_000
START, STOP = 1, 2


def read_trace(path):
    """(text, cycles) from tiny85.c's trace of GPIOR0: the bytes written, and
    the cycles of each START..STOP bracket less those of the first, empty
    one."""
    with open(path) as f:
        vcd = f.read()
    number, unit = re.search(r"\$timescale\s+(\d+)\s*([munp]?s)\s+\$end", vcd).groups()
    step = int(number) * {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9, "ps": 1e-12}[unit]
    events = [(round(int(t) * step * TINY_HZ), int(v, 2))
              for t, v in re.findall(r"^#(\d+)\s*\nb([01]+) !", vcd, re.M)]
    text = bytes(v for _, v in events if v not in (START, STOP)).decode(errors="replace")
    starts = [t for t, v in events if v == START]
    stops = [t for t, v in events if v == STOP]
    spans = [b - a for a, b in zip(starts, stops)]
    return text, [span - spans[0] for span in spans[1:]] if spans else []


def tiny85(args, oracle, failures, cases):
    """The device cases on the ATtiny85 (the assembly: the portable C, 8.8 KB,
    does not fit its 8 KiB), with the cycles of one update and one HMAC;
    returns the figures of the last case."""
    found = {}
    for name, key, _, msg, mac in cases:
        case = f"ATtiny85, {name}, {len(msg)}-byte message"
        expected = mac or oracle.hmac(key, msg)
        with harness.scratch_dir() as cwd:
            _, status = harness.run_tool(args, harness.session_input(key, True), cwd)
            if not failures.equal(status, 0, case, "tool exit status"):
                continue
            with open(os.path.join(cwd, "tiny_case.h"), "w") as f:
                f.write(f"static const uint8_t MESSAGE[] PROGMEM = {{{c_bytes(msg + bytes(1))}}};\n"
                        f"enum {{ MESSAGE_LEN = {len(msg)} }};\n")
            elf = os.path.join(cwd, "tiny85.elf")
            if not build(failures, case, elf, [os.path.join(AVR, "tiny85.c"), os.path.join(AVR, "tiny85_trace.S")]
                         + SOURCES, [], [cwd, AVR, DEVICE], "attiny85"):
                continue
            try:
                subprocess.run(["simavr", "-m", "attiny85", "-f", str(TINY_HZ), elf], cwd=cwd, capture_output=True,
                               timeout=60)
            except subprocess.TimeoutExpired:
                failures.check(False, case, "the program did not end within 60 s")
                continue
            trace = os.path.join(cwd, "out.vcd")
            if not failures.check(os.path.exists(trace), case, "simavr wrote no trace"):
                continue
            text, cycles = read_trace(trace)
            lines = dict(re.findall(r"^([a-z-]+) ([0-9a-f ]+)$", text, re.M))
            failures.equal(lines.get("mac"), expected, case, "MAC from the tables in flash")
            failures.equal(lines.get("verify"), "1 0", case, "verify on the MAC and on a changed one")
            failures.equal(lines.get("self-test"), "1", case, "hmac_sha256_self_test")
            if failures.check(len(cycles) == 2 and "stack-verify" in lines, case, f"figures missing: {text!r}"):
                found = {"update": cycles[0], "hmac": cycles[1], "stack-verify": int(lines["stack-verify"])}
    return found


# The three calls of the complete example of doc/device.md as empty functions: the same
# program linked with them instead of the library shows what the library
# adds to it.
LIBRARY_STUBS = """#include "hmac_sha256.h"
void hmac_sha256_start_P(struct hmac_sha256 *ctx, const uint32_t *inner, const uint32_t *outer)
{
    (void)ctx, (void)inner, (void)outer;
}
void hmac_sha256_update(struct hmac_sha256 *ctx, const void *data, size_t length) { (void)ctx, (void)data, (void)length; }
int hmac_sha256_verify(struct hmac_sha256 *ctx, const uint8_t mac[32]) { return (void)ctx, (void)mac, 0; }
"""
# As an Arduino build links: every function and object in a section of its
# own, and those nothing reaches dropped.
GC_SECTIONS = ["-ffunction-sections", "-fdata-sections", "-Wl,--gc-sections"]


def minimal_verify(args, failures, example, mcu):
    """Flash and static RAM of a program that is doc/device.md's complete
    example and a main that calls it, linked with --gc-sections, and the
    flash the library takes in it (against the same program with the
    library's calls empty)."""
    with harness.scratch_dir() as cwd:
        harness.run_tool(args, b"a\nJefe\n", cwd)
        source, stubs = os.path.join(cwd, "minimal.c"), os.path.join(cwd, "stubs.c")
        with open(source, "w") as f:
            f.write(example + "\nint main(void)\n{\n    static uint8_t message[1], mac[32];\n"
                    "    return message_is_authentic(message, sizeof message, mac);\n}\n")
        with open(stubs, "w") as f:
            f.write(LIBRARY_STUBS)
        sizes = []
        for library in (SOURCES, [stubs]):
            elf = os.path.join(cwd, "minimal.elf")
            if not build(failures, f"minimal verify program, {mcu}", elf, [source] + library, GC_SECTIONS,
                         [cwd, DEVICE], mcu):
                return 0, 0, 0
            text, data, bss = (int(v) for v in subprocess.run(["avr-size", elf], capture_output=True, text=True,
                                                              check=True).stdout.splitlines()[1].split()[:3])
            sizes.append((text + data, data + bss))
        return sizes[0][0], sizes[0][1], sizes[0][0] - sizes[1][0]


def symbol_sizes(obj):
    out = subprocess.run(["avr-nm", "-S", obj], capture_output=True, text=True, check=True).stdout
    return {f[3]: int(f[1], 16) for f in (line.split() for line in out.splitlines()) if len(f) == 4}


def flash_sizes(flags):
    """Flash of the compression with K, of the whole module, of the
    self-test with its tables, and of those tables, at -Os."""
    with harness.scratch_dir() as cwd:
        sizes, total, objects = {}, 0, []
        for source in SOURCES:
            obj = os.path.join(cwd, os.path.basename(source) + ".o")
            subprocess.run(["avr-gcc"] + CFLAGS + flags + ["-c", "-o", obj, source], check=True)
            sizes.update(symbol_sizes(obj))
            out = subprocess.run(["avr-size", obj], capture_output=True, text=True, check=True).stdout
            objects.append(sum(int(v) for v in out.splitlines()[1].split()[:2]))
            total += objects[-1]
    # The assembly is the whole of its object (its entries and K); the C
    # compression is sha256_compress, which the assembly build keeps only
    # as the call that records the stack depth.
    assembly = objects[1]
    compression = assembly or sizes.get("sha256_compress", 0) + sizes.get("K", 0)
    tables = sum(n for name, n in sizes.items() if name.startswith("SELF_TEST_"))
    return compression, total, tables + sizes.get("hmac_sha256_self_test", 0), tables


# Each place that shows how to include the header, and its spelling of the
# two includes (the man page's roff escapes its hyphen).
INCLUDE_PLACES = [
    (README, '#include "hmac_sha256_keydata.h"\n#include "HMAC-SHA2_keyData.h"\n'),
    (os.path.join(DOC, "header.md"), '#include "hmac_sha256_keydata.h"\n#include "HMAC-SHA2_keyData.h"\n'),
    (DEVICE_PAGE, '#include "hmac_sha256_keydata.h"\n#include "HMAC-SHA2_keyData.h"\n'),
    (os.path.join(HERE, "..", "doc", "hmac-prehash.1.in"),
     '#include "hmac_sha256_keydata.h"\n#include "HMAC\\-SHA2_keyData.h"\n'),
    (os.path.join(HERE, "..", "device", "examples", "VerifyMac", "VerifyMac.ino"),
     '#include <hmac_sha256_keydata.h>\n#include "HMAC-SHA2_keyData.h"\n'),
]


def keydata_includes(failures):
    """The README, the doc pages, the man page and VerifyMac include the header after the
    library's hmac_sha256_keydata.h, and define prog_uint32_t nowhere
    themselves for the device (the host's one-line form aside)."""
    for path, includes in INCLUDE_PLACES:
        with open(path) as f:
            text = f.read()
        name = os.path.basename(path)
        failures.check(includes in text, name, "does not include the header after hmac_sha256_keydata.h")
        own = [line for line in re.findall(r"^#define prog_uint32_t .*$", text, re.M)
               if line != "#define prog_uint32_t uint32_t"]
        failures.equal(own, [], name, "definitions of prog_uint32_t of its own")


def main():
    args = harness.arguments()
    harness.require_legs(("avr",))
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()

    with open(DEVICE_PAGE) as f:
        page = f.read()
    keydata_includes(failures)

    # The device page's complete example must build as shown.
    example = re.search(r"```c\n((?:(?!```).)*message_is_authentic(?:(?!```).)*)```", page, re.S)
    if failures.check(example is not None, "doc/device.md", "doc/device.md has no complete AVR example"):
        with harness.scratch_dir() as cwd:
            harness.run_tool(args, b"a\nJefe\n", cwd)
            source = os.path.join(cwd, "example.c")
            with open(source, "w") as f:
                f.write(example.group(1))
            built = subprocess.run(["avr-gcc"] + CFLAGS + ["-I", cwd, "-I", DEVICE, "-c", "-o",
                                   os.path.join(cwd, "example.o"), source], capture_output=True, text=True)
            failures.check(built.returncode == 0, "doc/device.md", f"the AVR example does not build:\n{built.stderr}")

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

    compare_compressions(failures)
    if example:
        far_flash(args, oracle, failures, example.group(1))
        rampz_control(args, oracle, failures, example.group(1))
    start_p_given_pointers(failures)
    depths = stack_residue(args, oracle, failures)
    measured = {"isr-strikes": isr_clobber(args, oracle, failures)}
    broken_self_test(args, failures)
    avrtiny_stops(failures)
    results = {}
    for name, key, hex_entry, msg, mac in cases:
        case = f"{name} entered as {'hex' if hex_entry else 'text'}, {len(msg)}-byte message"
        expected = mac or oracle.hmac(key, msg)
        with harness.scratch_dir() as cwd:
            out, status = harness.run_tool(args, harness.session_input(key, hex_entry), cwd)
            if not failures.equal(status, 0, case, "tool exit status"):
                continue
            with open(os.path.join(cwd, "case.h"), "w") as f:
                f.write(case_header(key, msg))
            for variant, flags in VARIANTS + [(CXX, [])]:
                where = f"{case}, {variant}"
                library = library_as_cxx(cwd, failures, where) if variant == CXX else SOURCES
                result = simulate(cwd, failures, where, flags, library) if library else {}
                failures.equal(result.get("mac"), expected, where, "MAC from the tables in flash")
                failures.equal(result.get("raw-key-mac"), expected, where, "MAC from the raw key")
                failures.equal(result.get("verify"), "1 0", where, "verify on the MAC and on a changed one")
                failures.equal(result.get("self-test"), "1", where, "hmac_sha256_self_test")
                check_constant_time(failures, where, result)
                results[variant] = result

    # The figures, named by variant ("asm", "c") and, beyond the
    # ATmega328P, by part.
    short = {"assembly": "asm", "portable C": "c"}
    for variant, flags in VARIANTS:
        last, v = results.get(variant, {}), short[variant]
        if not failures.check(all(k in last for k in FIGURES + ("cycles-self-test", "context-bytes")), variant,
                              f"figures missing: {last}"):
            continue
        for key in FIGURES + ("cycles-self-test",):
            measured[f"{v}-{key}"] = int(last[key])
        measured["context-bytes"] = int(last["context-bytes"])
        (measured[f"{v}-flash-compression"], measured[f"{v}-flash-module"], measured[f"{v}-flash-self-test"],
         measured["self-test-tables"]) = flash_sizes(flags)
    for (opt, variant), row in depths.items():
        for what, value in row.items():
            if value is not None:
                measured[f"{short[variant]}-{opt[1:].lower()}-below-{what.replace(' ', '-')}"] = value

    # The same program on the ATmega2560 (3-byte return addresses, so calls
    # cost a cycle more), and the ATtiny85's cases and figures.
    with harness.scratch_dir() as cwd:
        harness.run_tool(args, b"a\nJefe\n", cwd)
        with open(os.path.join(cwd, "case.h"), "w") as f:
            f.write(case_header(b"Jefe", b"what do ya want for nothing?"))
        for variant, flags in VARIANTS:
            where = f"ATmega2560, {variant}"
            result = simulate(cwd, failures, where, flags, mcu="atmega2560")
            failures.equal(result.get("mac"), harness.RFC4231[1][2], where, "MAC from the tables in flash")
            failures.equal(result.get("self-test"), "1", where, "hmac_sha256_self_test")
            if failures.check(all(k in result for k in FIGURES), where, f"figures missing: {result}"):
                for key in ("cycles-compression", "cycles-tables", "stack-verify"):
                    measured[f"atmega2560-{short[variant]}-{key}"] = int(result[key])
        # With the masking, the longest stretch with interrupts off is one
        # compression, which a 64-byte update at an empty buffer holds.
        for variant, flags in VARIANTS:
            where = f"ATmega328P with HMAC_SHA256_MASK_INTERRUPTS, {variant}"
            result = simulate(cwd, failures, where, flags + ["-DHMAC_SHA256_MASK_INTERRUPTS"])
            failures.equal(result.get("mac"), harness.RFC4231[1][2], where, "MAC from the tables in flash")
            failures.equal(result.get("verify"), "1 0", where, "verify on the MAC and on a changed one")
            if failures.check("cycles-compression" in result, where, f"figures missing: {result}"):
                measured[f"masked-{short[variant]}-cycles-compression"] = int(result["cycles-compression"])
    tiny = tiny85(args, oracle, failures, cases)
    if failures.check(bool(tiny), "ATtiny85", "no figures"):
        measured.update({f"attiny85-{key}": value for key, value in tiny.items()})
    if example:
        for mcu in ("attiny85", "atmega328p"):
            (measured[f"{mcu}-minimal-flash"], measured[f"{mcu}-minimal-ram"],
             measured[f"{mcu}-minimal-library"]) = minimal_verify(args, failures, example.group(1), mcu)
    stack_residue_check.print_figures("ATmega328P", {("ATmega328P", opt, name): row
                                                     for (opt, name), row in depths.items()})
    measured["avr-gcc"] = subprocess.run(["avr-gcc", "-dumpversion"], capture_output=True, text=True,
                                         check=True).stdout.strip()
    figures.record(args.figures, "avr", measured, failures)
    failures.finish()


if __name__ == "__main__":
    main()
