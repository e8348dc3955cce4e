"""A cycle estimate for RV32 code from an exact execution profile
(tests/cortexm/profile_plugin.c under qemu-system-riscv32, with full=on)
and the disassembly (riscv64-unknown-elf-objdump -d -M no-aliases), for two
cores, from their documented timings with memory of zero wait states and
no bus stalls:

  Hazard3 (the RP2350's RISC-V cores), its documentation's "Instruction
  Cycle Counts":
    - ALU operations, shifts, lui, auipc, Zba/Zbb/Zbs (ror, rori, andn,
      rev8, ...): 1 cycle.
    - jal, jalr: 2. A conditional branch: 1 not taken, 2 taken.
    - A jump or taken branch to a 32-bit instruction that is not 4-byte
      aligned: 1 more (two bus fetches). Counted for every entry into such
      an instruction other than by falling through.
    - lw, lh, lhu, lb, lbu: 1, or 2 when the next instruction uses the
      loaded value in execute: as an ALU or branch operand, a jump's base
      or a store's address; as a store's data it costs nothing.
    - mul (fast multiplier): 1, or 2 when the next instruction uses it;
      mulh*, div*, rem*: 18 to 20, taken as 20.
    - sw, sh, sb: 1. Compressed instructions as their 32-bit forms.
  SiFive E31, the E31 Core Complex Manual, sections 3.2 and 3.3:
    - Single issue, fully bypassed: 1 cycle an instruction, plus the
      interlocks on read-after-write: lw has a two-cycle result latency,
      lh, lhu, lb and lbu three, CSR reads three, mul five, div and rem up
      to 33 (taken as 33). An instruction that reads the result d
      instructions after the producer waits latency - d cycles; the walk
      stops at the first control transfer.
    - Correctly predicted control flow costs nothing, a misprediction 3
      cycles. The predictor is the plugin's: a 2-bit counter per branch,
      starting weakly not taken, whose taken guess needs a target seen
      before; no table is finite, so no two branches share an entry, and
      every return is predicted once its return has been taken before (the
      return-address stack).
Neither core has Zknh: code with sha256sum0 and the like has no cycle
figure here. The CSR instructions are not in Hazard3's table either.
Interrupts, flash wait states and the caches of the parts these cores are
in are not modelled."""

import re
import subprocess

REGISTER = re.compile(r"\b(zero|ra|sp|gp|tp|fp|t[0-6]|s1[01]|s[0-9]|a[0-7])\b")

ALU = {"add", "addi", "sub", "and", "andi", "or", "ori", "xor", "xori", "sll", "slli", "srl", "srli", "sra",
       "srai", "slt", "slti", "sltu", "sltiu", "lui", "auipc",
       # Zba, Zbb, Zbkb, Zbs
       "sh1add", "sh2add", "sh3add", "andn", "orn", "xnor", "clz", "ctz", "cpop", "max", "maxu", "min", "minu",
       "sext.b", "sext.h", "zext.h", "rol", "ror", "rori", "orc.b", "rev8", "pack", "packh", "brev8", "zip",
       "unzip", "bclr", "bclri", "bext", "bexti", "binv", "binvi", "bset", "bseti",
       "fence", "fence.i",
       "c.add", "c.addi", "c.addi16sp", "c.addi4spn", "c.li", "c.lui", "c.mv", "c.and", "c.andi", "c.or",
       "c.xor", "c.sub", "c.slli", "c.srli", "c.srai", "c.nop"}
