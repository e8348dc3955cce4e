"""The stack checks shared by the device legs (AVR, Cortex-M, RV32, host):
the words to look for, the scan, the control builds, and the programs of
tests/cross built with CMake for a board and run by the leg's emulator.

The words are those of the inner and outer state, the MAC, the inner
digest (the outer hash's message), the outer block's schedule, and the
chaining value and working variables of every round of every compression
of the case (FIPS 180-4, 6.2.2, run here on the case), each in either
byte order at any offset. A full set of one round's working variables
gives the state back, since the message is known.

The programs (tests/cross/CMakeLists.txt), each with the library's default
compression and with the portable C, and each check a case of the table:
- residue (tests/device/stack_residue.c): nothing found after finish,
  verify, an update called from a deeper frame than verify, and, for an
  assembly compression, an update alone (the assembly wipes what it parks
  on the stack itself); the control without the wipes must leave words;
  the wipe reaches as deep as the library went and at most WIPE_MARGIN
  bytes deeper. The same program with HMAC_SHA256_MASK_INTERRUPTS gives
  the same MAC and leaves nothing either.
- task-stack (tests/device/task_stack.c): verify on a small task stack
  leaves the canary area below it untouched and nothing in the stack; the
  control that wipes far below must be caught in the canary area, the one
  without the wipes in the stack.
- interrupts (tests/cortexm/interrupts.c): HMACs under a timer interrupt
  every few dozen cycles leave nothing below main's frame with an 8-byte
  handler, nor with a handler that saves r4-r11 and calls a function with
  a 512-byte local in a build with HMAC_SHA256_MASK_INTERRUPTS; the same
  deep handler without it, the control, must leave words."""

import hashlib
import os
import random
import re
import subprocess

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "device", "src")
PROJECT = os.path.join(HERE, "cross")
# The targets' names, each a toolchain file (none: the host's compiler) and
# the cache variables that choose the part.
TARGETS = {"cortex-m0": ("cortex-m0", []), "cortex-m3": ("cortex-m3", []), "cortex-m33": ("cortex-m33", []),
           "rv32imac": ("rv32", []), "rv32ec": ("rv32", ["-DRV32_ARCH=rv32ec"]),
           "atmega328p": ("avr", ["-DAVR_MCU=atmega328p"]), "host": (None, [])}
PAINT = 0xa5
CANARY = 0x5a
# The stack wipe's stores. The control without the wipes stores nothing;
# the depth build stores back what each word holds, so that every frame
# and register is as in the real build and the depth the paint shows is
# the library's own.
WIPE_STORES = "            clear_stack_area(wipe_area + wipe_start, wipe_plan.bytes - wipe_start);"
NO_WIPE_STORES = "            clear_stack_area(wipe_area + wipe_start, 0);                           "
ZERO_STORES = ("    for (; n >= 4; n -= 4)\n        *words++ = 0;\n"
               "    for (bytes = (volatile uint8_t *)words; n > 0; n--)\n        *bytes++ = 0;\n")
SAME_STORES = ("    for (; n >= 4; n -= 4, words++)\n        *words = *words;\n"
               "    for (bytes = (volatile uint8_t *)words; n > 0; n--, bytes++)\n        *bytes = *bytes;\n")
