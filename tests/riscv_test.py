"""device/src on RV32, the core of the ESP32-C3/C6, GD32VF103, CH32V and
RP2350 (Hazard3) parts: each row of BUILDS is a CMake build of
tests/riscv/CMakeLists.txt with cmake/toolchains/rv32.cmake (Debian's
riscv64-unknown-elf-gcc and picolibc), device/ added as a firmware adds
it: the RV32I assembly, its rotate form for Zbb and for Zbkb, the Zknh
form, and the portable C. Every program runs on QEMU's virt machine
(qemu-system-riscv32, with every extension the builds use) with
semihosting for standard input and output.

For every build, at -Os:
- tests/device/device_test.c passes tests/device_test.py's cases, whose
  random chunks hand the library whole blocks at every alignment; for the
  assembly, under tests/cortexm/profile_plugin.c, no instruction of the
  library makes a memory access at an address that is not a multiple of
  its size;
- the VerifyMac example, unchanged, built as a RISC-V Arduino core (the
  ESP32-C3's) builds it, the sketch as C++ and the library as C, with the
  stand-in core of tests/arduino-core, prints RFC 4231 case 2's MAC and
  "verify 1 0";
- for the assembly, tests/riscv/compress_rv32.c compares it with the C
  compression on 10,000 random states and blocks in one run; the same
  program over the assembly with one round constant changed, as control,
  must find mismatches; and for a rotate form, its word-loading entry
  handed unaligned messages, as control of the alignment check, must be
  seen making misaligned accesses;
- the profile of one HMAC is the same for three key states and two
  messages, and of verify for a right and three wrong MACs; a compare that
  stops at the first difference, as control, must give profiles that
  differ.

Cycle figures: QEMU counts no cycles, so the plugin records how often each
instruction ran, how often a branch went which way and how a 2-bit
predictor would have guessed, and tests/riscv_timing.py prices that by
Hazard3's and the SiFive E31's documented timings. The model must give
exactly the cycles the timings give for tests/riscv/timing_loop.S. Recorded
(tests/figures.py) for every build at -Os and -O2: instructions and cycles of one 64-byte
update (the difference of 3 and 1 blocks) and of one HMAC of 32 bytes
from the states (of 2 and 1), the calling loop left out; the compression
and K's bytes, the library's flash and the stack one compression takes.

The stack programs of tests/stack_residue.py (tests/cross, built with
CMake): for RV32IMAC (the RV32I assembly and the portable C) and RV32EC
(the C) at -O0, -Og, -Os, -O2 and -O3, and for the other assembly forms at
-Os and -O2: no key state below the caller after finish, verify, an update
from a deeper frame and, for the assembly, an update alone, with every
compression's working variables in the scan; the wipe within 32 bytes of
what the library used; on a 1 KiB task stack (-Os) nothing written below
it; each with its control.

The test is in parts, which ctest runs side by side (--part; without it,
the first): programs (the builds, VerifyMac, the comparisons, the model,
the profiles and the figures), device (the device tests, each one long
QEMU run) and stack (the stack programs); each part records its figures
as riscv.PART (the first as riscv; scripts/figures gives them all as
riscv's).

Exits 77 (skipped) when the toolchain or QEMU is missing, except under
CI=true."""

import concurrent.futures
import os
import re
import shlex
import subprocess
import sys

import figures as figures_file
import harness
import profiles
import riscv_timing
import stack_residue as stack_residue_check

HERE = os.path.dirname(os.path.abspath(__file__))
RISCV = os.path.join(HERE, "riscv")
DEVICE = os.path.join(HERE, "..", "device", "src")
ASSEMBLY_SOURCE = os.path.join(DEVICE, "hmac_sha256_rv32.S")
# name, -march of the code, definitions, whether it is the assembly.
BUILDS = [
    ("RV32I assembly", "rv32imac", "", True),
    ("Zbb assembly", "rv32imac_zbb", "", True),
    ("Zbkb assembly", "rv32imac_zbkb", "", True),
    ("Zknh assembly", "rv32imac_zknh", "", True),
    ("Zbkb+Zknh assembly", "rv32imac_zbkb_zknh", "", True),
    ("portable C", "rv32imac", "HMAC_SHA256_PORTABLE", False),
]
OPTIMISATIONS = ("-Os", "-O2")
# The virt machine's CPU with every extension a build uses; -bios none runs
# the program from 0x80000000.
QEMU = ("qemu-system-riscv32 -M virt -cpu rv32,zbkb=true,zknh=true -nographic -monitor none -serial none "
        "-bios none -semihosting-config enable=on,target=native").split()
