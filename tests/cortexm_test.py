"""device/src on ARM Cortex-M: built with Debian's arm-none-eabi-gcc and
newlib for a Cortex-M3 and a Cortex-M0 and run on QEMU's MPS2 AN385 board,
with semihosting for standard input and output. Every program is a CMake
build, device/ added as a firmware adds it: tests/cortexm/CMakeLists.txt
with cmake/toolchains/cortex-m3.cmake or cortex-m0.cmake, a level and the
library's macros (BUILDS), and tests/cross for the stack programs.

The test is in parts, which ctest runs side by side (--part; without it,
the first):

- tests/device/device_test.c at -Os passes tests/device_test.py's cases, for
  every compression a core has (its assembly, and the portable C); each
  assembly against the C compression on 10,000 random cases
  (tests/cortexm/compress_cortexm.c).
- Cycle figures: QEMU counts no cycles, so tests/cortexm/profile_plugin.c
  (--plugin) records how often each instruction ran, and
  tests/cortexm_timing.py turns that profile and the disassembly into
  cycles by the TRMs' tables. The model must give exactly the cycles the
  TRMs give for tests/cortexm/timing_loop.S. Recorded (tests/figures.py)
  for M0, M0+ and M3/M4 at -Os and -O2: instructions and cycles of one
  64-byte update (the difference of 3 and 1 blocks) and of one HMAC of 32
  bytes from the states (of 2 and 1), the calling loop left out, and of
  one call of the assembly; the library's flash, its compression's, the
  flash it adds to a program linked with --gc-sections, and the stack one
  compression, and one call of the assembly, takes; and with
  HMAC_SHA256_MASK_INTERRUPTS the cycles of the longest stretch with
  interrupts masked, one compression's call.
- The profile (every instruction's counts) of one HMAC is the same for
  three key states and two messages, and of verify for a right and three
  wrong MACs; a compare that stops at the first difference, as control,
  must give profiles that differ (tests/profiles.py).
- A program that faults ends QEMU at once with status 1 (startup.c's fault
  handler), not at the test's timeout.
- The VerifyMac example, unchanged, built as an ARM Arduino core builds it
  (the sketch as C++, the library as C, with the core's <avr/pgmspace.h>
  where PROGMEM is empty; tests/arduino-core stands in for the core), must
  print RFC 4231 case 2's MAC and "verify 1 0" on the Cortex-M3.

stack-m0, stack-m3, stack-m33: the stack programs of tests/stack_residue.py
on the M0 and M3 (mps2-an385; assembly and portable C) and the M33
(mps2-an505), at -O0, -Og, -Os, -O2 and -O3: no key state below the caller
after finish, verify and an update from a deeper frame, with every
compression's working variables in the scan; the wipe within 32 bytes of
what the library used; on a 416-byte process-stack task (-Os) nothing
written below it; SysTick every few dozen cycles during HMACs (QEMU's
-icount) leaves nothing with an 8-byte handler, nor with a deep handler
under HMAC_SHA256_MASK_INTERRUPTS; each with its control. Each part
records its figures as cortexm.PART (scripts/figures gives them as
cortexm's).

configurations: the ARM builds that change what the library may do
(CONFIGURATIONS), each built by tests/cortexm/CMakeLists.txt with
CONFIGURATION=ON:
- CCR.UNALIGN_TRP set, built -mno-unaligned-access: HMACs of messages at
  every alignment are right and nothing faults; the same build allowing
  unaligned loads, as control, must fault in the message entry of the
  ARMv7-M assembly.
- -mbig-endian, for the M3 and the M0, under qemu-armeb: the MACs are
  right.
- -fPIC -msingle-pic-base -mpic-register=r9, as position-independent
  applications build, for the M3 and the M0: under a SysTick interrupt
  every 160 instructions whose handler reaches its data through r9, the
  MACs are right, nothing faults and the interrupts come in the
  compression; the same build with a routine that holds another value in
  r9, as control, must be caught.

Exits 77 (skipped) when the toolchain or QEMU is missing, except under
CI=true."""

