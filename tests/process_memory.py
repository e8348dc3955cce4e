"""Reading a live process's memory as root, for the checks that no key
material is left in it: its writable regions, the zero-filled statics of
its program file, and the system call it is blocked in; what is sought
there for a key and its states; and what the process says of itself."""

import os
import struct
import subprocess
import sys
import time

from terminal import STEP_TIMEOUT

REGION_LIMIT = 256 << 20


def memory_runs(pid, needles):
    """The needles found in the writable memory of process pid, read as root
    through /proc/PID/mem, each with the region it was found in."""
    found = []
    with open(f"/proc/{pid}/maps") as f:
        regions = [line.split() for line in f]
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for region in regions:
            start, end = (int(x, 16) for x in region[0].split("-"))
            if "r" not in region[1] or "w" not in region[1] or region[-1] in ("[vvar]", "[vsyscall]"):
                continue
            # A sanitizer's shadow and allocator reserve terabytes: they are
            # not the tool's own buffers, which the plain build shows.
            if end - start > REGION_LIMIT:
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue
            for needle in needles:
                if needle in data:
                    found.append((needle, region[-1] if len(region) > 5 else "anonymous"))
    return found


PT_LOAD, PF_W, ET_DYN = 1, 2, 3


def zero_filled_parts(path):
    """The zero-filled parts (.bss) of the writable loadable segments of an
    ELF64 little-endian program, as (address, size) pairs, and whether the
    program is position independent."""
    with open(path, "rb") as f:
        head = f.read(64)
        e_type = int.from_bytes(head[16:18], "little")
        phoff = int.from_bytes(head[32:40], "little")
        phentsize = int.from_bytes(head[54:56], "little")
        phnum = int.from_bytes(head[56:58], "little")
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    segments = []
    for i in range(phnum):
        entry = table[i * phentsize:(i + 1) * phentsize]
        p_type, p_flags = int.from_bytes(entry[0:4], "little"), int.from_bytes(entry[4:8], "little")
        if p_type == PT_LOAD and p_flags & PF_W:
            address, in_file, in_memory = (int.from_bytes(entry[at:at + 8], "little") for at in (16, 32, 40))
            segments.append((address + in_file, in_memory - in_file))
    return segments, e_type == ET_DYN


def own_words(pid, tool):
    """The 32-bit words of the tool's zero-initialised statics, where SHA_2
    keeps its temporaries: the zero-filled part its program file names, and
    no more, since a sanitizer's runtime maps its own memory right after it."""
    segments, relocated = zero_filled_parts(tool)
    base = 0
    if relocated:
        with open(f"/proc/{pid}/maps") as f:
            base = min(int(line.split("-")[0], 16) for line in f
                       if line.split()[-1] == tool and int(line.split()[2], 16) == 0)
    words = []
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for address, size in segments:
            mem.seek(base + address)
            data = mem.read(size)
            words += [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - 3, 4)]
    return words


def sums_to(words, target):
    """Whether two of the words add up to target modulo 2^32."""
    present = set(words)
    return any((target - w) % (1 << 32) in present for w in words)


def sleep_mark(task):
    """A task's state and its two counts of context switches, which any
    user may read: unchanged across a look, the task slept all through it."""
    with open(f"{task}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return (fields["State"].split()[0], fields["voluntary_ctxt_switches"].strip(),
            fields["nonvoluntary_ctxt_switches"].strip())


def blocked_in(pid, tid=None):
    """The number of the system call that thread tid of process pid (its
    main thread by default) sleeps in, and its first three arguments; None
    while it runs, or is stopped, which a tracer's stop at a call's entry is
    too. The syscall file is read between two looks at the task's state that
    find it asleep and not switched in between, so the call is the one it
    sleeps in, not one it passed through."""
    task = f"/proc/{pid}/task/{tid or pid}"
    try:
        before = sleep_mark(task)
        with open(f"{task}/syscall") as f:
            fields = f.read().split()
        after = sleep_mark(task)
    except (FileNotFoundError, ProcessLookupError):
        return None
    if before != after or before[0] != "S" or fields[0] == "running" or len(fields) < 4:
        return None
    return (int(fields[0]),) + tuple(int(x, 16) for x in fields[1:4])


def tree(pid):
    """Process pid and its descendants, each with its threads: [(pid, [tid...])]."""
    found = []
    try:
        tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return found
    found.append((pid, tids))
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except FileNotFoundError:
            continue
        for child in children:
            found += tree(child)
    return found