# timing_loop.S's (instructions, cycles) for n iterations (see its comment).
TIMING_ITERATIONS = 10
TIMING_LOOP = {"hazard3": (13 * 10 + 5, 19 * 10 + 5), "e31": (13 * 10 + 5, 16 * 10 + 5 + 6 * 3)}
# One round constant the control's assembly has changed.
K_WORD, K_WRONG = "0x748f82ee", "0x748f82ef"


def slug(name, opt):
    return re.sub(r"[^a-z0-9]+", "-", f"{name}{opt}".lower()).strip("-")


def configure_and_build(cwd, build, opt, targets=()):
    """The build folder of one row at one optimisation level (the targets
    given, or all), or the error."""
    name, march, definitions, assembly = build
    folder = os.path.join(cwd, slug(name, opt))
    steps = [["cmake", "-S", RISCV, "-B", folder, f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(harness.TOOLCHAINS, 'rv32.cmake')}",
              f"-DRV32_MARCH={march}", f"-DRV32_DEFINITIONS={definitions}", f"-DRV32_OPTIMIZATION={opt}",
              f"-DCONTROL_DIR={cwd}", f"-DASSEMBLY_TESTS={'ON' if assembly else 'OFF'}"],
             ["cmake", "--build", folder, "-j2"] + (["--target"] + list(targets) if targets else [])]
    for step in steps:
        proc = subprocess.run(step, capture_output=True, text=True, timeout=600)
        if proc.returncode != 0:
            return None, f"{' '.join(step)} fails:\n{proc.stdout[-3000:]}{proc.stderr[-3000:]}"
    return folder, None


class Profiler:
    def __init__(self, cwd, plugin):
        self.cwd, self.plugin, self.runs = cwd, plugin, 0

    def command(self, out):
        return QEMU + ["-plugin", f"{self.plugin},out={out},full=on", "-kernel"]

    def run(self, elf, command):
        """(profile, standard output) of one run of bench.c's command."""
        self.runs += 1
        out = os.path.join(self.cwd, f"profile-{self.runs}.txt")
        proc = subprocess.run(self.command(out) + [elf], input=command + "\n", capture_output=True, text=True,
                              timeout=300)
        if proc.returncode != 0 or not os.path.exists(out):
            raise RuntimeError(f"{os.path.basename(elf)} {command}: status {proc.returncode}, {proc.stderr}")
        profile = riscv_timing.read_profile(out)
        os.remove(out)
        return profile, proc.stdout


def library_ranges(folder, elf):
    """The address ranges of the library's own functions in elf."""
    archive = os.path.join(folder, "hmac-prehash-device", "libhmac-prehash-device.a")
    out = subprocess.run(["riscv64-unknown-elf-nm", "--defined-only", archive], capture_output=True, text=True,
                         check=True).stdout
    names = {line.split()[2] for line in out.splitlines() if len(line.split()) == 3 and line.split()[1] in "tT"}
    found = riscv_timing.symbols(elf)
    return [found[n] for n in names if n in found]


def within_ranges(ranges):
    return lambda address: any(start <= address < end for start, end in ranges)


def check_model(failures, profiler, elf):
    """The model against the documented timings for timing_loop.S."""
    profile, _ = profiler.run(elf, "t__")
    listing = riscv_timing.disassemble(elf)
    start, end = riscv_timing.symbols(elf)["timing_loop"]
    for core in riscv_timing.CORES:
        failures.equal(riscv_timing.estimate(profile, listing, core, lambda a: start <= a < end), TIMING_LOOP[core],
                       f"timing model, {core}", f"(instructions, cycles) of timing_loop.S, {TIMING_ITERATIONS} "
                       "iterations")


