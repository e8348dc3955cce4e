"""Faults injected into the tool's system calls with strace: a run with
calls failed or signals sent (-e inject=), one traced run's calls counted as
strace's when= counts them, and a run stopped at a call while the test
changes the world under it."""

import os
import re
import shutil
import signal
import subprocess
import tempfile

import harness

KEY14 = b"a\nkey14\n"


def require_strace(failures, what):
    if shutil.which("strace"):
        return True
    failures.unavailable(what, "strace is missing; install the Debian package strace")
    return False


def injecting(*injections, trace="all"):
    """The strace command that runs the tool with these faults injected."""
    command = ["strace", "-f", "-qq", "-o", os.devnull, "-e", f"trace={trace}"]
    for injection in injections:
        command += ["-e", f"inject={injection}"]
    return command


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
    log = os.path.join(tempfile.mkdtemp(prefix="hmac-prehash-trace-"), "trace")
    os.chmod(os.path.dirname(log), 0o777)
    try:
        subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=" + ",".join(calls)] + tool_for(args, preexec),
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


def traced_calls(args, cwd, calls):
    """(name, arguments, result) of the calls of one traced run."""
    return [call_of(line) for line in traced_run(args, cwd, calls)]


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
