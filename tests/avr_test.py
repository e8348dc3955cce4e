"""The header in its real consumer: for each case a header from a real run of
the tool is built with device/ into the AVR application (ATmega328P) and run
under simavr at 16 MHz, once with the assembly compression and once with
the portable C; the MAC it prints over UART0 must equal OpenSSL's HMAC(),
from the tables in flash and from the raw key, and verify must accept it
and reject a changed one. One HMAC costs the same cycles under three key
states and messages, and verify (and verify_truncated for 4- and 16-byte
tags) the same for a right and three wrong MACs; verify leaves no run of
the MAC on the stack (a finish that does not wipe, as control, must be
caught). The assembly must equal the C compression on 10,000 random states
and blocks. Records the cycle, flash and stack figures of both
(tests/figures.py). Also checks that the README, doc/header.md,
doc/device.md, the man page and VerifyMac include the header after the
library's hmac_sha256_keydata.h.

Also: each case once more with the library's C compiled as C++; the
self-test right, and wrong on builds broken on purpose; the stack below
the caller free of key state after finish, verify and an update from a
deeper frame, at -Os and -O2, with the wipe within 32 bytes of what the
library used (tests/stack_residue.py's programs); HMACs under an interrupt
handler that spoils r0; the ATmega2560 and ATmega1284P with the tables,
and then K, pushed above 64 KiB by the program's own flash data, through
every entry doc/device.md shows, RAMPZ kept (the assembly without its
restore as control), and start_P given pointers stopping the build there;
the avrtiny #error; the ATtiny85's cases and figures, the ATmega2560's
figures, and the minimal verifying program's flash linked with
--gc-sections.

The programs are tests/avr/CMakeLists.txt's, one build folder for each part
and set of the library's macros, configured with cmake/toolchains/avr.cmake
over the cases and controls this driver writes; the folders build, and then
the programs run, side by side, and the checks read the results in a fixed
order.

Exits 77 (skipped) when the AVR toolchain is missing, except under CI=true."""

