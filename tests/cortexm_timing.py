"""A cycle estimate for Cortex-M code from an exact execution profile
(tests/cortexm/profile_plugin.c under QEMU) and the disassembly
(arm-none-eabi-objdump -d), with the instruction timings of ARM's technical
reference manuals for zero-wait-state memory:

  Cortex-M0   DDI 0432C, table 3-1 ("Cortex-M0 instruction summary")
  Cortex-M0+  DDI 0484C, table 3-1
  Cortex-M3   DDI 0337I, table 18-1 ("Cortex-M3 instruction set summary"),
              with its notes on load/store pipelining and branches

What the tables leave open is taken as follows, and holds for the M4 as
well (DDI 0439B, table 3-1 gives it the same integer timings):
  - P, the M3's pipeline refill after a taken branch, is 1 to 3 cycles in
    the TRM (it depends on the alignment and width of the target); P = 2.
  - On the M3 (section 18.3, "Load/store timings") an LDR takes 2 cycles,
    or 1 when it follows an LDR (entered by falling through) whose result
    it does not use for its address; nothing pipelines after a store. STR
    with an immediate offset takes 1 cycle, its data written while the
    next instruction runs; with a register offset 2.
  - On the M3 a load or store whose address register (base or index) was
    written by the instruction just before it stalls a cycle: the address
    is formed in the decode stage, before that result is written back.
  - A POP or LDM that loads the PC costs the load of its N registers (1 + N)
    and then the refill of a taken branch (P on the M3; 2 on the M0 and 1
    on the M0+, whose taken branches take 3 and 2).
  - Multiplies and divides whose time depends on their operands are taken
    at their longest; they run only in the C library's start-up here.
  - The skipped instructions of an IT block take a cycle each, as they do.
Flash wait states, the M3/M4's instruction fetch of unaligned 32-bit
instructions and the bus matrix are not modelled."""

import re
import subprocess

CONDITIONS = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"}

ALU = {"adc", "adcs", "add", "adds", "addw", "adr", "and", "ands", "asr", "asrs", "bfc", "bfi", "bic", "bics",
       "clz", "cmn", "cmp", "eor", "eors", "lsl", "lsls", "lsr", "lsrs", "mov", "movs", "movw", "movt", "mvn",
       "mvns", "neg", "negs", "nop", "orn", "orns", "orr", "orrs", "rbit", "rev", "rev16", "revsh", "ror",
       "rors", "rrx", "rrxs", "rsb", "rsbs", "sbc", "sbcs", "sbfx", "sub", "subs", "subw", "sxtb", "sxth", "teq",
       "tst", "ubfx", "uxtb", "uxth", "it", "itt", "ite", "ittt", "itte", "itet", "itee", "itttt", "ittte",
       "ittet", "ittee", "itett", "itete", "iteet", "iteee", "cpsid", "cpsie", "dmb", "dsb", "isb", "bkpt",
       "svc", "wfi", "wfe", "sev", "yield", "mrs", "msr", "ssat", "usat"}
# Registers the ALU instruction does not write (it sets only flags, or nothing).
NO_DESTINATION = {"cmn", "cmp", "teq", "tst", "nop", "cpsid", "cpsie", "dmb", "dsb", "isb", "bkpt", "svc", "wfi",
                  "wfe", "sev", "yield", "msr"}
LOADS = {"ldr", "ldrb", "ldrh", "ldrsb", "ldrsh", "ldrex", "ldrexb", "ldrexh", "ldrt", "ldrbt", "ldrht"}
STORES = {"str", "strb", "strh", "strex", "strexb", "strexh", "strt", "strbt", "strht"}
DOUBLES = {"ldrd", "strd"}
MULTIPLES = {"ldm", "ldmia", "ldmfd", "ldmdb", "ldmea", "pop", "stm", "stmia", "stmea", "stmdb", "stmfd", "push"}
BRANCHES = {"b", "bl", "bx", "blx", "cbz", "cbnz", "tbb", "tbh"}
MULTIPLIES = {"mul", "muls", "mla", "mls", "umull", "smull", "umlal", "smlal", "udiv", "sdiv"}
KNOWN = ALU | LOADS | STORES | DOUBLES | MULTIPLES | BRANCHES | MULTIPLIES

