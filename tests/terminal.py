"""The pseudo-terminal machinery of the terminal tests: the tool as a
session on a new pseudo-terminal (or with a pipe for its input), driven by
steps that send bytes and expect output within a short timeout; a minimal
job-control shell; and the tool run under strace from there."""

import fcntl
import os
import re
import select
import subprocess
import sys
import termios
import time

import harness

STEP_TIMEOUT = 10


class Session:
    """The tool on a new pseudo-terminal that is its controlling terminal."""

    def __init__(self, command, cwd, env=None, pass_fds=(), stdin=None, stdout=None, stderr=None, controlling=True,
                 nonblocking=False, as_nobody=False, lflags=0, preexec=None):
        """stdin, when given, is the read end of a pipe whose write end is
        input; then the terminal is no one's."""
        self.master, self.slave = os.openpty()
        self.input = self.master
        if lflags:
            settings = termios.tcgetattr(self.slave)
            settings[3] |= lflags
            termios.tcsetattr(self.slave, termios.TCSANOW, settings)
        self.before = termios.tcgetattr(self.slave)
        self.screen = b""
        if nonblocking:
            # The flag belongs to the open file, which the tool shares.
            fcntl.fcntl(self.slave, fcntl.F_SETFL, fcntl.fcntl(self.slave, fcntl.F_GETFL) | os.O_NONBLOCK)
        def child():
            if controlling and stdin is None:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if preexec:
                preexec()
            if as_nobody:
                harness.drop_to_nobody()
        self.proc = subprocess.Popen(command, stdin=self.slave if stdin is None else stdin,
                                     stdout=stdout or self.slave, stderr=stderr or self.slave, cwd=cwd, env=env,
                                     start_new_session=True, pass_fds=pass_fds, preexec_fn=child)

    def send(self, data):
        """Types data; on the terminal, it is in the input queue on return,
        as a key typed is before anything else happens: the kernel hands
        what the master end is given to the line discipline later, from a
        work queue, but a poll of the other end waits for that work to be
        done first."""
        os.write(self.input, data)
        if self.input == self.master:
            select.select([self.slave], [], [], 0)

    def close_input(self):
        os.close(self.input)
        self.input = -1

    def hang_up(self):
        os.close(self.master)
        self.master = -1

    def read_some(self, timeout):
        if self.master < 0:
            return False
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            return False
        self.screen += chunk
        return bool(chunk)

    def expect(self, text):
        """Waits until text has appeared on the screen; returns whether it did."""
        deadline = time.monotonic() + STEP_TIMEOUT
        while text not in self.screen:
            left = deadline - time.monotonic()
            if left <= 0 or not self.read_some(left) and self.proc.poll() is not None:
                self.read_some(0.1)
                return text in self.screen
        return True

    def read_all(self):
        """Reads what the terminal holds for the screen: once the tool has
        stopped, or waits for input, that is all it wrote (the poll in
        read_some waits for the kernel's hand-over, as in send)."""
        while self.read_some(0):
            pass

    def quiet_for(self, seconds):
        """Reads whatever arrives for a while; returns whether the tool is still running."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.read_some(deadline - time.monotonic())
        return self.proc.poll() is None

    def wait(self, timeout=STEP_TIMEOUT):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "still running"
        self.read_some(0.1)
        return status

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def settings_unchanged(self):
        return termios.tcgetattr(self.slave) == self.before

    def pending_input(self, timeout=0):
        """Whether the terminal holds typed bytes that no one has read, as a
        shell's line editor sees them once it turns canonical input off;
        waits up to timeout for them."""
        settings = termios.tcgetattr(self.slave)
        raw = list(settings)
        raw[3] &= ~termios.ICANON
        raw[6] = list(settings[6])
        raw[6][termios.VMIN], raw[6][termios.VTIME] = 1, 0
        termios.tcsetattr(self.slave, termios.TCSANOW, raw)
        try:
            return bool(select.select([self.slave], [], [], timeout)[0])
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, settings)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in {self.master, self.slave, self.input}:
            if fd < 0:
                continue
            try:
                os.close(fd)
            except OSError:
                pass


def eventually(s, predicate):
    """Whether predicate comes true within a step's timeout: for a state the
    tool reaches on its own, such as a terminal setting, with no output to
    wait for. The screen is read meanwhile, so the tool never waits on it."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        s.read_some(0.01)
    return True


