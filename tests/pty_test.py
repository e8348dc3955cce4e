"""What only a terminal or a live descriptor shows: the key is not echoed,
each pause waits for one key, the terminal settings after a run, a
rejection, an end of input, a read error or a signal are those from before,
and input that arrives late or output that fails are handled. Each case is
a row of pty.cases: the tool's session and its steps, each of which sends
bytes or checks something within a short timeout; a failure names the case,
the step's line and the screen. The sessions, job control and strace's
stops are terminal.py's; the memory scans process_memory.py's."""

import array
import fcntl
import os
import re
import resource
import select
import shlex
import shutil
import signal
import sys
import termios
import time

import harness
import process_memory as memory
from terminal import STEP_TIMEOUT, Job, Session, eventually, leader, poll_timeout_ms, stopped_by_strace

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "pty.cases")
TEXTS = {"@hex-prompt": harness.HEX_PROMPT, "@prompt": harness.ASCII_PROMPT, "@pause": harness.PAUSE,
         "@too-long": harness.TOO_LONG, "@quit": "To quit, type q and enter", "@inner": harness.INNER_TITLE}
SESSION = ("file", "terminal", "nonblocking", "lflags", "as", "leader", "stdin", "stdout", "fsize", "command", "tool",
           "secret", "only", "needs")
NEEDS = {"root": lambda: os.geteuid() == 0 or "reading another process's memory or system call needs root",
         "strace": lambda: bool(shutil.which("strace")) or "strace is missing; install the Debian package strace"}
# What earlier cases noted for later ones ($restore), and the numbers of
# read, write and poll.
NOTED, CALLS = {}, []


def text(words):
    """The bytes of a step's text, the tool's fixed texts put in."""
    joined = " ".join(words) if isinstance(words, list) else words
    for name, value in TEXTS.items():
        joined = joined.replace(name, value)
    return harness.unescape(joined)