# Cycles per instruction class and core; the notes above say where a table
# leaves a choice. "refill" is what a PC load costs after the loads.
CORES = {
    "cortex-m0": {"alu": 1, "load": 2, "store": 2, "store_indexed": 2, "pipelined": None, "address_stall": 0, "branch_taken": 3,
                  "branch_not_taken": 1, "bl": 4, "bx": 3, "refill": 2, "table_branch": None,
                  "mul": 1, "mla": None, "long_mul": None, "div": None},
    "cortex-m0plus": {"alu": 1, "load": 2, "store": 2, "store_indexed": 2, "pipelined": None, "address_stall": 0, "branch_taken": 2,
                      "branch_not_taken": 1, "bl": 3, "bx": 2, "refill": 1, "table_branch": None,
                      "mul": 1, "mla": None, "long_mul": None, "div": None},
    "cortex-m3": {"alu": 1, "load": 2, "store": 1, "store_indexed": 2, "pipelined": 1, "address_stall": 1, "branch_taken": 3,
                  "branch_not_taken": 1, "bl": 3, "bx": 3, "refill": 2, "table_branch": 4,
                  "mul": 1, "mla": 2, "long_mul": 5, "div": 12},
}

LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{4}(?: [0-9a-f]{4})?)\s*\t(\S+)\s*([^;<]*)")
REGISTER = re.compile(r"\b(r1[0-5]|r[0-9]|sp|lr|pc|ip|fp|sl|sb)\b")
ALIASES = {"ip": "r12", "fp": "r11", "sl": "r10", "sb": "r9", "sp": "r13", "lr": "r14", "pc": "r15"}


class ModelError(Exception):
    pass


def registers(text):
    """The registers named in text, ranges such as r4-r7 expanded."""
    found = []
    for m in re.finditer(r"\b(r1[0-5]|r[0-9]|sp|lr|pc|ip|fp|sl|sb)(?:-(r1[0-5]|r[0-9]))?\b", text):
        first = ALIASES.get(m.group(1), m.group(1))
        if m.group(2):
            found += [f"r{n}" for n in range(int(first[1:]), int(m.group(2)[1:]) + 1)]
        else:
            found.append(first)
    return found


def base_mnemonic(mnemonic):
    """The mnemonic without its width suffix and condition: b for bne.n."""
    m = re.sub(r"\.[nw]$", "", mnemonic)
    if m in KNOWN:
        return m
    if m[-2:] in CONDITIONS and m[:-2] in KNOWN:
        return m[:-2]
    raise ModelError(f"no timing for the instruction {mnemonic}")


class Instruction:
    def __init__(self, address, size, mnemonic, operands):
        self.address, self.size, self.text = address, size, f"{mnemonic} {operands}".strip()
        self.kind = base_mnemonic(mnemonic)
        operands = operands.strip()
        inside = re.search(r"\[([^\]]*)\]", operands)
        self.address_registers = set(registers(inside.group(1))) if inside else set()
        self.indexed = inside is not None and len(registers(inside.group(1))) > 1
        if self.kind in MULTIPLES:
            self.address_registers = {"r13"} if self.kind in ("push", "pop") else set(registers(operands)[:1])
        self.list_length = len(registers(operands[operands.find("{"):])) if "{" in operands else 0
        self.written = self._written(operands)

    def _written(self, operands):
        regs = registers(operands)
        kind = self.kind
        writeback = "!" in operands or re.search(r"\],\s*#", operands) is not None
        if kind in ALU:
            return set() if kind in NO_DESTINATION or kind.startswith("it") or not regs else {regs[0]}
        if kind in MULTIPLIES:
            return set(regs[:2] if kind in ("umull", "smull", "umlal", "smlal") else regs[:1])
        if kind in LOADS or kind == "ldrd":
            loaded = set(regs[:2] if kind == "ldrd" else regs[:1])
            return loaded | (self.address_registers if writeback else set())
        if kind in STORES or kind == "strd":
            return set(registers(operands[operands.find("["):])[:1]) if writeback else set()
        if kind in ("pop", "ldm", "ldmia", "ldmfd", "ldmdb", "ldmea"):
            listed = set(registers(operands[operands.find("{"):]))
            return listed | (self.address_registers if writeback or kind == "pop" else set())
        if kind in MULTIPLES:
            return self.address_registers if writeback or kind == "push" else set()
        if kind in ("bl", "blx"):
            return {"r14"}
        return set()

    def loads_pc(self):
        return "r15" in self.written and self.kind not in BRANCHES


