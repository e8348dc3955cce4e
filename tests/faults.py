"""Faults injected into the tool's system calls with strace: a run with
calls failed or signals sent (-e inject=), one traced run's calls counted as
strace's when= counts them (the probes a case file names), a run stopped at
a call while the test changes the world under it, the random draws of the
temporary name set, and a Windows build's Ctrl-C at a call of the save."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import harness
import process_memory

KEY14 = b"a\nkey14\n"
# The calls that replace the header, and those that set the rights of the
# temporary file or write it.
REPLACEMENT_CALLS = ("write", "fchown", "fchmod", "flistxattr", "fgetxattr", "fsetxattr", "fsync", "close",
                     "renameat")
PERMISSION_CALLS = ("fchmod", "fchown", "fsetxattr", "fremovexattr", "write", "fsync")


def strace_command(log, options):
    """strace, following the tool's threads, its report going to log."""
    return ["strace", "-f", "-qq", "-o", log] + list(options)


def log_folder():
    """A folder any user may write, for the trace of a run as another user."""
    folder = tempfile.mkdtemp(prefix="hmac-prehash-trace-")
    os.chmod(folder, 0o777)
    return folder


def tool_for(args, preexec):
    """The tool's command; a run as another user takes the copy any user may
    run."""
    tool = harness.tool_command(args)
    if preexec is not None:
        tool[-1] = harness.shared_tool(args)
    return tool


def traced_run(args, cwd, calls, preexec=None):
    """One run under strace that enters key14; returns the trace's lines,
    which are kept outside cwd, in a folder any user may write."""
    log = os.path.join(log_folder(), "trace")
    try:
        subprocess.run(strace_command(log, ["-e", "trace=" + ",".join(calls)]) + tool_for(args, preexec),
                       input=KEY14, stdout=subprocess.DEVNULL, cwd=cwd, timeout=harness.TIMEOUT, check=True,
                       env=harness.traced_env(), preexec_fn=preexec)
        with open(log) as f:
            return f.read().splitlines()
    finally:
        shutil.rmtree(os.path.dirname(log), True)