import concurrent.futures
import os
import re
import subprocess
import sys

import cortexm_timing
import figures as figures_file
import harness
import profiles
import stack_residue as stack_residue_check

HERE = os.path.dirname(os.path.abspath(__file__))
CORTEXM = os.path.join(HERE, "cortexm")
CPUS = ("cortex-m3", "cortex-m0")
# The cores whose timings each build is estimated with: ARMv6-M code runs
# unchanged on the M0 and the M0+, ARMv7-M code on the M3 and the M4.
TIMED = {"cortex-m3": ("cortex-m3",), "cortex-m0": ("cortex-m0", "cortex-m0plus")}
OPTIMISATIONS = ("-Os", "-O2")
# The assembly routine of each core's architecture.
ASSEMBLY = {"cortex-m3": "hmac_sha256_compress_armv7m", "cortex-m0": "hmac_sha256_compress_armv6m"}
# Its entry that takes the block from the message, where there is one.
FROM_MESSAGE = {"cortex-m3": "hmac_sha256_compress_message_armv7m"}
# The AN385's Cortex-M3 runs Thumb code for the M0 as well. Semihosting
# carries standard input and output; a chardev= there would take stdin away.
QEMU = ("qemu-system-arm -M mps2-an385 -nographic -monitor none -serial none "
        "-semihosting-config enable=on,target=native").split()
# timing_loop.S's cycles for n iterations, from the TRMs (see its comment).
TIMING_ITERATIONS = 10
TIMING_LOOP = {"cortex-m0": (9 * 10 + 2, 18 * 10 + 6), "cortex-m0plus": (9 * 10 + 2, 17 * 10 + 6),
               "cortex-m3": (9 * 10 + 2, 17 * 10 + 6)}

# The configurations: case, -mcpu, flags for the C and the assembly, the
# machine (mps2: QEMU's MPS2 AN385; linux: qemu-armeb's user mode, since no
# M-profile board of QEMU's runs big-endian code), the macros of
# tests/cortexm/configuration.c and its bare machine, and what must come
# of the run: "macs" (every MAC right and the self-test passed), a fault in
# the routine named, or "r9 lost".
PIC_R9 = "-fPIC -msingle-pic-base -mpic-register=r9 -mno-pic-data-is-text-relative"
MESSAGE_ENTRY_UNALIGNED = ("fault", "hmac_sha256_compress_message_armv7m", 1 << 24)
CONFIGURATIONS = [
    ("CCR.UNALIGN_TRP set, -mno-unaligned-access", "cortex-m3", "-mno-unaligned-access", "mps2", "TRAP_UNALIGNED",
     "macs"),
    ("control: CCR.UNALIGN_TRP set, unaligned loads allowed", "cortex-m3", "", "mps2", "TRAP_UNALIGNED",
     MESSAGE_ENTRY_UNALIGNED),
    ("big-endian, cortex-m3", "cortex-m3", "-mbig-endian", "linux", "", "macs"),
    ("big-endian, cortex-m0", "cortex-m0", "-mbig-endian", "linux", "", "macs"),
    ("r9 the platform register, cortex-m3", "cortex-m3", PIC_R9, "mps2", "TICK", "macs"),
    ("r9 the platform register, cortex-m0", "cortex-m0", PIC_R9, "mps2", "TICK", "macs"),
    ("control: r9 spoilt under the interrupt, cortex-m3", "cortex-m3", PIC_R9, "mps2", "TICK;CLOBBER_R9", "r9 lost"),
]
# configuration.c's cases: lengths, byte offsets from a word, the pieces it
# feeds them in (0: whole), the key of the states it starts from and its
# message bytes.
CONFIGURATION_LENGTHS = (0, 1, 55, 56, 63, 64, 65, 100, 127, 128, 129, 192, 200, 255, 300)
CONFIGURATION_OFFSETS = range(4)
CONFIGURATION_PIECES = (0, 1, 64, 100)
CONFIGURATION_KEY = b"Jefe"
# The bare programs read nothing, so semihosting's console can be standard
# output. SysTick counts the board's 25 MHz clock; -icount shift=0 runs one
# instruction a nanosecond, so that the interrupts land where they land in
# every run: every 160 instructions with configuration.c's reload.
QEMU_BARE = ("qemu-system-arm -M mps2-an385 -nographic -monitor none -serial none -chardev stdio,id=out "
             "-semihosting-config enable=on,target=native,chardev=out -icount shift=0").split()