def figures(profiler, folder, zknh):
    """Per core: instructions and cycles of one 64-byte update and of one
    HMAC of 32 bytes (no cycles for Zknh code, which neither core runs);
    the compression and K's bytes, the library's flash and the
    compression's stack."""
    elf = os.path.join(folder, "bench.elf")
    listing = riscv_timing.disassemble(elf)
    found = riscv_timing.symbols(elf)
    runs = {command: profiler.run(elf, command)[0] for command in ("u1_", "u3_", "h1_", "h2_")}
    _, stack = profiler.run(elf, "s__")
    whole, empty = (int(n) for n in stack.split()[1:3])
    update = riscv_timing.difference(runs["u3_"], runs["u1_"])
    hmac = riscv_timing.difference(runs["h2_"], runs["h1_"])
    start, end = found["main"]
    outside_main = lambda a: not start <= a < end
    result = {}
    for core in riscv_timing.CORES:
        if zknh:
            u_insns = riscv_timing.count(update, outside_main)
            h_insns = riscv_timing.count(hmac, outside_main)
            result[core] = (u_insns / 2, None, h_insns, None)
            continue
        u_insns, u_cycles = riscv_timing.estimate(update, listing, core, outside_main)
        h_insns, h_cycles = riscv_timing.estimate(hmac, listing, core, outside_main)
        result[core] = (u_insns / 2, u_cycles / 2, h_insns, h_cycles)
    if "hmac_sha256_compress_rv32" in found:
        start, end = found["hmac_sha256_compress_rv32"]
        compression = end - start
    else:
        compression = sum(end - start for name, (start, end) in found.items() if name in ("sha256_compress", "K"))
    out = subprocess.run(["riscv64-unknown-elf-size",
                          os.path.join(folder, "hmac-prehash-device", "libhmac-prehash-device.a")],
                         capture_output=True, text=True, check=True).stdout
    flash = sum(int(line.split()[0]) + int(line.split()[1]) for line in out.splitlines()[1:])
    return result, compression, flash, whole - empty


def run_program(elf, timeout=600, extra=()):
    return subprocess.run(QEMU + list(extra) + ["-kernel", elf], capture_output=True, text=True, timeout=timeout)


def compare_compressions(failures, profiler, name, folder, rotate):
    """The assembly against the C, with its control; for a rotate form the
    alignment check's control too."""
    for program, control in (("compress", False), ("compress-control", True)):
        run = run_program(os.path.join(folder, f"{program}.elf"))
        result = dict(line.split() for line in run.stdout.splitlines() if len(line.split()) == 2)
        case = f"{name} against the C{', control with a round constant changed' if control else ''}"
        failures.equal(result.get("compared"), "10000", case, f"random cases compared ({run.stderr[-500:]})")
        if control:
            failures.check(result.get("mismatches", "0") != "0", case,
                           "no mismatch with a wrong round constant: the comparison cannot see")
        else:
            failures.equal(result.get("mismatches"), "0", case, "cases where the assembly and the C differ")
    if rotate:
        case = f"{name}, control of the alignment check: the word-loading entry at unaligned messages"
        elf = os.path.join(folder, "compress-unaligned.elf")
        out = os.path.join(profiler.cwd, "unaligned-profile.txt")
        run = subprocess.run(profiler.command(out) + [elf], capture_output=True, text=True, timeout=600)
        if failures.check(run.returncode == 0 and os.path.exists(out), case, f"status {run.returncode}"):
            start, end = riscv_timing.symbols(elf)["hmac_sha256_compress_rv32"]
            seen = riscv_timing.misaligned(riscv_timing.read_profile(out), lambda a: start <= a < end)
            failures.check(seen, case, "no misaligned access seen: the alignment check cannot see")