def wait_blocked(pid, predicate, threads=False):
    """The call, as blocked_in gives it, that process pid or one of its
    descendants (with threads, any of their threads) sleeps in and for which
    predicate(pid, call) holds, waited for up to a step's timeout; None if
    none does by then."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while True:
        for process, tids in tree(pid):
            for tid in tids if threads else [process]:
                call = blocked_in(process, tid)
                if call is not None and predicate(process, call):
                    return call
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)


# A count and a timeout no other call of a starting interpreter passes.
PROBE_BYTES = (1 << 20) + 12345
PROBE_MS = (1 << 20) + 12345
# Each helper's code, the end of the pipe it is given, and how its call looks.
PROBES = (("import os; os.read(0, %d)" % PROBE_BYTES, 0, lambda call: call[1] == 0 and call[3] == PROBE_BYTES),
          ("import os; os.write(1, bytes(%d))" % PROBE_BYTES, 1, lambda call: call[1] == 1 and call[3] == PROBE_BYTES),
          ("import select; p = select.poll(); p.register(0, select.POLLIN); p.poll(%d)" % PROBE_MS, 0,
           lambda call: call[2] == 1 and call[3] == PROBE_MS))


def call_numbers():
    """The system call numbers of read, write and poll on this machine, seen
    in helpers blocked reading an empty pipe, writing to a full one and
    polling the empty one."""
    numbers = []
    for code, end, looks in PROBES:
        r, w = os.pipe()
        ends = {"stdin": r} if end == 0 else {"stdout": w}
        helper = subprocess.Popen([sys.executable, "-c", code], **ends)
        try:
            call = wait_blocked(helper.pid, lambda _, c: looks(c))
            numbers.append(call[0] if call else None)
        finally:
            helper.kill()
            helper.wait()
            os.close(r)
            os.close(w)
    return numbers


def polled(pid, call):
    """The descriptor and events of the one entry of a poll call with no
    timeout (-1), read from the process's memory; None for any other."""
    _, fds, count, timeout = call
    if count != 1 or timeout & 0xffffffff != 0xffffffff:
        return None
    try:
        with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
            mem.seek(fds)
            fd, events = struct.unpack("=ih", mem.read(6))
    except OSError:
        return None
    return fd, events


def runs_of(data, length):
    return {data[i:i + length] for i in range(len(data) - length + 1)}


WORD = 4


def key_words_reversed(key):
    """Each 4-byte word of the key with its bytes reversed, as a
    little-endian host stores the big-endian words of the key block."""
    return {key[i:i + WORD][::-1] for i in range(0, len(key) - WORD + 1, WORD)}


# Runs of this many bytes of a key, and of characters of its hex text.
RUN = 4
HEX_RUN = 16


def key_needles(key):
    """Every run of the key that memory must not hold, in either byte order
    of its words (a little-endian host keeps the key block's big-endian
    words byte-reversed), and of its hex text."""
    return runs_of(key, RUN) | key_words_reversed(key) | runs_of(key.hex().encode(), HEX_RUN)


def state_needles(inner, outer):
    """The words of the states, as a little-endian host stores them, and as
    the report's digits."""
    return {int(w, 16).to_bytes(4, "little") for w in inner + outer} | {w[2:].encode() for w in inner + outer}


def last_round(outer):
    """The sum of the last round's two temporaries that, with H0, gives the
    outer state's first word."""
    return (int(outer[0], 16) - 0x6a09e667) % (1 << 32)


def scanner_finds(key):
    """(whether it holds, what) for the scan of a process that holds the key
    in byte order and one that holds it as little-endian words: the control
    that the scanner finds a key where it is. Its hex text, which the holder
    was given, is not sought."""
    needles = runs_of(key, RUN) | key_words_reversed(key)
    reversed_key = b"".join(key[i:i + WORD][::-1] for i in range(0, len(key), WORD))
    checks = []
    for held, name in ((key, "in byte order"), (reversed_key, "as little-endian words")):
        holder = subprocess.Popen([sys.executable, "-c", "import sys, time; k = bytearray.fromhex(sys.argv[1]); "
                                   "print(flush=True); time.sleep(60)", held.hex()], stdout=subprocess.PIPE)
        holder.stdout.readline()
        try:
            checks.append((bool(memory_runs(holder.pid, needles)), f"the scanner finds the key held {name}"))
        finally:
            holder.kill()
            holder.wait()
    return checks


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return [line.split()[1:] for line in f if line.startswith(field + ":")]


def core_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        return [line.split()[4:6] for line in f if line.startswith("Max core file size")]