def read_to_end(fd, timeout=harness.TIMEOUT):
    """What fd gives until its writers close it, or until timeout."""
    chunks, deadline = [], time.monotonic() + timeout
    while select.select([fd], [], [], max(0, deadline - time.monotonic()))[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def output(c):
    """What the tool wrote to its standard output, when not the terminal."""
    if "output" not in c:
        kind, fd = c["stdout"]
        if kind == "terminal":
            chunks = []
            while select.select([fd], [], [], 0.2)[0]:
                chunks.append(os.read(fd, 65536))
            c["output"] = b"".join(chunks)
        elif kind == "file":
            with open(fd, "rb") as f:
                c["output"] = f.read()
        else:
            c["output"] = (c["drained"] if kind == "full-pipe" else read_to_end(fd))[c.get("filler", 0):]
    return c["output"]


def states_shown(c, out, words):
    return harness.parse_report(out.replace(b"\r\n", b"\n")) == c["oracle"].states(text(words))


def ends(c, words):
    status = c["s"].wait(harness.TIMEOUT if c["piped"] else STEP_TIMEOUT)
    expected = -signal.Signals[words[1]].value if words[0] == "signal" else int(words[0])
    return status == expected, f" (status {status})"


def shell_clears(c, words):
    """The shell's foreground program clears lflags of the stopped tool's
    terminal (echo, or also canonical input, as a line editor does)."""
    s, shell = c["s"], termios.tcgetattr(c["s"].slave)
    if words[0] != "clears":
        return False, " (shell clears FLAG...)"
    for flag in words[1:]:
        shell[3] &= ~getattr(termios, flag)
    termios.tcsetattr(s.slave, termios.TCSANOW, shell)
    # Read back: without canonical input, VMIN and VTIME read as numbers.
    c["shell"] = termios.tcgetattr(s.slave)
    return True


def strace_stopped(c):
    c["stopped pid"] = stopped_by_strace(c["log"][0], c["seen"])
    return c["stopped pid"] is not None


def poll_timeout(c, words):
    if words[0] != "timeout":
        return False, " (poll timeout MS)"
    c["seen"].append(read_to_end(c["log"][0], STEP_TIMEOUT))
    timeout = poll_timeout_ms(b"".join(c["seen"]))
    return timeout == int(words[1]), f" (the pause waits {timeout} ms)"


def note_restore(c):
    """The second TCSETS of the traced completed run puts the terminal back
    after the hidden entry (the first hides the input); strace's raw ioctl
    numbers, since it would name TCSETS after a sound driver's request of
    the same number."""
    trace = read_to_end(c["log"][0], STEP_TIMEOUT).decode()
    requests = [int(r, 16) for r in re.findall(r"ioctl\((?:0x)?[0-9a-f]+, (0x[0-9a-f]+)", trace)]
    sets = [i + 1 for i, r in enumerate(requests) if r == termios.TCSETS]
    if len(sets) >= 2:
        NOTED["restore"] = sets[1]
    return len(sets) >= 2, f" (the traced terminal calls: {requests})"


def drain(c):
    """Reads the full pipe until the tool closes it."""
    c["drained"] = read_to_end(c["stdout"][1])
    return True


def blocked(c, end):
    """The tool blocked reading standard input (end 0) or writing standard
    output (end 1), in the call itself or in a poll of that descriptor with
    no timeout, as it waits on one left non-blocking: so it does nothing
    more until input comes, or room. Any process of the session's may be
    the tool, which a leader runs below it."""
    found = calls_found()
    if not found[0]:
        return found
    read, write, poll = CALLS
    events = (select.POLLIN, select.POLLOUT)[end]

    def waiting(pid, call):
        if call[0] == poll:
            entry = memory.polled(pid, call)
            return entry is not None and entry[0] == end and entry[1] & events != 0
        return call[:2] == ((read, write)[end], end)
    call = memory.wait_blocked(c["s"].proc.pid, waiting)
    return call is not None, f" (blocked in {[memory.blocked_in(p) for p, _ in memory.tree(c['s'].proc.pid)]})"


def waits_for_input(c):
    """The tool waits for input, so it writes nothing until some comes: what
    the terminal holds is then all it has shown."""
    ok = blocked(c, 0)
    c["s"].read_all()
    return ok


def input_taken(c):
    """The terminal's input queue is empty: the tool has read every line
    typed (in canonical mode a line ended by Enter or Ctrl-D)."""
    def queued():
        count = array.array("i", [0])
        fcntl.ioctl(c["s"].slave, termios.FIONREAD, count)
        return count[0]
    return eventually(c["s"], lambda: queued() == 0), f" ({queued()} bytes unread)"


def no_key(c, states):
    needles = memory.key_needles(c["secret"])
    if states:
        needles |= memory.state_needles(*c["oracle"].states(c["secret"]))
    found = memory.memory_runs(c["s"].proc.pid, needles)
    return not found, f" (found {found[:6]})"


def statics_clean(c):
    statics = memory.own_words(c["s"].proc.pid, harness.shared_tool(c["args"]))
    total = memory.last_round(c["oracle"].states(c["secret"])[1])
    return bool(statics) and not memory.sums_to(statics, total), f" ({len(statics)} statics found)"


def memory_locked(c):
    locked = memory.status_field(c["s"].proc.pid, "VmLck")
    return c["args"].sanitized or bool(locked and int(locked[0][0]) > 0), f" (VmLck {locked} kB)"


def errors(c, words):
    got = read_to_end(c["errors"])
    return got == text(words), f" (got {got!r})"


def output_is(c, words):
    out = output(c)
    ok = {"has": lambda: text(words[1:]) in out, "ends-with": lambda: out.endswith(text(words[1:])),
          "reports": lambda: states_shown(c, out, words[1:])}[words[0]]()
    return ok, f" (output {out[-400:]!r})"


def before(c, words):
    first, then = (text(part) for part in " ".join(words).split(" | "))
    return 0 <= c["s"].screen.find(first) < c["s"].screen.find(then)


def not_dumpable(c):
    return os.stat(f"/proc/{c['s'].proc.pid}/status").st_uid == 0


def core_limit(c):
    core = memory.core_limit(c["s"].proc.pid)
    return core == [["0", "0"]], f" ({core})"


def scanner_finds(c):
    checks = memory.scanner_finds(c["secret"])
    return all(ok for ok, _ in checks), f" ({[what for ok, what in checks if not ok]})"


def clear(s):
    s.screen = b""
    return True


def calls_found():
    if not CALLS:
        CALLS.extend(memory.call_numbers())
    return None not in CALLS, f" (the numbers of read, write and poll: {CALLS})"


# Steps of a fixed phrase, and steps whose first word takes the rest.
PHRASES = {
    "clear": lambda c: clear(c["s"]),
    "echo off": lambda c: not c["s"].echo_on(),
    "echo on": lambda c: c["s"].echo_on(),
    "eventually echo off": lambda c: eventually(c["s"], lambda: not c["s"].echo_on()),
    "eventually single-key": lambda c: eventually(
        c["s"], lambda: not termios.tcgetattr(c["s"].slave)[3] & termios.ICANON),
    "settings as before": lambda c: c["s"].settings_unchanged(),
    "settings changed": lambda c: not c["s"].settings_unchanged(),
    "wait": lambda c: c["s"].wait() or True,
    "hang up": lambda c: c["s"].hang_up() or True,
    "close stdin": lambda c: c["s"].close_input() or True,
    "pending input no": lambda c: not c["s"].pending_input(),
    "pending input yes": lambda c: c["s"].pending_input(STEP_TIMEOUT),
    "stopped": lambda c: c["job"].stopped(),
    "fg": lambda c: c["job"].go(b"g") or True,
    "bg": lambda c: c["job"].go(b"b") or True,
    "terminal as the shell set it": lambda c: termios.tcgetattr(c["s"].slave) == c["shell"],
    "restore terminal": lambda c: termios.tcsetattr(c["s"].slave, termios.TCSANOW, c["s"].before) or True,
    "strace-stopped": strace_stopped,
    "rest arrives": lambda c: bool(select.select([c["s"].slave], [], [], STEP_TIMEOUT)[0]),
    "continue": lambda c: os.kill(c["stopped pid"], signal.SIGCONT) or True,
    "note restore": note_restore,
    "drain": drain,
    "report held": lambda c: blocked(c, 1),
    "pause reading": lambda c: blocked(c, 0),
    "waits for input": waits_for_input,
    "input taken": input_taken,
    "all shown": lambda c: c["s"].read_all() or True,
    "no key in memory": lambda c: no_key(c, False),
    "no key or states in memory": lambda c: no_key(c, True),
    "statics clean": statics_clean,
    "not dumpable": not_dumpable,
    "memory locked": memory_locked,
    "core limit 0": core_limit,
    "scanner finds the key": scanner_finds,
    "calls found": lambda c: calls_found(),
}
SYSTEM_CALL_STEPS = ("report held", "pause reading", "waits for input")
STEPS = {
    "send": lambda c, w: c["s"].send(text(w)) or True,
    "expect": lambda c, w: c["s"].expect(text(w)),
    "waits": lambda c, w: c["s"].quiet_for(float(w[0])),
    "ends": ends,
    "kill": lambda c, w: c["s"].proc.send_signal(signal.Signals[w[0]]) or True,
    "has": lambda c, w: text(w) in c["s"].screen,
    "lacks": lambda c, w: text(w) not in c["s"].screen,
    "count": lambda c, w: c["s"].screen.count(text(w[:-1])) == int(w[-1]),
    "ends-not-with": lambda c, w: not c["s"].screen.endswith(text(w)),
    "before": before,
    "reports": lambda c, w: states_shown(c, c["s"].screen, w),
    "shell": shell_clears,
    "poll": poll_timeout,
    "errors": errors,
    "output": output_is,
}


def ends_of(c, options, cwd):
    """The tool's standard input, output and error for a case's options, and
    what the parent closes once the tool has them."""
    stdin = stdout = stderr = None
    closing = []
    if options.get("stdin", [""])[0] == "pipe":
        stdin, c["input"] = os.pipe()
        if "nonblocking" in options["stdin"]:
            fcntl.fcntl(stdin, fcntl.F_SETFL, os.O_NONBLOCK)
        c["errors"], stderr = os.pipe()
        closing += [stdin, stderr]
    kind = options.get("stdout", [None])[0]
    if kind in ("pipe", "full-pipe"):
        read_end, stdout = os.pipe()
        c["stdout"] = (kind, read_end)
        closing.append(stdout)
        if kind == "full-pipe":
            fcntl.fcntl(stdout, fcntl.F_SETFL, os.O_NONBLOCK)
            c["filler"] = 0
            try:
                while True:
                    c["filler"] += os.write(stdout, b"f" * 4096)
            except BlockingIOError:
                pass
    elif kind == "terminal":
        master, stdout = os.openpty()
        c["stdout"] = (kind, master)
        c["cleanups"] += [master, stdout]
    elif kind in ("file", "/dev/full"):
        path = os.path.join(c["out_dir"], "out") if kind == "file" else kind
        stdout = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        c["stdout"] = (kind, path)
        closing.append(stdout)
    return stdin, stdout, stderr, closing


def preexec_of(options):
    """A file size limit with SIGXFSZ at its default, whose signal would
    otherwise end the tool at its banner."""
    if "fsize" not in options:
        return None

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (int(options["fsize"][0]),) * 2)
    return limit