def run_device_test(args, profiler, name, folder, assembly):
    """device_test.py's cases; for the assembly under the plugin, and no
    misaligned access in the library. Returns the failures as text."""
    elf = os.path.join(folder, "device_test.elf")
    out = os.path.join(profiler.cwd, f"device-{slug(name, '')}.txt")
    emulator = profiler.command(out) if assembly else QEMU + ["-kernel"]
    run = subprocess.run([sys.executable, os.path.join(HERE, "device_test.py"), "--oracle", args.oracle, "--program",
                          elf, "--emulator", shlex.join(emulator)], capture_output=True, text=True)
    problems = []
    if run.returncode != 0:
        problems.append(f"device_test.py under QEMU:\n{run.stdout}{run.stderr[-3000:]}")
    elif assembly:
        seen = riscv_timing.misaligned(riscv_timing.read_profile(out), within_ranges(library_ranges(folder, elf)))
        if seen:
            problems.append("misaligned accesses by the library at " +
                            ", ".join(f"{a:#x} ({n})" for a, n in sorted(seen.items())))
    return problems


def verify_mac_sketch(failures, name, folder):
    case = f"VerifyMac, {name}"
    run = run_program(os.path.join(folder, "VerifyMac.elf"), timeout=120)
    failures.equal(re.findall(r"^mac ([0-9a-f]+)$", run.stdout, re.M), [harness.RFC4231[1][2]], case, "MAC printed")
    failures.equal(re.findall(r"^verify (\d \d)$", run.stdout, re.M), ["1 0"], case, "verify printed")


# The stack programs (tests/stack_residue.py): the label, the toolchain
# target (stack_residue.TARGETS), a -march for the code alone (programs link as
# the toolchain says), the compressions and the levels; the task stack runs
# at -Os, the build for space an RTOS task's stack is sized for.
ALL_LEVELS = ("-O0", "-Og", "-Os", "-O2", "-O3")
STACK_CORES = [
    ("rv32imac", "rv32imac", "", [("", "RV32I assembly", True), ("-portable", "portable C", False)], ALL_LEVELS),
    ("rv32imac_zbb", "rv32imac", "rv32imac_zbb", [("", "Zbb assembly", True)], OPTIMISATIONS),
    ("rv32imac_zbkb", "rv32imac", "rv32imac_zbkb", [("", "Zbkb assembly", True)], OPTIMISATIONS),
    ("rv32imac_zknh", "rv32imac", "rv32imac_zknh", [("", "Zknh assembly", True)], OPTIMISATIONS),
    ("rv32imac_zbkb_zknh", "rv32imac", "rv32imac_zbkb_zknh", [("", "Zbkb+Zknh assembly", True)], OPTIMISATIONS),
    ("rv32ec", "rv32ec", "", [("", "C", False)], ALL_LEVELS),
]
TASK_STACK_LEVELS = ("-Os",)


def short_name(name):
    """A build's name in its figures' names: rv32i, zbb, zbkb, zknh,
    zbkb-zknh, or c."""
    return "c" if name.endswith("C") else name.split()[0].lower().replace("+", "-")


def stack_programs(oracle, failures, cwd):
    """The stack programs of each row at each of its levels. Returns
    {(row, level, compression): figures}."""
    def run(elf, interrupts):
        try:
            return run_program(elf, timeout=60).stdout
        except subprocess.TimeoutExpired:
            return ""

    figures = {}
    for label, toolchain, march, variants, levels in STACK_CORES:
        for opt in levels:
            rows = stack_residue_check.device_programs(
                failures, oracle, cwd, label, toolchain, "virt", (opt,), variants, run,
                4 if toolchain == "rv32ec" else 16,
                task_stack=[suffix for suffix, _, _ in variants] if opt in TASK_STACK_LEVELS and not march else (),
                definitions=[f"-DMARCH={march}"] if march else [])
            for (level, name), row in rows.items():
                figures[label, level, name] = row
    return figures


def write_controls(cwd):
    """The assembly with one round constant changed, for the comparison's
    control."""
    with open(ASSEMBLY_SOURCE) as f:
        text = f.read()
    assert text.count(K_WORD) == 1, "the round constant the control changes is not in the assembly"
    with open(os.path.join(cwd, "planted-hmac_sha256_rv32.S"), "w") as f:
        f.write(text.replace(K_WORD, K_WRONG))


def build_all(failures, cwd, jobs, targets=()):
    """Each (row, level) of jobs built, four at a time: {(name, level): folder}."""
    write_controls(cwd)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        folders = dict(zip(jobs, pool.map(lambda job: configure_and_build(cwd, *job, targets), jobs)))
    return {(build[0], opt): folder for (build, opt), (folder, error) in folders.items()
            if failures.check(folder is not None, f"{build[0]} {opt}", error or "")}