ELF_BIG_ENDIAN = 2


def variants(cpu):
    """The compressions of a core: name and the macros that choose it."""
    if cpu in ASSEMBLY:
        return [("assembly", []), ("portable C", ["HMAC_SHA256_PORTABLE"])]
    return [("C", [])]


# The builds of tests/cortexm/CMakeLists.txt: core, level, compression and
# whether with HMAC_SHA256_MASK_INTERRUPTS.
BUILDS = [(cpu, opt, variant, masked) for cpu in CPUS for opt in OPTIMISATIONS for variant, _ in variants(cpu)
          for masked in (False, True)]
# The builds that give what every level has (the compression against the
# C, the device test, the minimal program, VerifyMac) at -Os.
CHECKED_LEVEL = "-Os"


def configure_and_build(cwd, build):
    """The build folder of one row of BUILDS, or the error."""
    cpu, opt, variant, masked = build
    definitions = dict(variants(cpu))[variant] + (["HMAC_SHA256_MASK_INTERRUPTS"] if masked else [])
    folder = os.path.join(cwd, re.sub(r"[^a-z0-9]+", "-", f"{cpu}{opt}-{variant}{'-masked' if masked else ''}".lower()))
    configure = ["cmake", "-S", CORTEXM, "-B", folder, "--toolchain", os.path.join(harness.TOOLCHAINS, f"{cpu}.cmake"),
                 f"-DCORTEXM_OPTIMIZATION={opt}", f"-DCORTEXM_DEFINITIONS={';'.join(definitions)}"]
    if variant == "assembly" and not masked and opt == CHECKED_LEVEL:
        configure += [f"-DCOMPRESS={ASSEMBLY[cpu]}", f"-DCOMPRESS_MESSAGE={FROM_MESSAGE.get(cpu, '')}"]
    for step in (configure, ["cmake", "--build", folder, "-j2"]):
        proc = subprocess.run(step, capture_output=True, text=True, timeout=600)
        if proc.returncode != 0:
            return None, f"{' '.join(step)} fails:\n{proc.stdout[-3000:]}{proc.stderr[-3000:]}"
    return folder, None


def build_all(failures, cwd):
    """Every row of BUILDS built, four at a time: {row: folder}."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        done = dict(zip(BUILDS, pool.map(lambda build: configure_and_build(cwd, build), BUILDS)))
    return {build: folder for build, (folder, error) in done.items()
            if failures.check(folder is not None, " ".join(str(v) for v in build), error or "")}


def sizes(path):
    """Flash (text and data) of each object of an archive, by source file
    name, or of an ELF."""
    out = subprocess.run(["arm-none-eabi-size", path], capture_output=True, text=True, check=True).stdout
    return {line.split()[5].removesuffix(".obj"): int(line.split()[0]) + int(line.split()[1])
            for line in out.splitlines()[1:]}


def symbol_sizes(path):
    out = subprocess.run(["arm-none-eabi-nm", "-S", path], capture_output=True, text=True, check=True).stdout
    return [(f[3], int(f[1], 16)) for f in (line.split() for line in out.splitlines()) if len(f) == 4]


def library_archive(folder):
    return os.path.join(folder, "hmac-prehash-device", "libhmac-prehash-device.a")


def minimal_library(failures, folder):
    """The flash the library takes in tests/cortexm/minimal.c's program
    (the program against the same with minimal_stubs.c in its place), and
    the size of a context."""
    with_library, with_stubs = (sum(sizes(os.path.join(folder, f"{name}.elf")).values())
                                for name in ("minimal", "minimal-stubs"))
    context = [size for name, size in symbol_sizes(os.path.join(folder, "minimal.elf")) if name == "context"]
    failures.equal(len(context), 1, "minimal program", "symbols named context")
    return with_library - with_stubs, sum(context)


class Profiler:
    def __init__(self, cwd, plugin):
        self.cwd, self.plugin, self.runs = cwd, plugin, 0

    def run(self, elf, command):
        """(profile, standard output) of one run of bench.c's command."""
        self.runs += 1
        out = os.path.join(self.cwd, f"profile-{self.runs}.txt")
        proc = subprocess.run(QEMU + ["-plugin", f"{self.plugin},out={out}", "-kernel", elf],
                              input=command + "\n", capture_output=True, text=True, timeout=300)
        if proc.returncode != 0 or not os.path.exists(out):
            raise RuntimeError(f"{os.path.basename(elf)} {command}: status {proc.returncode}, {proc.stderr}")
        profile = cortexm_timing.read_profile(out)
        os.remove(out)
        return profile, proc.stdout