import concurrent.futures
import json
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
DOC = os.path.join(HERE, "..", "doc")
README = os.path.join(HERE, "..", "README.md")
DEVICE_PAGE = os.path.join(DOC, "device.md")
TOOLCHAIN = os.path.join(harness.TOOLCHAINS, "avr.cmake")
SOURCES = [os.path.join(DEVICE, "hmac_sha256.c"), os.path.join(DEVICE, "hmac_sha256_avr.S")]
# Build folders configured or built at once, each build's compilers, and
# simulations at once.
FOLDER_WORKERS = 4
BUILD_JOBS = max(2, (os.cpu_count() or 2) // FOLDER_WORKERS)
RUN_WORKERS = min(8, os.cpu_count() or 2)
CLOCK_HZ = 16_000_000
JEFE = (b"Jefe", b"what do ya want for nothing?")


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


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# A build folder: the part, the library's macros (AVR_DEFINITIONS) and
# whether it links as an Arduino build does, every function and object in
# a section of its own and those nothing reaches dropped (GC_SECTIONS).
PORTABLE, MASKED = "HMAC_SHA256_PORTABLE", "HMAC_SHA256_MASK_INTERRUPTS"
ATMEGA328P = ("atmega328p", (), False)
ATTINY85 = ("attiny85", (), False)
AVRTINY = ("attiny10", (), False)
# The two compressions: the macros of each.
VARIANTS = [("assembly", ()), ("portable C", (PORTABLE,))]
FIGURES = ("cycles-compression", "cycles-tables", "cycles-raw-key", "stack-peak", "stack-compression",
           "stack-verify")


def folder_of(cwd, build):
    mcu, definitions, gc_sections = build
    name = "-".join([mcu] + [d[len("HMAC_SHA256_"):].lower().replace("_", "-") for d in definitions]
                    + (["gc-sections"] if gc_sections else []))
    return os.path.join(cwd, "build", name)


def elf_of(cwd, build, program):
    return os.path.join(folder_of(cwd, build), program + ".elf")


def configure(cwd, build):
    mcu, definitions, gc_sections = build
    return subprocess.run(["cmake", "-S", AVR, "-B", folder_of(cwd, build), "--toolchain", TOOLCHAIN,
                           f"-DAVR_MCU={mcu}", f"-DCASE_DIR={os.path.join(cwd, 'cases')}",
                           f"-DCONTROL_DIR={os.path.join(cwd, 'controls')}",
                           f"-DAVR_DEFINITIONS={';'.join(definitions)}",
                           f"-DGC_SECTIONS={'ON' if gc_sections else 'OFF'}"],
                          capture_output=True, text=True, timeout=600)


def cmake_build(cwd, build, targets, jobs=BUILD_JOBS):
    return subprocess.run(["cmake", "--build", folder_of(cwd, build), "-j", str(jobs), "--target"] + list(targets),
                          capture_output=True, text=True, timeout=1800)


def output(proc):
    return proc.stdout[-6000:] + proc.stderr[-6000:]


def build_folders(cwd, steps, after):
    """Configures each folder and builds its steps (steps[build], each a
    list of targets) in order, folders side by side; after(build, targets)
    follows each step. A step of one target builds with one compiler, so
    that one that must stop shows one error. Returns ({build: the configure
    or build that failed, or None}, {(build, target): the build of a step of
    one target})."""
    def one(build):
        proc = configure(cwd, build)
        if proc.returncode != 0:
            return proc, {}
        failed, singles = None, {}
        for targets in steps[build]:
            made = cmake_build(cwd, build, targets, 1 if len(targets) == 1 else BUILD_JOBS)
            if len(targets) == 1:
                singles[build, targets[0]] = made
            elif made.returncode != 0:
                failed = made
            after(build, targets)
        return failed, singles

    with concurrent.futures.ThreadPoolExecutor(max_workers=FOLDER_WORKERS) as pool:
        done = list(pool.map(one, steps))
    failed = {build: proc for build, (proc, _) in zip(steps, done)}
    singles = {key: proc for _, found in done for key, proc in found.items()}
    return failed, singles


def simulate(elf, mcu, hz, timeout, cwd):
    """What simavr shows of a run (standard output, then standard error, where
    it echoes UART lines in colour), or None if the run does not end within
    timeout seconds."""
    try:
        run = subprocess.run(["simavr", "-m", mcu, "-f", str(hz), elf], capture_output=True, text=True,
                             timeout=timeout, cwd=cwd)
    except subprocess.TimeoutExpired:
        return None
    return re.sub(r"\x1b\[[0-9;]*m", "", run.stdout + run.stderr)


def uart_lines(text):
    # simavr shows the newline of a UART line as '.'.
    return dict(re.findall(r"^([a-z0-9-]+) ([0-9a-f ]+?)\.?$", text or "", re.M))


def built(failures, case, elf):
    return failures.check(os.path.exists(elf), case, f"{os.path.basename(elf)} was not built: see the build's failure")


def symbol_sizes(path):
    out = subprocess.run(["avr-nm", "-S", path], capture_output=True, text=True, check=True).stdout
    return {f[3]: int(f[1], 16) for f in (line.split() for line in out.splitlines()) if len(f) == 4}


def library_file(cwd, build):
    with open(os.path.join(folder_of(cwd, build), "avr-build.json")) as f:
        return json.load(f)["library"]


# The library's C compiled as C++, as a sketch's build may, and linked with
# the assembly and the C of the rest.
CXX = "assembly, the C compiled as C++"


def check_constant_time(failures, case, result):
    for key in ("ct-hmac-32", "ct-hmac-100", "ct-verify", "ct-verify-4", "ct-verify-16"):
        cycles = result.get(key, "").split()
        failures.check(len(cycles) >= 3 and len(set(cycles)) == 1, case,
                       f"{key}: the cycles differ with the secrets: {cycles}")
    failures.equal(result.get("verify-leaves"), "0", case, "4-byte runs of the MAC verify leaves on the stack")
    # The control: a finish into a local that is not wiped leaves the MAC.
    failures.check(int(result.get("leaky-finish-leaves", "0")) > 0, case,
                   "the stack scan did not find the MAC a finish left unwiped: it cannot see")


def check_compressions(failures, result):
    failures.equal(result.get("compared"), "10000", "assembly against C", "random cases compared")
    failures.equal(result.get("mismatches"), "0", "assembly against C",
                   "cases where the assembly and the C compression differ")


# The parts with more than 64 KiB of flash, where lpm and 16-bit pointers
# reach only the first 64 KiB.
BIG_PARTS = ("atmega2560", "atmega1284p")
LPM_LIMIT = 0x10000
TABLE_BYTES = 32
# Where the program's own flash data puts the tables: (name, the program's
# suffix in tests/avr/CMakeLists.txt, whether it has such data, the key
# tables above 64 KiB, the library's own tables above 64 KiB).
LAYOUTS = [
    ("no data of the program's own", "", False, False, False),
    ("81 KB of the program's PROGMEM data first", "-data", True, True, False),
    ("66 KB in .progmem.gcc_fonts first", "-fonts", True, True, True),
]
LIBRARY_TABLES = ("K", "SELF_TEST_INNER")


def symbol_addresses(elf):
    out = subprocess.run(["avr-nm", elf], capture_output=True, text=True, check=True).stdout
    return {f[2]: int(f[0], 16) for f in (line.split() for line in out.splitlines()) if len(f) == 3}


def far_cases():
    rng = random.Random(2560)
    return [("RFC 4231 case 2",) + JEFE,
            ("random 32-byte key", harness.typeable_key(rng, 32), bytes(rng.randrange(256) for _ in range(100)))]


def far_programs():
    """On the big parts, through every entry doc/device.md shows (start,
    start_P and start_PF, verify, verify_truncated, the complete example,
    the self-test), with the program's own flash data pushing the key
    tables and then K above 64 KiB: (where, build, program, layout, the
    case's index in far_cases)."""
    return [(f"{name}, {mcu}, {variant}, {layout[0]}", (mcu, definitions, False), f"far-{i:02d}{layout[1]}", layout,
             i) for i, (name, _, _) in enumerate(far_cases()) for mcu in BIG_PARTS
            for variant, definitions in VARIANTS for layout in LAYOUTS]


def check_far(failures, oracle, cwd, runs, cases):
    """Every MAC OpenSSL's; the addresses show each layout is the one the
    row names."""
    for where, build, program, (_, _, data, tables_far, library_far), i in far_programs():
        elf = elf_of(cwd, build, program)
        if not built(failures, where, elf):
            continue
        _, key, msg = cases[i]
        expected = oracle.hmac(key, msg)
        at = symbol_addresses(elf)
        for table, far, size in ([(t, tables_far, TABLE_BYTES) for t in ("ful_innerkey", "ful_outerkey")]
                                 + [(t, library_far, TABLE_BYTES) for t in LIBRARY_TABLES]):
            address = at.get(table, 0)
            failures.check(address >= LPM_LIMIT if far else address + size <= LPM_LIMIT, where,
                           f"{table} at {address:#x}: not where this layout puts it")
        result = uart_lines(runs[elf])
        for entry in ("ram", "p", "pf"):
            failures.equal(result.get(f"mac-{entry}"), expected, where, f"MAC through start_{entry}")
        failures.equal(result.get("verify"), "1 0 1", where,
                       "verify on the MAC, on a changed one and on the RAM states' MAC")
        failures.equal(result.get("truncated"), "1 0", where, "verify_truncated on 16-byte tags")
        failures.equal(result.get("example"), "1 0", where, "doc/device.md's message_is_authentic")
        failures.equal(result.get("self-test"), "1", where, "hmac_sha256_self_test")
        failures.equal(result.get("rampz-kept"), "1", where, "RAMPZ as the program left it")
        failures.equal(result.get("far-data"), "6" if data else "0", where, "the far data's bytes")


# The assembly without its restore of RAMPZ: the far-flash program must
# see RAMPZ changed.
RAMPZ_RESTORE = "    pop T0\n    out _SFR_IO_ADDR(RAMPZ), T0\n"
RAMPZ_CONTROL = "RAMPZ, control: the assembly without its restore"
RAMPZ_PROGRAM = ((BIG_PARTS[0], (), False), "far-control-no-rampz-restore")


# start_P given something other than a table (tests/avr/start_p_pointers.c),
# in C and C++: on a big part the build stops with the message; for the
# ATmega328P it builds.
POINTER_BUILDS = [(mcu, language, target) for language, target in (("C", "start-p-pointers-c"),
                                                                   ("C++", "start-p-pointers-cxx"))
                  for mcu in BIG_PARTS + ("atmega328p",)]


def check_start_p_given_pointers(failures, singles):
    for mcu, language, target in POINTER_BUILDS:
        case = f"start_P given pointers, {mcu}, {language}"
        built_one = singles.get(((mcu, (), False), target))
        if not failures.check(built_one is not None, case, "not built: the folder did not configure"):
            continue
        if mcu in BIG_PARTS:
            failures.check(built_one.returncode != 0 and "use hmac_sha256_start_PF" in output(built_one), case,
                           f"the build does not stop with the message:\n{output(built_one)}")
        else:
            failures.check(built_one.returncode == 0, case, f"the build fails:\n{output(built_one)}")


# The stack programs of tests/stack_residue.py on the ATmega328P, for both
# compressions, at the levels an Arduino build (-Os) and a speed build use.
STACK_LEVELS = ("-Os", "-O2")


def run_simavr(elf, interrupts=False):
    """A stack program's output: simavr shows UART0 on standard error, and
    breaks a long line without the '.' that stands for its newline."""
    run = subprocess.run(["simavr", "-m", "atmega328p", "-f", str(CLOCK_HZ), elf], capture_output=True, text=True,
                         timeout=120)
    text = re.sub(r"(?<!\.)\n", "", re.sub(r"\x1b\[[0-9;]*m", "", run.stderr))
    return text.replace(".", ".\n")


def stack_residue(oracle, failures):
    """The stack programs: after finish, verify and an update from a deeper
    frame no key state in the stack below the caller, for both compressions
    (and after an update alone for the assembly, which wipes the entry
    state it keeps); the build without the wipes, as control, leaves some.
    Returns {(level, compression): figures}."""
    with harness.scratch_dir() as cwd:
        return stack_residue_check.device_programs(
            failures, oracle, cwd, "ATmega328P", "atmega328p", "atmega328p", STACK_LEVELS,
            [("", "assembly", True), ("-portable", "portable C", False)], run_simavr, 1)


# HMACs under a timer interrupt every 211 cycles whose handler spoils a
# register inside the compression: r0, and the control r2, which the
# compression keeps a state byte in.
ISR_REGISTERS = (("r0", False), ("r2", True))


def isr_cases(oracle):
    """cases.h of the interrupt programs, and the MACs they must print."""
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
    return "\n".join(lines) + "\n", [oracle.hmac(key, msg) for key, msg in cases]


def check_isr_clobber(failures, cwd, runs, expected):
    """Every MAC right under the handler that spoils r0; the control's MACs
    must be wrong, which shows the handler does strike inside the
    compression. Returns how often the handler spoilt r0 inside the
    compression."""
    strikes = 0
    for register, control in ISR_REGISTERS:
        case = f"interrupts that spoil {register} inside the compression"
        elf = elf_of(cwd, ATMEGA328P, f"isr-{register}")
        if not built(failures, case, elf):
            continue
        text = runs[elf]
        if text is None:
            # A spoilt round counter never ends the compression.
            text = ""
            failures.check(control, case, "the program did not end within 60 s")
        macs = re.findall(r"^mac ([0-9a-f]+)\.?$", text, re.M)
        clobbers = re.findall(r"^clobbers (\d+)\.?$", text, re.M)
        # Each compression is about 21,000 cycles: some hundred strikes.
        failures.check(control or clobbers and int(clobbers[0]) >= 100 * len(expected), case,
                       f"the handler spoilt {register} inside the compression only {clobbers} times")
        if control:
            failures.check(not text or all(m != e for m, e in zip(macs, expected)), case,
                           "the control's MACs are right: the handler does not strike where it should")
        else:
            failures.equal(macs, expected, case, "MACs")
            strikes = int(clobbers[0]) if clobbers else 0
    return strikes


# Builds broken on purpose, each a change to one source (a folder of
# controls named as the first field): self_test must return 0 from every
# one.
BROKEN = [
    ("k-c", "K[0] changed", "hmac_sha256.c", "0x428a2f98UL", "0x428a2f99UL"),
    ("k-assembly", "K[0] changed", "hmac_sha256_avr.S", "0x428a2f98", "0x428a2f99"),
    ("sigma0-c", "a wrong bit in the C's big sigma 0", "hmac_sha256.c", "    return rotr2 ^ rotr13_rotr22;",
     "    return rotr2 ^ rotr13_rotr22 ^ 1;"),
    ("sigma1-assembly", "a wrong register in the assembly's big sigma 1", "hmac_sha256_avr.S", "    eor E1, T3\n",
     "    eor E1, T2\n"),
]


def broken_builds():
    """(control, case, build) of each broken build, for the compression the
    broken source holds."""
    return [(control, f"self-test, {variant} with {what}", ("atmega328p", definitions, False))
            for control, what, name, _, _ in BROKEN
            for variant, definitions in [VARIANTS[0] if name.endswith(".S") else VARIANTS[1]]]


def write_controls(failures, folder):
    """The copies of device/src with a fault planted, one folder each."""
    texts = {}
    for source in SOURCES:
        with open(source) as f:
            texts[os.path.basename(source)] = f.read()
    changes = [(control, f"self-test, {what}", name, old, new) for control, what, name, old, new in BROKEN]
    changes.append(("no-rampz-restore", RAMPZ_CONTROL, "hmac_sha256_avr.S", RAMPZ_RESTORE, "    pop T0\n"))
    for control, case, name, old, new in changes:
        failures.equal(texts[name].count(old), 1, case, f"places of {old!r} in {name}")
        for source, text in texts.items():
            write(os.path.join(folder, control, source), text.replace(old, new) if source == name else text)


def avrtiny_check(failures, singles):
    """On the reduced core the library's build stops with the header's one
    #error."""
    built_one = singles.get((AVRTINY, "hmac-sha256-device"))
    if not failures.check(built_one is not None, "avrtiny", "not built: the folder did not configure"):
        return
    errors = [line for line in output(built_one).splitlines() if ": error:" in line]
    failures.check(built_one.returncode != 0 and len(errors) == 1 and "#error" in errors[0]
                   and "does not fit the reduced avrtiny core" in errors[0], "avrtiny",
                   f"the build for the ATtiny10 does not stop with the one #error line:\n{output(built_one)}")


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


def check_tiny85(failures, cwd, runs, tiny):
    """The device cases on the ATtiny85 (the assembly: the portable C, 8.8 KB,
    does not fit its 8 KiB), with the cycles of one update and one HMAC;
    returns the figures of the last case."""
    found = {}
    for i, case, expected in tiny:
        elf = elf_of(cwd, ATTINY85, f"tiny85-{i:02d}")
        if not built(failures, case, elf):
            continue
        if runs[elf] is None:
            failures.check(False, case, "the program did not end within 60 s")
            continue
        trace = os.path.join(cwd, "cases", "tiny85", f"{i:02d}", "out.vcd")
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


# The minimal verifying program (tests/avr/minimal_verify.c, doc/device.md's
# complete example and a main that calls it) as an Arduino build links it,
# with the library and with the library's calls empty.
MINIMAL_PARTS = ("attiny85", "atmega328p")


def minimal_verify(failures, cwd, mcu):
    """Flash and static RAM of the minimal verifying program, and the flash
    the library takes in it."""
    sizes = []
    for program in ("minimal-verify", "minimal-verify-stubs"):
        elf = elf_of(cwd, (mcu, (), True), program)
        if not built(failures, f"minimal verify program, {mcu}", elf):
            return 0, 0, 0
        text, data, bss = (int(v) for v in subprocess.run(["avr-size", elf], capture_output=True, text=True,
                                                          check=True).stdout.splitlines()[1].split()[:3])
        sizes.append((text + data, data + bss))
    return sizes[0][0], sizes[0][1], sizes[0][0] - sizes[1][0]


def flash_sizes(library):
    """Flash of the compression with K, of the whole module, of the
    self-test with its tables, and of those tables, at -Os, from the
    library's objects."""
    sizes = symbol_sizes(library)
    out = subprocess.run(["avr-size", library], capture_output=True, text=True, check=True).stdout
    objects = {f[5]: int(f[0]) + int(f[1]) for f in (line.split() for line in out.splitlines()[1:])}
    # The assembly is the whole of its object (its entries and K); the C
    # compression is sha256_compress, which the assembly build keeps only
    # as the call that records the stack depth.
    assembly = sum(n for name, n in objects.items() if name.startswith("hmac_sha256_avr."))
    compression = assembly or sizes.get("sha256_compress", 0) + sizes.get("K", 0)
    tables = sum(n for name, n in sizes.items() if name.startswith("SELF_TEST_"))
    return compression, sum(objects.values()), tables + sizes.get("hmac_sha256_self_test", 0), tables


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


def device_cases():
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
    return cases


def write_cases(args, oracle, failures, folder, example):
    """The case folders of tests/avr/CMakeLists.txt: returns the device
    cases as (index, case, expected MAC) that the tool ran for, the same for
    the ATtiny85, the far-flash cases and the interrupt programs' MACs."""
    one = os.path.join(folder, "one")
    os.makedirs(one)
    harness.run_tool(args, harness.session_input(JEFE[0], False), one)
    write(os.path.join(one, "case.h"), case_header(*JEFE, oracle.states(JEFE[0])))
    if example:
        write(os.path.join(folder, "example.c"), example)
    text, isr_macs = isr_cases(oracle)
    write(os.path.join(folder, "cases.h"), text)

    device, tiny = [], []
    for i, (name, key, hex_entry, msg, mac) in enumerate(device_cases()):
        case = f"{name} entered as {'hex' if hex_entry else 'text'}, {len(msg)}-byte message"
        expected = mac or oracle.hmac(key, msg)
        cwd = os.path.join(folder, "hmac", f"{i:02d}")
        os.makedirs(cwd)
        _, status = harness.run_tool(args, harness.session_input(key, hex_entry), cwd)
        if failures.equal(status, 0, case, "tool exit status"):
            write(os.path.join(cwd, "case.h"), case_header(key, msg))
            device.append((i, case, expected))
        case = f"ATtiny85, {name}, {len(msg)}-byte message"
        cwd = os.path.join(folder, "tiny85", f"{i:02d}")
        os.makedirs(cwd)
        _, status = harness.run_tool(args, harness.session_input(key, True), cwd)
        if failures.equal(status, 0, case, "tool exit status"):
            write(os.path.join(cwd, "tiny_case.h"),
                  f"static const uint8_t MESSAGE[] PROGMEM = {{{c_bytes(msg + bytes(1))}}};\n"
                  f"enum {{ MESSAGE_LEN = {len(msg)} }};\n")
            tiny.append((i, case, expected))

    far = far_cases()
    if example:
        for i, (_, key, msg) in enumerate(far):
            cwd = os.path.join(folder, "far", f"{i:02d}")
            os.makedirs(cwd)
            harness.run_tool(args, harness.session_input(key, True), cwd)
            write(os.path.join(cwd, "case.h"), case_header(key, msg, oracle.states(key)))
    return device, tiny, far, isr_macs


def run_of(cwd, build, target):
    """How a built target runs: (part, clock, timeout in seconds, folder), or
    None for a target that does not."""
    mcu, _, gc_sections = build
    if gc_sections or not target.endswith(".elf"):
        return None
    if mcu == "attiny85":
        return mcu, TINY_HZ, 60, os.path.join(cwd, "cases", "tiny85", target[len("tiny85-"):-len(".elf")])
    return mcu, CLOCK_HZ, 60 if target.startswith("isr-") else 300, None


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
    failures.check(example is not None, "doc/device.md", "doc/device.md has no complete AVR example")
    example = example.group(1) if example else None

    with harness.scratch_dir() as cwd:
        device, tiny, far, isr_macs = write_cases(args, oracle, failures, os.path.join(cwd, "cases"), example)
        write_controls(failures, os.path.join(cwd, "controls"))

        # Each folder's steps: its targets of one, built each by itself,
        # then its programs. The ATmega328P's comparison of the compressions
        # is the longest run: it builds first. Then the library, whose
        # compression's length bounds the interrupt handler.
        steps = {ATMEGA328P: [["compress.elf"], ["hmac-sha256-device"]] + ([["example"]] if example else [])}
        for mcu, _, target in POINTER_BUILDS:
            steps.setdefault((mcu, (), False), []).append([target])
        steps[AVRTINY] = [["hmac-sha256-device"]]
        programs = {}
        for variant, definitions in VARIANTS:
            programs[("atmega328p", definitions, False)] = [f"hmac-{i:02d}.elf" for i, _, _ in device]
            programs[("atmega328p", definitions + (MASKED,), False)] = ["hmac.elf"]
            programs[("atmega2560", definitions, False)] = ["hmac.elf"]
        programs[ATMEGA328P] += [f"hmac-cxx-{i:02d}.elf" for i, _, _ in device] + ["isr-r0.elf", "isr-r2.elf"]
        for control, _, build in broken_builds():
            programs[build].append(f"hmac-control-{control}.elf")
        programs[ATTINY85] = [f"tiny85-{i:02d}.elf" for i, _, _ in tiny]
        if example:
            for _, build, program, _, _ in far_programs():
                programs.setdefault(build, []).append(program + ".elf")
            programs[RAMPZ_PROGRAM[0]].append(RAMPZ_PROGRAM[1] + ".elf")
            for mcu in MINIMAL_PARTS:
                programs[(mcu, (), True)] = ["minimal-verify.elf", "minimal-verify-stubs.elf"]
        for build, targets in programs.items():
            steps.setdefault(build, []).append(targets)

        # The stack programs build and run meanwhile, with an oracle of their
        # own; the programs run as their folder has built them; nothing
        # checks until all are done.
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as background, \
                concurrent.futures.ThreadPoolExecutor(max_workers=RUN_WORKERS) as simulator:
            stack_job = background.submit(stack_residue, harness.Oracle(args.oracle), failures)
            running = {}

            def after(build, targets):
                if build == ATMEGA328P and targets == ["hmac-sha256-device"]:
                    library = library_file(cwd, build)
                    words = symbol_sizes(library).get("hmac_sha256_compress_avr", 0) // 2 if os.path.exists(
                        library) else 0
                    write(os.path.join(cwd, "cases", "compress_words.h"), f"#define COMPRESS_WORDS {words}\n")
                for target in targets:
                    elf, run = os.path.join(folder_of(cwd, build), target), run_of(cwd, build, target)
                    if run and os.path.exists(elf):
                        running[elf] = simulator.submit(simulate, elf, *run)

            failed, singles = build_folders(cwd, steps, after)
            runs = {elf: job.result() for elf, job in running.items()}
            depths = stack_job.result()

        library = singles.get((ATMEGA328P, "hmac-sha256-device"))
        failures.check(library is not None and library.returncode == 0, "the ATmega328P's library",
                       f"does not build:\n{output(library) if library else ''}")
        for build, proc in failed.items():
            failures.check(proc is None, os.path.basename(folder_of(cwd, build)), f"cmake fails:\n{output(proc)}"
                           if proc else "")
        if example:
            example_built = singles.get((ATMEGA328P, "example"))
            failures.check(example_built is not None and example_built.returncode == 0, "doc/device.md",
                           f"the AVR example does not build:\n{output(example_built) if example_built else ''}")

        elf = elf_of(cwd, ATMEGA328P, "compress")
        if built(failures, "assembly against C", elf):
            check_compressions(failures, uart_lines(runs[elf]))
        if example:
            check_far(failures, oracle, cwd, runs, far)
            elf = elf_of(cwd, *RAMPZ_PROGRAM)
            if built(failures, RAMPZ_CONTROL, elf):
                result = uart_lines(runs[elf])
                failures.equal(result.get("mac-p"), oracle.hmac(*JEFE), RAMPZ_CONTROL, "MAC through start_P")
                failures.equal(result.get("rampz-kept"), "0", RAMPZ_CONTROL, "RAMPZ as the program left it")
        check_start_p_given_pointers(failures, singles)
        measured = {"isr-strikes": check_isr_clobber(failures, cwd, runs, isr_macs)}
        for control, case, build in broken_builds():
            elf = elf_of(cwd, build, f"hmac-control-{control}")
            if built(failures, case, elf):
                failures.equal(uart_lines(runs[elf]).get("self-test"), "0", case, "self_test on a broken build")
        avrtiny_check(failures, singles)

        results = {}
        for i, case, expected in device:
            for variant, definitions in VARIANTS + [(CXX, ())]:
                where = f"{case}, {variant}"
                elf = elf_of(cwd, ("atmega328p", definitions, False), f"hmac-{'cxx-' if variant == CXX else ''}{i:02d}")
                result = uart_lines(runs[elf]) if built(failures, where, elf) else {}
                failures.equal(result.get("mac"), expected, where, "MAC from the tables in flash")
                failures.equal(result.get("raw-key-mac"), expected, where, "MAC from the raw key")
                failures.equal(result.get("verify"), "1 0", where, "verify on the MAC and on a changed one")
                failures.equal(result.get("self-test"), "1", where, "hmac_sha256_self_test")
                check_constant_time(failures, where, result)
                results[variant] = result

        # The figures, named by variant ("asm", "c") and, beyond the
        # ATmega328P, by part.
        short = {"assembly": "asm", "portable C": "c"}
        for variant, definitions in VARIANTS:
            last, v = results.get(variant, {}), short[variant]
            if not failures.check(all(k in last for k in FIGURES + ("cycles-self-test", "context-bytes")), variant,
                                  f"figures missing: {last}"):
                continue
            for key in FIGURES + ("cycles-self-test",):
                measured[f"{v}-{key}"] = int(last[key])
            measured["context-bytes"] = int(last["context-bytes"])
            (measured[f"{v}-flash-compression"], measured[f"{v}-flash-module"], measured[f"{v}-flash-self-test"],
             measured["self-test-tables"]) = flash_sizes(library_file(cwd, ("atmega328p", definitions, False)))
        for (opt, variant), row in depths.items():
            for what, value in row.items():
                if value is not None:
                    measured[f"{short[variant]}-{opt[1:].lower()}-below-{what.replace(' ', '-')}"] = value

        # The same program on the ATmega2560 (3-byte return addresses, so
        # calls cost a cycle more), and the ATtiny85's cases and figures.
        for variant, definitions in VARIANTS:
            where = f"ATmega2560, {variant}"
            elf = elf_of(cwd, ("atmega2560", definitions, False), "hmac")
            result = uart_lines(runs[elf]) if built(failures, where, elf) else {}
            failures.equal(result.get("mac"), harness.RFC4231[1][2], where, "MAC from the tables in flash")
            failures.equal(result.get("self-test"), "1", where, "hmac_sha256_self_test")
            if failures.check(all(k in result for k in FIGURES), where, f"figures missing: {result}"):
                for key in ("cycles-compression", "cycles-tables", "stack-verify"):
                    measured[f"atmega2560-{short[variant]}-{key}"] = int(result[key])
        # With the masking, the longest stretch with interrupts off is one
        # compression, which a 64-byte update at an empty buffer holds.
        for variant, definitions in VARIANTS:
            where = f"ATmega328P with HMAC_SHA256_MASK_INTERRUPTS, {variant}"
            elf = elf_of(cwd, ("atmega328p", definitions + (MASKED,), False), "hmac")
            result = uart_lines(runs[elf]) if built(failures, where, elf) else {}
            failures.equal(result.get("mac"), harness.RFC4231[1][2], where, "MAC from the tables in flash")
            failures.equal(result.get("verify"), "1 0", where, "verify on the MAC and on a changed one")
            if failures.check("cycles-compression" in result, where, f"figures missing: {result}"):
                measured[f"masked-{short[variant]}-cycles-compression"] = int(result["cycles-compression"])
        tiny_figures = check_tiny85(failures, cwd, runs, tiny)
        if failures.check(bool(tiny_figures), "ATtiny85", "no figures"):
            measured.update({f"attiny85-{key}": value for key, value in tiny_figures.items()})
        if example:
            for mcu in MINIMAL_PARTS:
                (measured[f"{mcu}-minimal-flash"], measured[f"{mcu}-minimal-ram"],
                 measured[f"{mcu}-minimal-library"]) = minimal_verify(failures, cwd, mcu)
        if library is not None:
            # The compiler's version, under the name the toolchain file gives it.
            with open(os.path.join(folder_of(cwd, ATMEGA328P), "avr-build.json")) as f:
                compiler = json.load(f)
            measured[os.path.basename(compiler["compiler"])] = compiler["compiler-version"]
    stack_residue_check.print_figures("ATmega328P", {("ATmega328P", opt, name): row
                                                     for (opt, name), row in depths.items()})
    figures.record(args.figures, "avr", measured, failures)
    failures.finish()


if __name__ == "__main__":
    main()