# The C compression's and verify's wipes of their locals, which the
# control drops too: at some levels they alone leave nothing behind.
COMPRESSION_WIPE = "    wipe(v, sizeof v);\n"
COMPUTED_WIPE = "    wipe(computed, sizeof computed);\n"
# The wipe's reach below the recorded depth, and what the deep-wipe
# control makes it: far below any task stack of the table.
WIPE_MARGIN_LINE = "enum { WIPE_MARGIN = 32 };\n"
DEEP_WIPE_MARGIN_LINE = "enum { WIPE_MARGIN = 1024 };\n"
# The assembly's own wipe of the entry state it keeps on the stack: each
# byte is read and zeroed; the control only reads it.
ASSEMBLY_WIPE = re.compile(r"ld (T[0-3]), X\n    st X\+, ZERO\n")
# The ARMv7-M assembly's wipe of the working variables it spilled; the
# control stores the last ones there instead, which the scan must find.
ARMV7M_WIPE = "\tstm\tsp, {r0, r1, r12}\n"
ARMV7M_LEAK = "\tstm\tsp, {r4-r6}\n"
# The same for the ARMv6-M assembly's parked registers.
ARMV6M_WIPE = "\tmov\tr0, sp\n" + "\tstm\tr0!, {r1, r2}\n" * 3
ARMV6M_LEAK = "\tmov\tr0, sp\n\tstm\tr0!, {r3-r7}\n"
# The RV32 assembly keeps nothing but the saved registers on the stack;
# the control leaves the last two words of the new state (MAC words, in
# the outer compression) in the two free words of its frame as it
# returns.
RV32_RETURN = "\tlw\ts0, 28(sp)\n"
RV32_LEAK = "\tsw\tT1, 0(sp)\n\tsw\tT2, 4(sp)\n" + RV32_RETURN
MASK = 0xffffffff
# How far below the deepest byte the library wrote its wipe may write.
WIPE_MARGIN = 32
# Interrupts the interrupt programs must take at the least: a score in
# each of their twelve HMACs.
MIN_TICKS = 12 * 20