def programs(failures, args, cwd):
    """The first part: every row at every level, checked and measured.
    Returns the figures, named by build (rv32i, zbb, zbkb, zknh, zbkb-zknh,
    c), level (os, o2) and, for cycles, core (hazard3, e31)."""
    measured = {}
    built = build_all(failures, cwd, [(build, opt) for build in BUILDS for opt in OPTIMISATIONS])
    profiler = Profiler(cwd, os.path.abspath(args.plugin))
    model_checked = False
    for name, march, definitions, assembly in BUILDS:
        zknh = "zknh" in march
        for opt in OPTIMISATIONS:
            folder = built.get((name, opt))
            if folder is None:
                continue
            if opt == "-Os":
                verify_mac_sketch(failures, name, folder)
                if assembly:
                    compare_compressions(failures, profiler, name, folder, "zb" in march)
                if not model_checked:
                    check_model(failures, profiler, os.path.join(folder, "bench.elf"))
                    model_checked = True
                profiles.check_constant_time(failures, profiler, os.path.join(folder, "bench.elf"),
                                             f"constant time, {name}")
            key = f"{short_name(name)}-{opt[1:].lower()}"
            per_core, compression, flash, stack = figures(profiler, folder, zknh)
            for core, (insns, cycles, hmac_insns, hmac_cycles) in per_core.items():
                found = {"update-instructions": insns, "update-cycles": cycles,
                         "hmac-instructions": hmac_insns, "hmac-cycles": hmac_cycles}
                measured.update({f"{core}-{key}-{what}": int(value) if value == int(value) else value
                                 for what, value in found.items() if value is not None})
            measured.update({f"{key}-compression": compression, f"{key}-flash": flash, f"{key}-stack": stack})
    if built:
        with open(os.path.join(next(iter(built.values())), "compiler-version")) as f:
            measured["riscv64-unknown-elf-gcc"] = f.read().strip()
    return measured


def device_tests(failures, args, cwd):
    """The device test of every row at -Os, four at a time."""
    built = build_all(failures, cwd, [(build, "-Os") for build in BUILDS], ["device_test.elf"])
    profiler = Profiler(cwd, os.path.abspath(args.plugin))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        jobs = {name: pool.submit(run_device_test, args, profiler, name, built[name, "-Os"], assembly)
                for name, march, definitions, assembly in BUILDS if (name, "-Os") in built}
        for name, job in jobs.items():
            for problem in job.result():
                failures.check(False, f"device test, {name}", problem)


def stack(failures, args, cwd):
    stack_figures = stack_programs(harness.Oracle(args.oracle), failures, cwd)
    stack_residue_check.print_figures("RV32", stack_figures)
    measured = {}
    for (label, opt, name), row in stack_figures.items():
        key = f"{'rv32ec-' if label == 'rv32ec' else ''}{short_name(name)}-{opt[1:].lower()}"
        measured.update({f"{key}-below-{what.replace(' ', '-')}": value for what, value in row.items()
                         if value is not None})
    return measured


# The parts, each a ctest test of its own: name, what it runs. The first
# runs without --part; each records its figures as riscv.NAME (the first
# as riscv).
PARTS = [("programs", programs), ("device", device_tests), ("stack", stack)]


def main():
    def options(parser):
        parser.add_argument("--part", choices=[name for name, _ in PARTS], default=PARTS[0][0],
                            help=f"the part to run (default {PARTS[0][0]})")
        parser.add_argument("--plugin", help="tests/cortexm/profile_plugin.c built for the host (programs, device)")
    args = harness.arguments(options)
    if args.part != "stack" and not args.plugin:
        sys.exit(f"the {args.part} part needs --plugin")
    harness.require_legs(("riscv",))
    failures = harness.Failures()
    with harness.scratch_dir() as cwd:
        measured = dict(PARTS)[args.part](failures, args, cwd)
    if measured is not None:
        figures_file.record(args.figures, "riscv" + ("" if args.part == PARTS[0][0] else f".{args.part}"),
                            measured, failures)
    failures.finish()


if __name__ == "__main__":
    main()
