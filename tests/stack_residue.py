"""The stack-residue check shared by the AVR and Cortex-M legs: the words
to look for in what tests/device/stack_residue.c prints, the scan, and the
control build without the stack wipe.

The words are those of the inner and outer state, the MAC, the inner
digest (the outer hash's message) and the working variables of the last
compression (the MAC's words less the outer state's), each in either byte
order at any offset."""

import hashlib
import os
import random
import re

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "device", "src")
PROGRAM = os.path.join(HERE, "device", "stack_residue.c")
PAINT = 0xa5
# The stack wipe's stores; the control keeps the rest of the wipe, so that
# every frame is laid out as in the real build and the depth it shows is
# the library's own.
WIPE_STORES = "        clear_stack_area(area + skip, n - skip);\n"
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


def secret_words(key, inner, outer, msg, mac_hex):
    """Name and value of every word that must not stay behind."""
    mac = bytes.fromhex(mac_hex)
    block = bytes(b ^ 0x36 for b in key.ljust(64, b"\0"))
    digest = hashlib.sha256(block + msg).digest()
    be = [int.from_bytes(mac[i:i + 4], "big") for i in range(0, 32, 4)]
    inner_words = [int(w, 16) for w in inner]
    outer_words = [int(w, 16) for w in outer]
    words = {}
    for i in range(8):
        words[f"inner state word {i}"] = inner_words[i]
        words[f"outer state word {i}"] = outer_words[i]
        words[f"MAC word {i}"] = be[i]
        words[f"inner digest word {i}"] = int.from_bytes(digest[4 * i:4 * i + 4], "big")
        words[f"last working variable {'abcdefgh'[i]}"] = (be[i] - outer_words[i]) & MASK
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


def control_sources(cwd, sources):
    """Copies of sources without the stack wipe and without the assembly's
    wipe of what it keeps on the stack (the AVR's entry state; on the
    Cortex-M the parked working variables, where the last ones are left
    instead; the RV32 assembly, which keeps nothing there, leaves its last
    words in its frame): a build that leaves state behind, which the scan
    must find."""
    copies = []
    for source in sources:
        with open(source) as f:
            text = f.read()
        if source.endswith("hmac_sha256.c"):
            assert text.count(WIPE_STORES) == 1, "the stack wipe's stores are not where the control expects them"
            text = text.replace(WIPE_STORES, "        (void)area;\n        (void)skip;\n        (void)clear_stack_area;\n")
        elif source.endswith("hmac_sha256_avr.S"):
            text, n = ASSEMBLY_WIPE.subn(r"ld \1, X+\n", text)
            assert n == 4, "the assembly's wipe is not where the control expects it"
        elif source.endswith("hmac_sha256_armv7m.S"):
            assert text.count(ARMV7M_WIPE) == 1, "the assembly's wipe is not where the control expects it"
            text = text.replace(ARMV7M_WIPE, ARMV7M_LEAK)
        elif source.endswith("hmac_sha256_armv6m.S"):
            assert text.count(ARMV6M_WIPE) == 1, "the assembly's wipe is not where the control expects it"
            text = text.replace(ARMV6M_WIPE, ARMV6M_LEAK)
        elif source.endswith("hmac_sha256_rv32.S"):
            assert text.count(RV32_RETURN) == 1, "the assembly's return is not where the control expects it"
            text = text.replace(RV32_RETURN, RV32_LEAK)
        copy = os.path.join(cwd, "control-" + os.path.basename(source))
        with open(copy, "w") as f:
            f.write(text)
        copies.append(copy)
    return copies


def check(failures, case, result, mac, words, control, assembly):
    """The checks on one run: the MAC, verify's answer, nothing found after
    finish and verify (and, for the assembly, after an update); the control
    must show residue. Returns the depth the library reached."""
    failures.equal(result.get("mac", b"").hex(), mac, case, "the MAC")
    failures.equal(result.get("verify"), b"\x01", case, "verify's answer on the MAC")
    places = ("after-finish", "after-verify") + (("after-update",) if assembly else ())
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


# How far below the deepest byte the library wrote its wipe may write.
WIPE_MARGIN = 32


def wipe_covers(failures, case, library, wipe, alignment=1):
    """The wipe reaches at least as deep as the control showed the library
    writes, and at most WIPE_MARGIN bytes below where its stack pointer
    went: the lowest byte written, rounded down to the stack pointer's
    alignment (the caller's stack pointer is aligned, and a frame may leave
    its lowest bytes unwritten)."""
    reached = -(-library // alignment) * alignment
    failures.check(library <= wipe <= reached + WIPE_MARGIN, case,
                   f"the wipe reaches {wipe} bytes below the caller, the library {library}")