def _root(n, k, bits):
    """The first 32 bits of the fraction of the k-th root of n, by integer
    Newton steps on n << (k * bits)."""
    x = 1 << (bits + 8)
    target = n << (k * bits)
    while True:
        y = ((k - 1) * x + target // x ** (k - 1)) // k
        if y >= x:
            break
        x = y
    while x ** k > target:
        x -= 1
    return x & MASK


_PRIMES = [p for p in range(2, 312) if all(p % d for d in range(2, p))][:64]
# FIPS 180-4, 4.2.2: cube roots of the first 64 primes.
K = [_root(p, 3, 32) for p in _PRIMES]


def _rotr(x, n):
    return (x >> n | x << (32 - n)) & MASK


def compress(state, block):
    """FIPS 180-4, 6.2.2 on one 64-byte block: the new chaining value, the
    working variables a..h after each round, and the schedule W[0..63]."""
    w = [int.from_bytes(block[i:i + 4], "big") for i in range(0, 64, 4)]
    for t in range(16, 64):
        s0 = _rotr(w[t - 15], 7) ^ _rotr(w[t - 15], 18) ^ w[t - 15] >> 3
        s1 = _rotr(w[t - 2], 17) ^ _rotr(w[t - 2], 19) ^ w[t - 2] >> 10
        w.append((w[t - 16] + s0 + w[t - 7] + s1) & MASK)
    a, b, c, d, e, f, g, h = state
    rounds = []
    for t in range(64):
        t1 = (h + (_rotr(e, 6) ^ _rotr(e, 11) ^ _rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t]) & MASK
        t2 = ((_rotr(a, 2) ^ _rotr(a, 13) ^ _rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) & MASK
        h, g, f, e, d, c, b, a = g, f, e, (d + t1) & MASK, c, b, a, (t1 + t2) & MASK
        rounds.append((a, b, c, d, e, f, g, h))
    return [(x + y) & MASK for x, y in zip(state, rounds[-1])], rounds, w


def padded(message, prefix_bytes):
    """FIPS 180-4, 5.1.1 for a message that follows prefix_bytes already
    hashed: its blocks."""
    bits = (prefix_bytes + len(message)) * 8
    data = message + b"\x80" + bytes(-(len(message) + 9) % 64) + bits.to_bytes(8, "big")
    return [data[i:i + 64] for i in range(0, len(data), 64)]


def secret_words(key, inner, outer, msg, mac_hex):
    """Name and value of every word that must not stay behind, from the
    rounds run here; they must give hashlib's inner digest and the
    oracle's MAC."""
    block = bytes(b ^ 0x36 for b in key.ljust(64, b"\0"))
    digest = hashlib.sha256(block + msg).digest()
    words = {}
    state = [int(w, 16) for w in inner]
    for i, word in enumerate(state):
        words[f"inner state word {i}"] = word
    for n, chunk in enumerate(padded(msg, 64)):
        state, rounds, _ = compress(state, chunk)
        for t, (a, _, _, _, e, _, _, _) in enumerate(rounds):
            words[f"inner block {n}: a after round {t}"] = a
            words[f"inner block {n}: e after round {t}"] = e
        for i, word in enumerate(state):
            words[f"inner chaining value {n + 1} word {i}"] = word
    if b"".join(w.to_bytes(4, "big") for w in state) != digest:
        raise RuntimeError("the rounds run here do not give hashlib's inner digest")
    state = [int(w, 16) for w in outer]
    for i, word in enumerate(state):
        words[f"outer state word {i}"] = word
    (chunk,) = padded(digest, 64)
    state, rounds, schedule = compress(state, chunk)
    for t, (a, _, _, _, e, _, _, _) in enumerate(rounds):
        words[f"outer block: a after round {t}"] = a
        words[f"outer block: e after round {t}"] = e
    # W[0..7] are the inner digest, W[8..15] the padding, which is public.
    for t in list(range(8)) + list(range(16, 64)):
        words[f"outer schedule word {t}"] = schedule[t]
    for i, word in enumerate(state):
        words[f"MAC word {i}"] = word
    if b"".join(w.to_bytes(4, "big") for w in state).hex() != mac_hex:
        raise RuntimeError("the rounds run here do not give the oracle's MAC")
    return words


def c_bytes(data):
    return ", ".join(f"0x{b:02x}" for b in data)


def make_case(oracle, cwd, seed):
    """A random 32-byte key and 100-byte message (an update that compresses
    a block, and a finish that pads one): writes case.h for the program and
    returns the MAC and the words to look for."""
    rng = random.Random(seed)
    key = bytes(rng.randrange(256) for _ in range(32))
    msg = bytes(rng.randrange(256) for _ in range(100))
    inner, outer = oracle.states(key)
    mac = oracle.hmac(key, msg)
    with open(os.path.join(cwd, "case.h"), "w") as f:
        f.write(f"static const uint8_t MESSAGE[] = {{{c_bytes(msg)}}};\n"
                f"enum {{ MESSAGE_LEN = {len(msg)} }};\n")
        for name, words in (("INNER", inner), ("OUTER", outer)):
            f.write(f"static const uint32_t {name}[8] = {{{', '.join(w + 'UL' for w in words)}}};\n")
    return mac, secret_words(key, inner, outer, msg, mac)


def find(region, words):
    """The words found in region: a list of 'name at offset'."""
    found = []
    for name, value in words.items():
        for order in ("little", "big"):
            pattern = value.to_bytes(4, order)
            start = region.find(pattern)
            while start >= 0:
                found.append(f"{name} ({order}-endian) at {start - len(region)}")
                start = region.find(pattern, start + 1)
    return found


def depth(region):
    """Bytes from the top of region down to the lowest one not painted."""
    for i, b in enumerate(region):
        if b != PAINT:
            return len(region) - i
    return 0


def parse(text):
    """The program's lines as a dict of bytes."""
    return {k: bytes.fromhex(v) for k, v in re.findall(r"^([a-z-]+) ([0-9a-f]*)\.?$", text, re.M)}


def _changed(text, old, new, count, what):
    assert text.count(old) == count, f"{what} is not where the control expects it"
    return text.replace(old, new)


def control_sources(folder, kind="control"):
    """device/src's sources copied into folder, changed for a control
    build, and their paths. "control": without the stack wipe, the C
    compression's and verify's wipes of their locals, and the assembly's
    wipe of what it keeps on the stack (the AVR's entry state; on the
    Cortex-M the parked working variables, where the last ones are left
    instead; the RV32 assembly, which keeps nothing there, leaves its last
    words in its frame), a build that leaves state behind, which the scan
    must find.
    "depth": the stack wipe storing back what it finds, which leaves every
    frame and register as in the real build, so that the depth it shows is
    the library's own. "deep-wipe": a wipe that reaches 1 KiB below the depth
    the library recorded, which a task stack's canary must show."""
    os.makedirs(folder, exist_ok=True)
    copies = []
    for name in sorted(os.listdir(DEVICE)):
        if not name.endswith((".c", ".S")):
            continue
        with open(os.path.join(DEVICE, name)) as f:
            text = f.read()
        if kind == "deep-wipe":
            if name == "hmac_sha256.c":
                text = _changed(text, WIPE_MARGIN_LINE, DEEP_WIPE_MARGIN_LINE, 1, "the wipe's margin")
        elif kind == "depth":
            if name == "hmac_sha256.c":
                text = _changed(text, ZERO_STORES, SAME_STORES, 1, "the stack wipe's stores")
        elif name == "hmac_sha256.c":
            text = _changed(text, WIPE_STORES, NO_WIPE_STORES, 1,
                            "the stack wipe's stores")
            text = _changed(text, COMPRESSION_WIPE, "", 1, "the C compression's wipe of its working variables")
            text = _changed(text, COMPUTED_WIPE, "", 1, "verify's wipe of the MAC it computed")
        elif name == "hmac_sha256_avr.S":
            text, n = ASSEMBLY_WIPE.subn(r"ld \1, X+\n", text)
            assert n == 4, "the assembly's wipe is not where the control expects it"
        elif name == "hmac_sha256_armv7m.S":
            text = _changed(text, ARMV7M_WIPE, ARMV7M_LEAK, 1, "the assembly's wipe")
        elif name == "hmac_sha256_armv6m.S":
            text = _changed(text, ARMV6M_WIPE, ARMV6M_LEAK, 1, "the assembly's wipe")
        elif name == "hmac_sha256_rv32.S":
            text = _changed(text, RV32_RETURN, RV32_LEAK, 1, "the assembly's return")
        copy = os.path.join(folder, name)
        with open(copy, "w") as f:
            f.write(text)
        copies.append(copy)
    return copies


def check(failures, case, result, mac, words, control, assembly):
    """The checks on one run of stack_residue.c: the MAC, verify's answers,
    nothing found after finish, verify and the deeper update (and, for the
    assembly, after an update); the control must show residue. Returns the
    depth the library reached below verify's caller."""
    failures.equal(result.get("mac", b"").hex(), mac, case, "the MAC")
    failures.equal(result.get("verify"), b"\x01", case, "verify's answer on the MAC")
    failures.equal(result.get("deep-verify"), b"\x01", case, "verify's answer after the deeper update")
    places = ("after-finish", "after-verify", "after-deep-update") + (("after-update",) if assembly else ())
    seen = {place: find(result.get(place, b""), words) for place in places}
    for place in places:
        if not failures.check(place in result, case, f"no {place} region printed"):
            continue
        if control:
            continue
        failures.check(not seen[place], case, f"{place}: {len(seen[place])} secret words left in the stack: "
                       + "; ".join(seen[place][:12]))
    if control:
        failures.check(any(seen.values()), case, "the control left no secret word behind: the scan cannot see")
    return depth(result.get("after-verify", b""))


def wipe_covers(failures, case, library, wipe, alignment=1):
    """The wipe reaches at least as deep as the library writes, and at most
    WIPE_MARGIN bytes below where its stack pointer went: the lowest byte
    written, rounded down to the stack pointer's alignment (the caller's
    stack pointer is aligned, and a frame may leave its lowest bytes
    unwritten)."""
    reached = -(-library // alignment) * alignment
    failures.check(library <= wipe <= reached + WIPE_MARGIN, case,
                   f"the wipe reaches {wipe} bytes below the caller, the library {library}")


def build_programs(failures, case, cwd, toolchain, board, opt, targets, definitions=()):
    """tests/cross configured for the target toolchain names (TARGETS) and board
    at opt (and the cache definitions given), the controls' sources in
    cwd, and targets built; the build folder, or None."""
    build = os.path.join(cwd, re.sub(r"[^A-Za-z0-9]+", "-", f"build-{toolchain}{opt}{''.join(definitions)}"))
    folders = {kind: os.path.join(cwd, kind) for kind in ("control", "depth", "deep-wipe")}
    for kind, folder in folders.items():
        if not os.path.isdir(folder):
            control_sources(folder, kind)
    toolchain_file, cache = TARGETS[toolchain]
    if toolchain_file:
        cache = ["--toolchain", os.path.join(harness.TOOLCHAINS, toolchain_file + ".cmake")] + cache
    steps = [["cmake", "-S", PROJECT, "-B", build] + cache + [
              f"-DBOARD={board}", f"-DOPT={opt}", f"-DCASE_DIR={cwd}", f"-DCONTROL_DIR={folders['control']}",
              f"-DDEPTH_DIR={folders['depth']}", f"-DDEEP_WIPE_DIR={folders['deep-wipe']}"] + list(definitions),
             ["cmake", "--build", build, "-j", "4", "--target"] + [t + ".elf" for t in targets]]
    for step in steps:
        proc = subprocess.run(step, capture_output=True, text=True, timeout=600)
        if not failures.check(proc.returncode == 0, case, f"{' '.join(step[:2])} fails:\n{proc.stdout[-3000:]}"
                              f"{proc.stderr[-3000:]}"):
            return None
    return build


def task_stack_checks(failures, case, words, run):
    """task-stack and its controls, run(library suffix) giving a build's
    output: returns the bytes of the task stack the library used and the
    wipe reached."""
    depths = {}
    for library, what in (("", None), ("-control", "the control without the wipes"),
                          ("-depth", "the build whose wipe stores back what it finds"),
                          ("-deep-wipe", "the control whose wipe reaches 1 KiB deeper")):
        where = f"{case}, task stack" + (f", {what}" if what else "")
        result = parse(run(library))
        failures.equal(result.get("verify"), b"\x01", where, "verify's answer on the task stack")
        stack, canary = result.get("task-stack", b""), result.get("canary", b"")
        if not failures.check(stack and canary, where, f"no task-stack or canary region printed: {result}"):
            continue
        touched = sum(1 for b in canary if b != CANARY)
        if library == "-deep-wipe":
            failures.check(touched > 0, where, "the canary area is untouched: the check cannot see")
            continue
        failures.check(touched == 0, where, f"{touched} bytes of the canary area below the task stack written")
        seen = find(stack, words)
        if library == "-depth":
            depths["library"] = depth(stack)
        elif library == "-control":
            failures.check(bool(seen), where, "the control left no secret word behind: the scan cannot see")
        else:
            failures.check(not seen, where, f"{len(seen)} secret words left in the task stack: "
                           + "; ".join(seen[:12]))
            depths["wipe"] = depth(stack)
    return depths.get("library"), depths.get("wipe")


def interrupt_checks(failures, case, words, run):
    """The interrupt programs, run(program) giving one's output: nothing
    left by the small handler, nor by the deep one with the masking; the
    deep one without it, the control, must leave words."""
    for program, what, control in (("interrupts-small", "an 8-byte handler", False),
                                   ("interrupts-deep-masked", "a deep handler, interrupts masked", False),
                                   ("interrupts-deep", "a deep handler, the control without the masking", True)):
        where = f"{case}, {what}"
        result = parse(run(program))
        failures.equal(result.get("verify"), b"\x01\x00" * 4, where, "verify's answers, right MAC and changed")
        ticks = int.from_bytes(result.get("ticks", b""), "big")
        failures.check(ticks >= MIN_TICKS, where, f"only {ticks} interrupts taken")
        seen = find(result.get("region", b""), words)
        if program.startswith("interrupts-deep"):
            failures.check("log" in result, where, "no log of the registers the handler found printed")
            seen += [f"{found} in the handler's log" for found in find(result.get("log", b""), words)]
        if control:
            failures.check(bool(seen), where, "the control left no secret word behind: the scan cannot see")
        else:
            failures.check("region" in result and not seen, where,
                           f"{len(seen)} secret words below main's frame or in the handler's log: "
                           + "; ".join(seen[:12]))


def device_programs(failures, oracle, cwd, label, toolchain, board, levels, variants, run, alignment,
                    task_stack=(), interrupts=False, definitions=()):
    """The table's row for one board: for each level and compression, the
    programs built and checked. variants are (suffix, name, assembly);
    task_stack the suffixes of those that run on the task stack (the
    compressions it is sized for); run(elf, interrupts) gives a program's
    output, interrupts true for the interrupt programs. Returns
    {(level, name): figures}: the stack below verify's caller the library
    used and the wipe reached, and on a task stack the same."""
    mac, words = make_case(oracle, cwd, 1691)
    figures = {}
    for opt in levels:
        targets = [f"residue{suffix}{library}" for suffix, _, _ in variants
                   for library in ("", "-control", "-depth", "-masked")]
        targets += [f"task-stack{suffix}{library}" for suffix, _, _ in variants if suffix in task_stack
                    for library in ("", "-control", "-depth", "-deep-wipe")]
        if interrupts:
            targets += [f"interrupts-{handler}{suffix}" for suffix, _, _ in variants
                        for handler in ("small", "deep", "deep-masked")]
        build = build_programs(failures, f"{label} {opt}", cwd, toolchain, board, opt, targets, definitions)
        if build is None:
            continue

        def elf(name):
            return os.path.join(build, name + ".elf")

        for suffix, name, assembly in variants:
            case = f"{label} {opt} {name}"
            reached = {}
            for library, what in (("", ""), ("-control", ", control without the wipes"),
                                  ("-masked", ", with HMAC_SHA256_MASK_INTERRUPTS")):
                result = parse(run(elf(f"residue{suffix}{library}"), False))
                reached[library] = check(failures, case + what, result, mac, words, library == "-control", assembly)
            result = parse(run(elf(f"residue{suffix}-depth"), False))
            failures.equal(result.get("mac", b"").hex(), mac, case + ", the wipe storing back what it finds", "the MAC")
            library_depth = depth(result.get("after-verify", b""))
            wipe_covers(failures, case, library_depth, reached[""], alignment)
            row = {"library": library_depth, "wipe": reached[""]}
            if suffix in task_stack:
                row["task library"], row["task wipe"] = task_stack_checks(
                    failures, case, words, lambda library: run(elf(f"task-stack{suffix}{library}"), False))
            if interrupts:
                interrupt_checks(failures, case, words, lambda program: run(elf(program + suffix), True))
            figures[opt, name] = row
    return figures


def print_figures(title, figures):
    """The depths as the README's table gives them."""
    print(f"{title}: stack below the caller of verify, in bytes: what the library wrote (the build whose wipe "
          "stores back what it finds) and how deep its wipe reached; the same on a task stack:")
    print("| target | build | compression | library | wipe | task stack: library | wipe |")
    print("|---|---|---|---|---|---|---|")
    for (target, opt, name), row in figures.items():
        task = (f"{row['task library']} | {row['task wipe']}" if row.get("task library") is not None
                else "| ").rstrip()
        print(f"| {target} | {opt} | {name} | {row['library']} | {row['wipe']} | {task} |")