def check_model(failures, profiler, elf, cpu):
    """The model against the TRMs' own figures for timing_loop.S."""
    profile, _ = profiler.run(elf, "t__")
    listing = cortexm_timing.disassemble(elf)
    start, end = cortexm_timing.symbols(elf)["timing_loop"]
    for core in TIMED[cpu]:
        estimate = cortexm_timing.estimate(profile, listing, core, lambda a: start <= a < end)
        failures.equal(estimate, TIMING_LOOP[core], f"timing model, {core}",
                       f"(instructions, cycles) of timing_loop.S, {TIMING_ITERATIONS} iterations")


def half(n):
    return n // 2 if n % 2 == 0 else n / 2


def figures(profiler, elf, cpu, assembly):
    """Per timed core: instructions and cycles of one 64-byte update and of
    one HMAC of 32 bytes, and, with the assembly, the cycles of one call of
    it: from the message in an update where the core has that entry, and
    in place, as the two of an HMAC's finish are; and the compression's
    stack."""
    listing = cortexm_timing.disassemble(elf)
    runs = {command: profiler.run(elf, command)[0] for command in ("u1_", "u3_", "h1_", "h2_")}
    _, stack = profiler.run(elf, "s__")
    whole, empty = (int(n) for n in stack.split()[1:3])
    # The caller's own loop is not part of an update or an HMAC.
    symbols = cortexm_timing.symbols(elf)
    start, end = symbols["main"]
    routine = symbols[ASSEMBLY[cpu]] if assembly else (0, 0)
    result = {}
    for core in TIMED[cpu]:
        u1, u3, h1, h2 = (cortexm_timing.estimate(runs[c], listing, core, lambda a: not start <= a < end)
                          for c in ("u1_", "u3_", "h1_", "h2_"))
        result[core] = {"update-instructions": half(u3[0] - u1[0]), "update-cycles": half(u3[1] - u1[1]),
                        "hmac-instructions": h2[0] - h1[0], "hmac-cycles": h2[1] - h1[1]}
        if assembly:
            u1, u3, h1, h2 = (cortexm_timing.estimate(runs[c], listing, core,
                                                      lambda a: routine[0] <= a < routine[1])[1]
                              for c in ("u1_", "u3_", "h1_", "h2_"))
            if cpu in FROM_MESSAGE:
                result[core]["call-message"] = half(u3 - u1)
            result[core]["call-in-place"] = half(h2 - h1)
    return result, whole - empty


def called_ranges(elf, listing, names):
    """The address ranges of the functions named and of every function they
    call, however deep."""
    functions = cortexm_timing.symbols(elf)
    by_start = {start: name for name, (start, _) in functions.items()}
    ranges, todo = {}, [name for name in names if name in functions]
    while todo:
        name = todo.pop()
        if name in ranges:
            continue
        start, end = ranges[name] = functions[name]
        for address in range(start, end, 2):
            size, mnemonic, operands = listing.get(address, (0, "", ""))
            if mnemonic in ("bl", "b.w", "b") and operands.split():
                target = int(operands.split()[0], 16)
                if target in by_start and not start <= target < end:
                    todo.append(by_start[target])
    return list(ranges.values())