def run_case(c, options, steps):
    args = c["args"]
    with harness.scratch_dir() as cwd, harness.scratch_dir() as out_dir:
        c.update(out_dir=out_dir, cleanups=[], seen=[], piped=options.get("stdin", [""])[0] == "pipe")
        tool = harness.tool_command(args)
        if options.get("as") == ["nobody"]:
            os.chown(cwd, harness.NOBODY, harness.NOBODY)
            tool[-1] = harness.shared_tool(args)
        if "command" in options:
            exe = "Z:" + args.tool.replace("/", "\\")
            tool = shlex.split(args.emulator) + shlex.split(" ".join(options["command"]).replace("$exe", exe))
        words = options.get("leader", [])
        c["job"] = Job() if "job" in words else None
        c["log"] = os.pipe() if "$log" in words else None
        pass_fds = (c["job"].fds if c["job"] else ()) + ((c["log"][1],) if c["log"] else ())
        lflags = sum(getattr(termios, flag) for flag in options.get("lflags", []))
        failed, c["s"] = None, None
        try:
            stdin, stdout, stderr, closing = ends_of(c, options, cwd)
            if options.get("tool") != ["none"]:
                c["s"] = Session(leader(words, c["job"], c["log"]) + tool, cwd, pass_fds=pass_fds, stdin=stdin,
                                 stdout=stdout, stderr=stderr, env=harness.traced_env() if "strace" in words else None,
                                 controlling=options.get("terminal") != ["not-controlling"],
                                 nonblocking="nonblocking" in options, as_nobody=options.get("as") == ["nobody"],
                                 lflags=lflags, preexec=preexec_of(options))
                if c["piped"]:
                    c["s"].input = c["input"]
            for fd in closing + ([c["log"][1]] if c["log"] else []):
                os.close(fd)
            for number, line in steps:
                line = harness.substitute(line, c["vars"])
                word, _, rest = line.partition(" ")
                result = PHRASES[line](c) if line in PHRASES else STEPS[word](c, rest.split(" ") if rest else [])
                ok, detail = result if isinstance(result, tuple) else (result, "")
                if not ok:
                    failed = f"{os.path.basename(CASES)}:{number}: {line}{detail}"
                    break
        finally:
            if c["s"]:
                c["s"].close()
            for fd in c["cleanups"] + ([c["log"][0]] if c["log"] else []):
                os.close(fd)
            if c["job"]:
                c["job"].close()
        c["failures"].check(failed is None, c["name"], f"step failed: {failed}\n"
                                                       f"  screen: {c['s'].screen if c['s'] else b''!r}")
        if "file" in options:
            c["failures"].equal(os.path.exists(os.path.join(cwd, harness.KEY_FILE)), options["file"] == ["yes"],
                                c["name"], "key file exists")