ZKNH = {"sha256sum0", "sha256sum1", "sha256sig0", "sha256sig1"}
# Result latency on the E31, by mnemonic.
LOADS = {"lw": 2, "c.lw": 2, "c.lwsp": 2, "lh": 3, "lhu": 3, "lb": 3, "lbu": 3}
STORES = {"sw", "sh", "sb", "c.sw", "c.swsp"}
BRANCHES = {"beq", "bne", "blt", "bge", "bltu", "bgeu", "c.beqz", "c.bnez"}
JUMPS = {"jal", "jalr", "c.j", "c.jal", "c.jr", "c.jalr"}
MUL = {"mul"}
LONG = {"mulh", "mulhu", "mulhsu", "div", "divu", "rem", "remu"}
CSR = {"csrrw", "csrrs", "csrrc", "csrrwi", "csrrsi", "csrrci"}
SYSTEM = {"ecall", "ebreak", "c.ebreak", "wfi", "mret"}
# Two-operand compressed forms, whose destination is a source too.
READS_DESTINATION = {"c.add", "c.addi", "c.addi16sp", "c.and", "c.andi", "c.or", "c.xor", "c.sub", "c.slli",
                     "c.srli", "c.srai"}
KNOWN = ALU | ZKNH | set(LOADS) | STORES | BRANCHES | JUMPS | MUL | LONG | CSR | SYSTEM

CORES = ("hazard3", "e31")
# Cycles each core's rules need beyond those written in estimate().
HAZARD3 = {"jump": 2, "branch_taken": 2, "branch_not_taken": 1, "misaligned_target": 1, "load_use": 1,
           "mul_use": 1, "long": 20}
E31 = {"mispredict": 3, "mul": 5, "long": 33, "csr": 3}

LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]+)\s+\t(\S+)\s*([^#<]*)")


class ModelError(Exception):
    pass


class Instruction:
    def __init__(self, address, size, mnemonic, operands):
        if mnemonic not in KNOWN:
            raise ModelError(f"no timing for the instruction {mnemonic} at {address:#x}")
        self.address, self.size, self.kind, self.text = address, size, mnemonic, f"{mnemonic} {operands}".strip()
        regs = REGISTER.findall(operands)
        inside = re.search(r"\(([^)]*)\)", operands)
        base = REGISTER.findall(inside.group(1)) if inside else []
        self.written = None
        self.reads = set()
        # The registers an address is formed from, where there is one.
        self.base = set(base)
        if mnemonic in STORES:
            self.reads = {regs[0]} | set(base)
        elif mnemonic in BRANCHES or mnemonic in ("c.jr",):
            self.reads = set(regs)
        elif mnemonic in ("c.jal", "c.jalr"):
            self.written = "ra"
            self.reads = set(regs)
        elif mnemonic == "c.j" or mnemonic in SYSTEM:
            pass
        elif mnemonic in LOADS or mnemonic == "jalr":
            self.written = regs[0]
            self.reads = set(base)
        elif mnemonic == "jal":
            self.written = regs[0] if regs else "ra"
        elif mnemonic in READS_DESTINATION:
            self.written = regs[0]
            self.reads = set(regs)
        elif regs:
            self.written = regs[0]
            self.reads = set(regs[1:])
        if self.written == "zero":
            self.written = None
        self.reads.discard("zero")

    def control(self):
        return self.kind in BRANCHES or self.kind in JUMPS or self.kind in SYSTEM

    def latency(self):
        """The E31's result latency, 1 where the next instruction never waits."""
        if self.kind in LOADS:
            return LOADS[self.kind]
        if self.kind in MUL:
            return E31["mul"]
        if self.kind in LONG:
            return E31["long"]
        if self.kind in CSR:
            return E31["csr"]
        return 1


def disassemble(elf):
    """Every instruction of the ELF's code by address: (size, mnemonic,
    operands)."""
    out = subprocess.run(["riscv64-unknown-elf-objdump", "-d", "-M", "no-aliases", elf], capture_output=True,
                         text=True, check=True).stdout
    listing = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if m and not m.group(3).startswith("."):
            listing[int(m.group(1), 16)] = (len(m.group(2)) // 2, m.group(3), m.group(4).strip())
    return listing


def read_profile(path):
    """ADDRESS SIZE EXECUTED LEFT FALLEN_INTO MISPREDICTED MISALIGNED lines,
    by address."""
    profile = {}
    with open(path) as f:
        for line in f:
            address, *counts = line.split()
            if len(counts) != 6:
                raise ModelError(f"{path}: a profile taken without full=on")
            profile[int(address, 16)] = tuple(int(c) for c in counts)
    return profile


def difference(more, less):
    """The profile of what the run more did beyond the run less, by address:
    the start-up and exit code both ran alike drop out. The model is linear
    in the counts, so its estimate of the difference is the difference of
    its estimates."""
    found = {}
    for address in set(more) | set(less):
        a, b = more.get(address), less.get(address)
        size = (a or b)[0]
        counts = tuple(x - y for x, y in zip((a or (size,) + (0,) * 6)[1:], (b or (size,) + (0,) * 6)[1:]))
        if any(counts):
            found[address] = (size,) + counts
    return found


def estimate(profile, listing, core, within=None):
    """(instructions, cycles) of the profiled run on core ("hazard3" or
    "e31"); within, a function of the address, limits both to part of the
    code."""
    decoded = {}

    def decode(address):
        if address not in decoded:
            if address not in listing:
                return None
            decoded[address] = Instruction(address, *listing[address])
        return decoded[address]

    instructions = cycles = 0
    for address, (size, executed, left, fallen, mispredicted, _) in sorted(profile.items()):
        if within is not None and not within(address):
            continue
        insn = decode(address)
        if insn is None:
            raise ModelError(f"the profile ran {address:#x}, which the disassembly does not show")
        instructions += executed
        if core == "hazard3":
            cycles += hazard3_cycles(insn, decode(address + insn.size), executed, left)
            if insn.size == 4 and address % 4 == 2:
                cycles += (executed - fallen) * HAZARD3["misaligned_target"]
        elif core == "e31":
            cycles += executed + mispredicted * E31["mispredict"]
            cycles += executed * e31_stall(insn, decode)
        else:
            raise ModelError(f"no model of {core}")
    return instructions, cycles


def hazard3_cycles(insn, following, executed, left):
    """Hazard3's cycles for the executions of insn, left of them taken
    branches; following is the instruction after it in memory."""
    kind = insn.kind
    if kind in ZKNH:
        raise ModelError(f"{insn.text} at {insn.address:#x}: Hazard3 has no Zknh")
    if kind in CSR or kind in SYSTEM:
        raise ModelError(f"{insn.text} at {insn.address:#x}: no Hazard3 timing for it")
    if kind in BRANCHES:
        return left * HAZARD3["branch_taken"] + (executed - left) * HAZARD3["branch_not_taken"]
    if kind in JUMPS:
        return executed * HAZARD3["jump"]
    if kind in LONG:
        return executed * HAZARD3["long"]
    if kind in LOADS or kind in MUL:
        # A load or multiply never leaves the straight line, so the
        # instruction after it in memory is the next to run.
        used = following is not None and insn.written is not None and (
            insn.written in following.base if following.kind in STORES else insn.written in following.reads)
        extra = HAZARD3["load_use" if kind in LOADS else "mul_use"] if used else 0
        return executed * (1 + extra)
    return executed


def e31_stall(insn, decode):
    """The cycles the first reader of insn's result waits for it, per
    execution of insn: latency - d for a reader d instructions on, looked
    for along the straight line up to the first control transfer."""
    latency = insn.latency()
    if latency == 1 or insn.written is None:
        return 0
    address = insn.address + insn.size
    for distance in range(1, latency):
        reader = decode(address)
        if reader is None:
            return 0
        if insn.written in reader.reads:
            return latency - distance
        if reader.control() or reader.written == insn.written:
            return 0
        address += reader.size
    return 0


def count(profile, within=None):
    """The instructions the profile ran, for code no model times."""
    return sum(counts[1] for address, counts in profile.items() if within is None or within(address))


def misaligned(profile, within=None):
    """Addresses of the instructions that made a memory access at an
    address not a multiple of its size, and how many."""
    return {address: counts[5] for address, counts in profile.items()
            if counts[5] and (within is None or within(address))}


def symbols(elf):
    """name -> (start, end) of every sized function or object."""
    out = subprocess.run(["riscv64-unknown-elf-nm", "-S", elf], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4:
            start = int(fields[0], 16)
            found[fields[3]] = (start, start + int(fields[1], 16))
    return found