def masked_stretch(profiler, elf, cpu):
    """Per timed core, the cycles of the longest stretch a build with
    HMAC_SHA256_MASK_INTERRUPTS runs with interrupts masked: one
    compression, the call of compress_block and compress_block_from and
    all they call, in one 64-byte update (half the difference of 3 and 1)."""
    listing = cortexm_timing.disassemble(elf)
    ranges = called_ranges(elf, listing, ("compress_block", "compress_block_from"))
    runs = {command: profiler.run(elf, command)[0] for command in ("u1_", "u3_")}
    result = {}
    for core in TIMED[cpu]:
        u1, u3 = (cortexm_timing.estimate(runs[c], listing, core,
                                          lambda a: any(start <= a < end for start, end in ranges))
                  for c in ("u1_", "u3_"))
        result[core] = (u3[1] - u1[1]) // 2
    return result


def compare_compressions(failures, folders):
    """Each assembly against the C compression on 10,000 random cases, and
    its entry from the message, where there is one, on the same cases.
    Returns the stack each routine takes, by core."""
    frames = {}
    for cpu, routine in ASSEMBLY.items():
        folder = folders.get((cpu, CHECKED_LEVEL, "assembly", False))
        if folder is None:
            continue
        case = f"{routine} against C" + (f", and {FROM_MESSAGE[cpu]}" if cpu in FROM_MESSAGE else "")
        run = subprocess.run(QEMU + ["-kernel", os.path.join(folder, "compress.elf")], capture_output=True,
                             text=True, timeout=600)
        result = dict(line.split() for line in run.stdout.splitlines() if len(line.split()) == 2)
        failures.equal(result.get("compared"), "10000", case, "random cases compared")
        failures.equal(result.get("mismatches"), "0", case, "cases where the assembly and the C compression differ")
        if failures.check(result.get("frame", "").isdigit(), case, f"no frame printed: {run.stdout}"):
            frames[cpu] = int(result["frame"])
    return frames


def device_test(args, elf):
    """device_test.py's cases on elf under QEMU: the failures as text."""
    run = subprocess.run([sys.executable, os.path.join(HERE, "device_test.py"), "--oracle", args.oracle,
                          "--program", elf, "--emulator", " ".join(QEMU + ["-kernel"])],
                         capture_output=True, text=True)
    return [] if run.returncode == 0 else [f"device_test.py under QEMU:\n{run.stdout}{run.stderr[-3000:]}"]


def run_device_tests(failures, args, folders):
    """The device test of every compression of each core, four at a time:
    each is one long QEMU run."""
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for cpu in CPUS:
            for variant, _ in variants(cpu):
                folder = folders.get((cpu, CHECKED_LEVEL, variant, False))
                if folder is not None:
                    jobs[cpu, variant] = pool.submit(device_test, args, os.path.join(folder, "device_test.elf"))
        for (cpu, variant), job in jobs.items():
            for problem in job.result():
                failures.check(False, f"device test, {cpu}, {variant}", problem)


def verify_mac_sketch(failures, folder):
    """VerifyMac as an Arduino core for a Cortex-M3 builds it, run on QEMU."""
    case = "VerifyMac on cortex-m3"
    run = subprocess.run(QEMU + ["-kernel", os.path.join(folder, "VerifyMac.elf")], capture_output=True, text=True,
                         timeout=120)
    failures.equal(re.findall(r"^mac ([0-9a-f]+)$", run.stdout, re.M), [harness.RFC4231[1][2]], case, "MAC printed")
    failures.equal(re.findall(r"^verify (\d \d)$", run.stdout, re.M), ["1 0"], case, "verify printed")