def read_case(case):
    """A case's session options and its steps, each step checked known."""
    options, steps = {}, []
    if case["probe"]:
        sys.exit(f"{CASES}:{case['line']}: no table {case['probe']}")
    for number, line in case["lines"]:
        word, _, rest = line.partition(" ")
        if word in SESSION:
            options[word] = rest.split()
        elif line in PHRASES or word in STEPS:
            steps.append((number, line))
        else:
            sys.exit(f"{CASES}:{number}: no such step: {line}")
    # The tool is not dumpable: only root sees the call it waits in.
    if any(line in SYSTEM_CALL_STEPS for _, line in steps) and "root" not in options.get("needs", []):
        options["needs"] = options.get("needs", []) + ["root"]
    return case, options, steps


def main():
    args = harness.arguments(lambda parser: parser.add_argument(
        "--sanitized", action="store_true", help="the tool is a sanitizer build, whose mlock does nothing"))
    failures, oracle = harness.Failures(), harness.Oracle(args.oracle)
    platform, native_only = "windows" if args.windows else "posix", False
    for case, options, steps in [read_case(case) for case in harness.read_cases(CASES)]:
        only = set(options.get("only", []))
        if only & {"posix", "windows"} and platform not in only or "native" in only and args.emulator:
            native_only = native_only or platform in only
            continue
        missing = [why for why in (NEEDS[n]() for n in options.get("needs", [])) if why is not True]
        if missing:
            failures.unavailable(case["name"], "; ".join(missing))
            continue
        secret = bytes.fromhex(options["secret"][0]) if "secret" in options else b""
        variables = dict(NOTED, secret=harness.escape(secret), secret_hex=secret.hex())
        if "leader" in options:
            options["leader"] = harness.substitute(" ".join(options["leader"]), variables).split()
        run_case({"args": args, "oracle": oracle, "failures": failures, "name": case["name"], "secret": secret,
                  "vars": variables}, options, steps)
    if native_only:
        print("note: strace's stops and signals trace the native build only")
    if args.windows:
        print("note: a Windows build: its console cases only; the terminal's are POSIX ones")
    failures.finish()


if __name__ == "__main__":
    main()