# A minimal job-control shell, the session leader on the terminal: it runs the
# tool as a foreground job in its own process group (so that a stop signal is
# not discarded as it is for an orphaned group), says "stopped" on fd 3 when
# the job stops, and on a byte from fd 4 continues it: "g" in the foreground
# (fg), "b" in the background (kill -CONT), where it is stopped again when
# it reads the terminal.
# Its arguments: the two descriptors, then the tool's command.
JOB_LEADER = r"""
import os, signal, sys
stopped_fd, go_fd = int(sys.argv[1]), int(sys.argv[2])
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    # As a shell's child: job control's signals at their defaults.
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execvp(sys.argv[3], sys.argv[3:])
try:
    os.setpgid(pid, pid)
except PermissionError:
    # The child has run exec already, so it has made its group itself.
    pass
os.tcsetpgrp(0, pid)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(0, os.getpgrp())
        os.write(stopped_fd, b"stopped\n")
        if os.read(go_fd, 1) == b"g":
            os.tcsetpgrp(0, pid)
        os.kill(pid, signal.SIGCONT)
    else:
        sys.exit(os.waitstatus_to_exitcode(status) & 0xff)
"""


class Job:
    """The two pipes to JOB_LEADER: stopped() waits for its word that the
    tool stopped, go(b"g") continues it with fg, go(b"b") in the background."""

    def __init__(self):
        self.stopped_r, self.stopped_w = os.pipe()
        self.go_r, self.go_w = os.pipe()
        self.leader = [sys.executable, "-c", JOB_LEADER, str(self.stopped_w), str(self.go_r)]
        self.fds = (self.stopped_w, self.go_r)

    def stopped(self):
        ready, _, _ = select.select([self.stopped_r], [], [], STEP_TIMEOUT)
        return bool(ready) and os.read(self.stopped_r, 100).startswith(b"stopped")

    def go(self, how):
        os.write(self.go_w, how)

    def close(self):
        for fd in (self.stopped_r, self.stopped_w, self.go_r, self.go_w):
            os.close(fd)


def leader(words, job, log):
    """The command that runs the tool's command given after it, from a case's
    words: job (JOB_LEADER, through job's pipes), shell (sh -c, where the
    tool is not its process group's leader), strace and its options (-o
    /dev/fd/N for log's write end)."""
    command = []
    for word in words:
        if word == "job":
            command += job.leader
        elif word == "shell":
            command += ["sh", "-c", '"$@"; true', "sh"]
        elif word == "strace":
            command += ["strace", "-f", "-qq"]
        else:
            command.append(f"/dev/fd/{log[1]}" if word == "$log" else word)
    return command


def stopped_by_strace(fd, seen):
    """Reads strace's report from fd, into the list seen, until it says the
    tool stopped; returns the tool's pid, or None when the report ends or
    says nothing for STEP_TIMEOUT."""
    while select.select([fd], [], [], STEP_TIMEOUT)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen.append(chunk)
        m = re.search(rb"^(?:\[pid\s+)?(\d+)\]?\s+--- stopped by SIGSTOP ---", b"".join(seen), re.M)
        if m:
            return int(m.group(1))
    return None


def poll_timeout_ms(trace):
    """The timeout of the first poll or ppoll call in a trace, in ms."""
    m = re.search(rb"\bpoll\(\[[^]]*\], 1, (\d+)", trace)
    if m:
        return int(m.group(1))
    m = re.search(rb"ppoll\(\[[^]]*\], 1, \{tv_sec=(\d+), tv_nsec=(\d+)\}", trace)
    return int(m.group(1)) * 1000 + int(m.group(2)) // 1000000 if m else None