# The boards of the stack programs (tests/stack_residue.py): the label,
# the target (stack_residue.TARGETS), QEMU's machine, the compressions and
# whether the task-stack and interrupt programs run.
STACK_BOARDS = [
    ("cortex-m0", "cortex-m0", "mps2-an385", [("", "assembly", True), ("-portable", "portable C", False)]),
    ("cortex-m3", "cortex-m3", "mps2-an385", [("", "assembly", True), ("-portable", "portable C", False)]),
    ("cortex-m33", "cortex-m33", "mps2-an505", [("", "C", False)]),
]
STACK_LEVELS = ("-O0", "-Og", "-Os", "-O2", "-O3")
# The task stack is a small RTOS task's, sized for a build that saves
# space and the assembly (the C at -Os takes some 80 bytes more); the
# interrupt programs run at every level.
TASK_STACK_LEVELS = ("-Os",)
INTERRUPT_LEVELS = STACK_LEVELS
# QEMU ties its clock to the instructions run (2 ns each), so that SysTick
# fires at the same instructions in every run: an interrupt every 40.
ICOUNT = ["-icount", "shift=1"]


def stack_programs(args, failures, cwd, stack_board):
    """The stack programs of tests/stack_residue.py on one board of
    STACK_BOARDS at each level. Returns {(board, level, compression):
    figures}."""
    oracle = harness.Oracle(args.oracle)
    label, toolchain, board, compressions = stack_board
    qemu = [arg if arg != "mps2-an385" else board for arg in QEMU]

    def run(elf, interrupts):
        try:
            proc = subprocess.run(qemu + (ICOUNT if interrupts else []) + ["-kernel", elf], capture_output=True,
                                  text=True, timeout=60)
        except subprocess.TimeoutExpired:
            return ""
        return proc.stdout + proc.stderr

    figures = {}
    for opt in STACK_LEVELS:
        rows = stack_residue_check.device_programs(
            failures, oracle, cwd, label, toolchain, board, (opt,), compressions, run, 8,
            task_stack=("",) if board == "mps2-an385" and opt in TASK_STACK_LEVELS else (),
            interrupts=opt in INTERRUPT_LEVELS)
        for (level, name), row in rows.items():
            figures[label, level, name] = row
    return figures


def fault_ends_the_run(failures, cwd):
    """A program that faults ends QEMU at once, with status 1 and the fault
    handler's line."""
    case = "a fault under QEMU"
    build = stack_residue_check.build_programs(failures, case, cwd, "cortex-m3", "mps2-an385", "-Os", ["fault"])
    if build is None:
        return
    try:
        proc = subprocess.run(QEMU + ["-kernel", os.path.join(build, "fault.elf")], capture_output=True, text=True,
                              timeout=20)
    except subprocess.TimeoutExpired:
        failures.check(False, case, "QEMU still runs 20 s after the fault")
        return
    failures.equal(proc.returncode, 1, case, "QEMU's exit status")
    failures.check("FAIL: a fault" in proc.stdout + proc.stderr, case, f"no fault line: {proc.stdout}{proc.stderr}")


def configuration_message(length):
    return bytes((i * 167 + 13) & 0xff for i in range(length))


def build_configuration(failures, cwd, case, cpu, flags, platform, macros):
    """configuration.elf of one row, built by CMake, or None."""
    build = os.path.join(cwd, re.sub(r"\W+", "-", case))
    cflags = f"-mcpu={cpu} -mthumb {flags}".strip()
    configure = ["cmake", "-S", CORTEXM, "-B", build, "--toolchain", os.path.join(harness.TOOLCHAINS, "arm-none-eabi.cmake"),
                 "-DCONFIGURATION=ON", "-DCMAKE_BUILD_TYPE=MinSizeRel", f"-DCMAKE_C_FLAGS={cflags}",
                 f"-DCMAKE_ASM_FLAGS={cflags}", f"-DPLATFORM={platform}", f"-DPROGRAM_DEFINITIONS={macros}"]
    for step in (configure, ["cmake", "--build", build, "-j2"]):
        done = subprocess.run(step, capture_output=True, text=True)
        if not failures.check(done.returncode == 0, case, f"{' '.join(step)} fails:\n{done.stdout[-2000:]}"
                              f"{done.stderr[-3000:]}"):
            return None
    return os.path.join(build, "configuration.elf")