def call_of(line):
    """(name, arguments, result) of one strace line."""
    m = re.match(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+= (-?\d+)", line)
    return (m.group(1), m.group(2), int(m.group(3))) if m else (None, None, None)


def ordinal_of(trace, name, predicate):
    """The ordinal, among the calls of that name, of the first one whose
    arguments satisfy predicate; None if there is none."""
    count = 0
    for call, arguments, _ in trace:
        if call == name:
            count += 1
            if predicate(arguments):
                return count
    return None


def ordinals(lines, calls, started):
    """(name, ordinal among the calls of that name, as when= counts) of each
    call in calls from the first line for which started(name, arguments)
    holds; writes to standard output, the report's, are left out."""
    counts, found, on = {}, [], False
    for line in lines:
        name, arguments, _ = call_of(line)
        on = on or (name is not None and started(name, arguments))
        if name in calls:
            counts[name] = counts.get(name, 0) + 1
            if on and not (name == "write" and arguments.startswith("1,")):
                found.append((name, counts[name]))
    return found


def is_temporary(arguments):
    return f'"{harness.KEY_FILE}.' in arguments


def replacement_calls(trace):
    """(name, ordinal) of each call of REPLACEMENT_CALLS from the header's
    open on."""
    return ordinals(trace, REPLACEMENT_CALLS, lambda name, arguments: name == "openat" and
                    harness.KEY_FILE in arguments)


def draws_before(trace):
    """The ordinal of the draw of the first temporary name: the last one
    before that name is opened."""
    first = 0
    for name, arguments, _ in map(call_of, trace):
        if name == "openat" and is_temporary(arguments):
            break
        first += name == "getrandom"
    return first


# What a case file's probes trace, and what they read from the trace: a
# value, or a list of (call, ordinal) for a case each.
PROBES = {
    "replacement-calls": (("openat",) + REPLACEMENT_CALLS, replacement_calls),
    "temporary-calls": (("openat",) + PERMISSION_CALLS,
                        lambda trace: ordinals(trace, PERMISSION_CALLS,
                                               lambda name, arguments: name == "openat" and "O_CREAT" in arguments)),
    "tables": (("openat",) + REPLACEMENT_CALLS,
               lambda trace: ([n for call, n in replacement_calls(trace) if call == "write"] or [None])[-1]),
    "create": (("openat",), lambda trace: ordinal_of(map(call_of, trace), "openat", is_temporary)),
    "look": (("newfstatat",), lambda trace, name: ordinal_of(map(call_of, trace), "newfstatat",
                                                            lambda arguments: f'"{name}"' in arguments)),
    "draws": (("openat", "getrandom"), draws_before),
}

# Bytes for the name's random draw: 248 to 251 lie above the largest multiple
# of 62 and are drawn again; 0 to 7 give A to H.
POKED = bytes([248, 249, 250, 251]) + bytes(range(8))


def poked_draws(first, taken):
    """strace's options that set the draws from the first on, taken of them,
    to POKED."""
    return ["-e", "trace=openat,getrandom", "-e",
            f"inject=getrandom:poke_exit=@arg1={POKED.hex()}:when={first}..{first + taken - 1}"]


def tried_names(lines):
    """The temporary names a trace shows, in order."""
    return re.findall(re.escape(harness.KEY_FILE) + r"\.[A-Za-z0-9]{6}", "\n".join(lines))


def replacement_order(trace):
    """The calls on the temporary file and the folder in a traced
    replacement, each run of writes as its last."""
    events, temporary, folder = [], None, None
    for name, arguments, result in map(call_of, trace):
        if name == "openat" and is_temporary(arguments) and "O_CREAT" in arguments:
            temporary = result
        elif name == "openat" and '"."' in arguments and "O_PATH" not in arguments:
            folder = result
            events.append("open folder")
        elif name in ("write", "fsync", "fdatasync", "close") and temporary is not None and \
                arguments.split(",")[0] == str(temporary) and "rename" not in events:
            events.append(f"{name} temporary")
        elif name and name.startswith("rename"):
            events.append("rename")
        elif name in ("fsync", "fdatasync") and folder is not None and arguments == str(folder):
            events.append("sync folder")
    return [e for i, e in enumerate(events) if e != "write temporary" or
            (i + 1 < len(events) and events[i + 1] != "write temporary")]


def random_name_checks(traces):
    """(whether it holds, what) for the temporary names that two runs' traces
    of their file calls show, if drawn from the system's random source: the
    header's name, a dot and six letters or digits, not the C runtime's
    letter and process-ID digits."""
    names = sorted({n for trace in traces
                    for n in re.findall(re.escape(harness.KEY_FILE) + r"\.([^\"/]*)\"", "\n".join(trace))})
    checks = [(len(names) >= 2, f"two runs used the temporary names {names}")]
    checks += [(re.fullmatch(r"[A-Za-z0-9]{6}", n) is not None and re.fullmatch(r"[a-z][0-9]{5}", n) is None,
                f"the temporary name's end {n!r}") for n in names]
    # Six fair draws from 62 characters give two or fewer distinct ones once
    # in 480,000 names, so every name of two runs doing so is a chance of
    # about 1 in 2 * 10^11; a draw that spreads one random value over
    # several characters does so in every name.
    return checks + [(any(len(set(n)) >= 3 for n in names),
                      f"one of the temporary names' ends {names} has 3 distinct characters")]


# Wine's Ctrl-C: the handler of SIGINT starts a thread that runs the console's
# handlers, and the tool's waits there for the run's next step. strace holds
# the main thread from its start of that thread until the test sees the
# handler waiting (its thread asleep in Wine's wait for an object, a read of
# the thread's wake-up pipe of this many bytes) or the process being ended
# (the main thread sent the signal with which Wine ends a thread); only if
# neither comes, for HOLD_BOUND_US, as a bound.
HOLD_BOUND_US = 30_000_000
WINE_WAKE_UP_BYTES = 16
WINE_ENDS_THREAD = signal.SIGQUIT
# A shell that starts the tool and ends, so that the tool is strace's tracee
# but not its child, which a stopped strace would end: the tool's end goes to
# the test, its subreaper. (Its own input, not the /dev/null of a command
# run in the background.) Its fork is a clone call, which is not held; the
# tool's threads start with clone3.
FORKING_SHELL = ["sh", "-c", 'exec 3<&0; "$@" <&3 3<&- &', "sh"]
PR_SET_CHILD_SUBREAPER = 36


def calls_of(lines, pid):
    """The lines of one process's calls in a trace of strace -f, their pid
    taken off."""
    prefix = re.compile(rf"^{pid}\s+")
    return [prefix.sub("", line) for line in lines if prefix.match(line)]


def may_go_on(tool):
    """Whether the held tool's run may go on: its handler's thread waits for
    it, or the process is being ended."""
    for pid, tids in process_memory.tree(tool)[:1]:
        for tid in (tid for tid in tids if tid != tool):
            call = process_memory.blocked_in(pid, tid)
            if call is not None and call[0] == READ_CALL[0] and call[3] == WINE_WAKE_UP_BYTES:
                return True
    with open(f"/proc/{tool}/task/{tool}/status") as f:
        pending = [int(line.split()[1], 16) for line in f if line.startswith("SigPnd:")]
    return bool(pending and pending[0] & 1 << WINE_ENDS_THREAD - 1)


READ_CALL = []


def children():
    """The test's own child processes."""
    me = os.getpid()
    found = []
    for tid in os.listdir(f"/proc/{me}/task"):
        with open(f"/proc/{me}/task/{tid}/children") as f:
            found += [int(c) for c in f.read().split()]
    return found


def held_run(command, stdin, cwd):
    """Runs command (strace, holding the tool) until the tool may go on,
    then stops strace, which lets the tool go; returns (stdout, the tool's
    status, whether it was seen ready)."""
    if not READ_CALL:
        READ_CALL.append(process_memory.call_numbers()[0])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    try:
        others = set(children())
        proc = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        others.add(proc.pid)
        deadline, tool, ready = time.monotonic() + HOLD_BOUND_US / 1e6, None, False
        while not ready and time.monotonic() < deadline:
            try:
                tool = tool or ([pid for pid in children() if pid not in others] or [None])[0]
                ready = tool is not None and may_go_on(tool)
            except (FileNotFoundError, ProcessLookupError):
                pass
            if proc.poll() is not None:
                break
            time.sleep(0.01)
        if proc.poll() is None:
            proc.terminate()
        out, _ = proc.communicate(timeout=harness.TIMEOUT)
        status = os.waitstatus_to_exitcode(os.waitpid(tool, 0)[1]) if tool else None
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    return out, status, ready


def interrupted_run(args, cwd, call, text):
    """A Windows build under Wine, sent SIGINT at the first call whose
    arguments hold text: Wine delivers Ctrl-C as SIGINT, whose handler starts
    the thread that runs the console's handlers; strace sends it to the main
    thread and holds that thread where it starts the other one, until that
    one waits for the run. Returns (stdout, status, the fault in the trace or
    None)."""
    def traced(log, options, held):
        # strace -f follows the tool from the forking shell, counting each
        # process's calls for when= from its start. The key comes from a
        # file, all there from the start: a pipe that the run waits on makes
        # Wine send the server more calls, so the ordinal of the save's calls
        # would shift.
        # -I 2: strace takes SIGTERM while it waits (with -o it would block it).
        command = ["strace", "-f", "-qq", "-I", "2", "-o", log] + options + FORKING_SHELL + harness.tool_command(args)
        with tempfile.TemporaryFile() as answers:
            answers.write(KEY14)
            answers.seek(0)
            if held:
                out, status, ready = held_run(command, answers, cwd)
            else:
                proc = subprocess.run(command, stdin=answers, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      cwd=cwd, timeout=harness.TIMEOUT)
                out, status, ready = proc.stdout, proc.returncode, True
        with open(log) as f:
            return harness.normalize_windows(out), status, f.read().splitlines(), ready

    def tool_pid(trace):
        """The tool's pid: the process that makes the call."""
        m = re.search(rf"^(\d+)\s+{call}\(", "\n".join(trace), re.M)
        return m.group(1) if m else None

    with tempfile.TemporaryDirectory(prefix="hmac-prehash-trace-") as logs:
        saved = open(os.path.join(cwd, harness.KEY_FILE), "rb").read()
        _, _, trace, _ = traced(os.path.join(logs, "reference"), ["-e", f"trace={call}"], False)
        with open(os.path.join(cwd, harness.KEY_FILE), "wb") as f:
            f.write(saved)
        when = ordinal_of(map(call_of, calls_of(trace, tool_pid(trace))), call, lambda arguments: text in arguments)
        if when is None:
            return b"", None, f"the run makes no {call} call"
        out, status, trace, ready = traced(os.path.join(logs, "injected"), [
            "-e", f"trace={call},clone3", "-e", f"inject={call}:signal=SIGINT:when={when}",
            "-e", f"inject=clone3:delay_exit={HOLD_BOUND_US}"], True)
    trace = calls_of(trace, tool_pid(trace))
    if not ready:
        return out, status, f"the Ctrl-C handler never waited for the run, nor did the run end: {trace[-3:]}"
    made = [i for i, line in enumerate(trace) if line.startswith(call + "(")]
    at = made[when - 1] if len(made) >= when else None
    if at is not None and text in (call_of(trace[at])[1] or "") and trace[at + 1:at + 2] and \
            trace[at + 1].startswith("--- SIGINT") and \
            [line.endswith("(DELAYED)") for line in trace[at + 2:] if line.startswith("clone3(")][:1] == [True]:
        return out, status, None
    return out, status, ("SIGINT came right after the save's call, then the held start of the handler's thread: "
                         f"{trace[at:at + 3] if at is not None else trace[-3:]}")


def child_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return int(f.read().split()[0])


def run_stopped_at(args, cwd, preexec, injection, at_stop):
    """Runs the tool under strace with SIGSTOP injected as given, calls
    at_stop() once strace reports the tool stopped there, then lets it go
    on; returns (stdout, status, whether it stopped). The trace goes to
    standard error, which the tool leaves alone."""
    call = injection.split(":")[0]
    proc = subprocess.Popen(["strace", "-f", "-qq", "-e", f"trace={call}", "-e", f"inject={injection}"] +
                            tool_for(args, preexec or (lambda: None)), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, preexec_fn=preexec,
                            env=harness.traced_env())
    proc.stdin.write(KEY14)
    proc.stdin.close()
    proc.stdin = None
    was_stopped, pid = False, None
    for line in proc.stderr:
        m = re.match(rb"^\[pid\s+(\d+)\] --- stopped by SIGSTOP ---|^--- stopped by SIGSTOP ---", line)
        if m:
            was_stopped = True
            pid = int(m.group(1)) if m.group(1) else child_of(proc.pid)
            try:
                at_stop()
            finally:
                os.kill(pid, signal.SIGCONT)
            break
    try:
        out, _ = proc.communicate(timeout=harness.TIMEOUT)
    except subprocess.TimeoutExpired:
        # A tool that waits for ever: both go, and the run counts as hung.
        for victim in (pid, proc.pid):
            if victim:
                os.kill(victim, signal.SIGKILL)
        out, _ = proc.communicate()
        return out, "hung", was_stopped
    return out, proc.returncode, was_stopped