def disassemble(elf):
    """Every instruction of the ELF's code by address."""
    out = subprocess.run(["arm-none-eabi-objdump", "-d", elf], capture_output=True, text=True, check=True).stdout
    listing = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if m and not m.group(3).startswith("."):
            size = 2 * len(m.group(2).split())
            address = int(m.group(1), 16)
            listing[address] = (size, m.group(3), m.group(4))
    return listing


def read_profile(path):
    """ADDRESS SIZE EXECUTED LEFT FALLEN_INTO lines, by address."""
    profile = {}
    with open(path) as f:
        for line in f:
            address, size, executed, left, fallen = line.split()
            profile[int(address, 16)] = (int(size), int(executed), int(left), int(fallen))
    return profile




def instruction_cycles(core, instruction, previous, executed, left, fallen):
    """Cycles of all the executions of one instruction. previous is the
    instruction just before it in memory, the one it falls through from."""
    t = CORES[core]
    kind = instruction.kind

    def needs(key):
        if t[key] is None:
            raise ModelError(f"{instruction.text} at {instruction.address:#x} does not run on a {core}")
        return t[key]

    if kind in BRANCHES:
        # A branch is taken when control left it; an unconditional one always
        # does, a conditional one (in an IT block too) may not.
        taken = {"bl": "bl", "bx": "bx", "blx": "bx", "tbb": "table_branch", "tbh": "table_branch"}.get(
            kind, "branch_taken")
        return left * needs(taken) + (executed - left) * t["branch_not_taken"]
    if kind in MULTIPLES:
        cycles = executed * (1 + instruction.list_length)
        if instruction.loads_pc():
            cycles += executed * t["refill"]
        return cycles + stall(t, instruction, previous, fallen)
    if kind in DOUBLES:
        needs("pipelined")
        return executed * 3 + stall(t, instruction, previous, fallen)
    if kind in STORES:
        return executed * t["store_indexed" if instruction.indexed else "store"] + \
            stall(t, instruction, previous, fallen)
    if kind in LOADS:
        cycles = executed * t["load"]
        if t["pipelined"] is not None and previous is not None and previous.kind in LOADS and \
                not instruction.address_registers & previous.written:
            cycles -= fallen * (t["load"] - t["pipelined"])
        if instruction.loads_pc():
            cycles += executed * t["refill"]
        return cycles + stall(t, instruction, previous, fallen)
    if kind in ("mul", "muls"):
        return executed * t["mul"]
    if kind in ("mla", "mls"):
        return executed * needs("mla")
    if kind in ("umull", "smull", "umlal", "smlal"):
        return executed * needs("long_mul")
    if kind in ("udiv", "sdiv"):
        return executed * needs("div")
    if "r15" in instruction.written:
        return executed * (t["alu"] + t["refill"])
    return executed * t["alu"]


def stall(t, instruction, previous, fallen):
    if previous is not None and t["address_stall"] and instruction.address_registers & previous.written:
        return fallen * t["address_stall"]
    return 0


def estimate(profile, listing, core, within=None):
    """(instructions, cycles) of the profiled run on core; within, a function
    of the address, limits both to part of the code."""
    decoded = {}

    def decode(address):
        if address not in decoded:
            if address not in listing:
                return None
            size, mnemonic, operands = listing[address]
            decoded[address] = Instruction(address, size, mnemonic, operands)
        return decoded[address]

    instructions = cycles = 0
    for address, (size, executed, left, fallen) in sorted(profile.items()):
        if within is not None and not within(address):
            continue
        instruction = decode(address)
        if instruction is None:
            raise ModelError(f"the profile ran {address:#x}, which the disassembly does not show")
        previous = None
        if fallen:
            previous = decode(address - 2) if address - 2 in listing and listing[address - 2][0] == 2 else \
                decode(address - 4) if address - 4 in listing and listing[address - 4][0] == 4 else None
        instructions += executed
        cycles += instruction_cycles(core, instruction, previous, executed, left, fallen)
    return instructions, cycles


def symbols(elf):
    """name -> (start, end) of every sized function."""
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTwW":
            start = int(fields[0], 16) & ~1
            found[fields[3]] = (start, start + int(fields[1], 16))
    return found