def check_macs(failures, case, out, oracle, ticked):
    expected = {(length, offset, piece) for length in CONFIGURATION_LENGTHS for offset in CONFIGURATION_OFFSETS
                for piece in CONFIGURATION_PIECES}
    macs = {(int(l, 16), int(o, 16), int(p, 16)): mac
            for l, o, p, mac in re.findall(r"^mac ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]{64})$", out, re.M)}
    failures.equal(sorted(expected - set(macs)), [], case, "cases with no MAC printed")
    right = {length: oracle.hmac(CONFIGURATION_KEY, configuration_message(length)) for length in CONFIGURATION_LENGTHS}
    wrong = sorted(c for c in expected & set(macs) if macs[c] != right[c[0]])
    failures.equal(wrong, [], case, "(length, offset, piece) whose MAC is not OpenSSL's")
    failures.equal(re.findall(r"^self-test (\d+)$", out, re.M), ["1"], case, "the self-test's answer")
    if ticked:
        counts = re.findall(r"^interrupts ([0-9a-f]{8}) ([0-9a-f]{8})$", out, re.M)
        in_compression = int(counts[0][1], 16) if counts else 0
        failures.check(in_compression >= len(expected), case, f"{in_compression} interrupts came in the compression, "
                       f"fewer than one an HMAC ({len(expected)})")


def run_configurations(failures, args, cwd):
    oracle = harness.Oracle(args.oracle)
    for case, cpu, flags, platform, macros, outcome in CONFIGURATIONS:
        elf = build_configuration(failures, cwd, case, cpu, flags, platform, macros)
        if elf is None:
            continue
        if platform == "linux":
            with open(elf, "rb") as f:
                failures.equal(f.read(6)[5], ELF_BIG_ENDIAN, case, "the ELF's byte order (EI_DATA)")
            command = ["qemu-armeb", elf]
        else:
            command = QEMU_BARE + ["-kernel", elf]
        run = subprocess.run(command, capture_output=True, text=True, timeout=120)
        out = run.stdout
        fault = re.search(r"^fault pc ([0-9a-f]{8}) cfsr ([0-9a-f]{8})$", out, re.M)
        if outcome == "macs":
            failures.check(run.returncode == 0 and not fault and out.endswith("end\n"), case,
                           f"the run ends with status {run.returncode}: {out[-300:]!r} {run.stderr[-300:]!r}")
            check_macs(failures, case, out, oracle, "TICK" in macros)
        elif outcome == "r9 lost":
            failures.check(run.returncode != 0 and ("r9 lost" in out or fault), case,
                           f"the control ends with status {run.returncode} and neither a fault nor r9 lost: the "
                           f"handler cannot see r9 spoilt: {out[-300:]!r}")
        else:
            _, routine, cfsr_bit = outcome
            start, end = cortexm_timing.symbols(elf)[routine]
            pc = int(fault.group(1), 16) if fault else None
            failures.check(run.returncode != 0 and pc is not None and start <= pc < end, case,
                           f"the control ends with status {run.returncode} and no fault in {routine}: {out[-300:]!r}")
            failures.check(fault and int(fault.group(2), 16) & cfsr_bit, case, f"the fault is not CFSR {cfsr_bit:#x}")


# The figures, named by core (m3, m0, m0plus, m33), build (os, o2) and
# compression (asm, c).
SHORT = {"cortex-m3": "m3", "cortex-m0": "m0", "cortex-m0plus": "m0plus", "cortex-m33": "m33", "-Os": "os",
         "-O2": "o2", "assembly": "asm", "portable C": "c", "C": "c"}


def programs(failures, args, cwd):
    """The first part: the builds of tests/cortexm/CMakeLists.txt, checked
    and measured, and the fault. Returns the figures."""
    measured = {}
    folders = build_all(failures, cwd)
    for cpu, frame in compare_compressions(failures, folders).items():
        measured[f"{SHORT[cpu]}-asm-frame"] = frame
    run_device_tests(failures, args, folders)
    profiler = Profiler(cwd, os.path.abspath(args.plugin))
    for cpu in CPUS:
        for opt in OPTIMISATIONS:
            for variant, _ in variants(cpu):
                folder = folders.get((cpu, opt, variant, False))
                if folder is None:
                    continue
                elf = os.path.join(folder, "bench.elf")
                if opt == CHECKED_LEVEL:
                    if variant == variants(cpu)[0][0]:
                        check_model(failures, profiler, elf, cpu)
                    profiles.check_constant_time(failures, profiler, elf, f"constant time, {cpu}, {variant}")
                build_name = f"{SHORT[opt]}-{SHORT[variant]}"
                per_core, compression_stack = figures(profiler, elf, cpu, variant == "assembly")
                library = sizes(library_archive(folder))
                for core, found in per_core.items():
                    for key, value in found.items():
                        measured[f"{SHORT[core]}-{build_name}-{key}"] = value
                    measured[f"{SHORT[core]}-{build_name}-flash"] = sum(library.values())
                    measured[f"{SHORT[core]}-{build_name}-stack"] = compression_stack
                masked = folders.get((cpu, opt, variant, True))
                if masked is not None:
                    for core, cycles in masked_stretch(profiler, os.path.join(masked, "bench.elf"), cpu).items():
                        measured[f"{SHORT[core]}-{build_name}-masked-stretch"] = cycles
                if variant == "assembly":
                    # The .S file's object is its code and K's 64 words.
                    measured[f"{SHORT[cpu]}-{build_name}-code"] = \
                        sum(n for name, n in library.items() if name.endswith(".S")) - 4 * 64
                else:
                    measured[f"{SHORT[cpu]}-{build_name}-compression"] = \
                        dict(symbol_sizes(library_archive(folder)))["sha256_compress"]
    m3 = folders.get(("cortex-m3", CHECKED_LEVEL, "assembly", False))
    if m3 is not None:
        measured["m3-os-asm-minimal-library"], measured["context-bytes"] = minimal_library(failures, m3)
        verify_mac_sketch(failures, m3)
        with open(os.path.join(m3, "compiler-version")) as f:
            measured["arm-none-eabi-gcc"] = f.read().strip()
    fault_ends_the_run(failures, cwd)
    return measured


def stack_part(stack_board):
    """The part of one board's stack programs: its figures."""
    def part(failures, args, cwd):
        stack = stack_programs(args, failures, cwd, stack_board)
        stack_residue_check.print_figures(f"Cortex-M, {stack_board[0]}", stack)
        return {f"{SHORT[label]}-{opt[1:].lower()}-{SHORT[name]}-below-{what.replace(' ', '-')}": value
                for (label, opt, name), row in stack.items() for what, value in row.items() if value is not None}
    return part


# The parts, each a ctest test of its own: name, what it runs. The first
# runs without --part; each records its figures as cortexm.NAME (the
# first as cortexm).
PARTS = [("programs", programs)] + [
    (f"stack-{SHORT[board[0]]}", stack_part(board)) for board in STACK_BOARDS] + [
    ("configurations", run_configurations)]


def main():
    def options(parser):
        parser.add_argument("--part", choices=[name for name, _ in PARTS], default=PARTS[0][0],
                            help=f"the part to run (default {PARTS[0][0]})")
        parser.add_argument("--plugin", help="tests/cortexm/profile_plugin.c built for the host (the first part)")
    args = harness.arguments(options)
    if args.part == PARTS[0][0] and not args.plugin:
        sys.exit(f"the {args.part} part needs --plugin")
    harness.require_legs(("base", "arm") if args.part == "configurations" else ("arm",))
    failures = harness.Failures()
    with harness.scratch_dir() as cwd:
        measured = dict(PARTS)[args.part](failures, args, cwd)
    if measured is not None:
        figures_file.record(args.figures, "cortexm" + ("" if args.part == PARTS[0][0] else f".{args.part}"),
                            measured, failures)
    failures.finish()


if __name__ == "__main__":
    main()
