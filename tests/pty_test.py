"""What only a terminal or a live descriptor shows: the key is not echoed,
each pause waits for one key, the terminal settings after a run, a
rejection, an end of input, a read error or a signal are those from before,
and input that arrives late or output that fails are handled. Each step sends bytes or expects output
within a short timeout; a failure names the case, the step and the screen."""

import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time

import harness

STEP_TIMEOUT = 10
KEY = b"s3cret-Key!"


class Session:
    """The tool on a new pseudo-terminal that is its controlling terminal."""

    def __init__(self, command, cwd, env=None, pass_fds=(), stdout=None, controlling=True,
                 nonblocking=False):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.screen = b""
        if nonblocking:
            # The flag belongs to the open file, which the tool shares.
            fcntl.fcntl(self.slave, fcntl.F_SETFL, fcntl.fcntl(self.slave, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.proc = subprocess.Popen(command, stdin=self.slave, stdout=stdout or self.slave, stderr=self.slave,
                                     cwd=cwd, env=env, start_new_session=True, pass_fds=pass_fds,
                                     preexec_fn=(lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
                                     if controlling else None)

    def send(self, data):
        os.write(self.master, data)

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

    def quiet_for(self, seconds):
        """Reads whatever arrives for a while; returns whether the tool is still running."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.read_some(deadline - time.monotonic())
        return self.proc.poll() is None

    def wait(self):
        try:
            status = self.proc.wait(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "still running"
        self.read_some(0.1)
        return status

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def settings_unchanged(self):
        return termios.tcgetattr(self.slave) == self.before

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self.slave):
            if fd < 0:
                continue
            try:
                os.close(fd)
            except OSError:
                pass


def run_case(name, steps, args, failures, key_file_expected=None, leader=None, pass_fds=(), **options):
    """Runs one scripted session; steps is a function of (session, step), and
    step(ok, what) records the first failed step. leader, when given, is a
    command that runs the tool's command given after it; options go to
    Session."""
    with harness.scratch_dir() as cwd:
        session = Session((leader or []) + harness.tool_command(args), cwd, pass_fds=pass_fds, **options)
        failed = []

        def step(ok, what):
            if not ok and not failed:
                failed.append(what)
            return ok

        try:
            steps(session, step)
        finally:
            session.close()
        failures.check(not failed, name, f"step failed: {failed[0] if failed else ''}\n"
                                         f"  screen: {session.screen!r}")
        if key_file_expected is not None:
            failures.equal(os.path.exists(os.path.join(cwd, harness.KEY_FILE)), key_file_expected,
                           name, "key file exists")


def expect_menu(s, step):
    return step(s.expect(b"To quit, type q and enter\r\n"), "the menu appears")


def enter_key_prompt(s, step):
    s.send(b"a\r")
    return step(s.expect(harness.ASCII_PROMPT.encode() + b"\r\n"), "the text prompt appears") and \
        step(not s.echo_on(), "echo is off while the key is typed")


def completed_run(s, step):
    if not (expect_menu(s, step) and enter_key_prompt(s, step)):
        return
    s.send(KEY + b"\r")
    if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the final pause appears"):
        return
    step(KEY not in s.screen, "the key is not shown")
    step(harness.ASCII_PROMPT.encode() + b"\r\n\r\n" + harness.INNER_TITLE.encode() in s.screen,
         "one newline stands for the unechoed Enter")
    step(s.quiet_for(0.5), "the pause waits for a key")
    s.send(b"z")
    step(s.wait() == 0, "one key ends the pause and the run, status 0")
    step(not s.screen.endswith(b"z"), "the key that ends the pause is not echoed")
    step(s.settings_unchanged(), "terminal settings are as before")


def rejected_entry(s, step):
    if not (expect_menu(s, step) and enter_key_prompt(s, step)):
        return
    s.send(b"k" * 33 + b"\r")
    if not step(s.expect(harness.TOO_LONG.encode() + b"\r\n" + harness.PAUSE.encode() + b"\r\n"),
                "the rejection and its pause appear"):
        return
    step(s.settings_unchanged() is False, "the pause has the terminal in single-key mode")
    step(s.quiet_for(0.5), "the pause waits for a key")
    # Two keys at once: the first ends the pause, the second is menu input.
    s.screen = b""
    s.send(b"qq")
    step(s.expect(b"To quit, type q and enter\r\n"), "the menu follows the pause")
    step(s.quiet_for(0.5), "the second key waits at the menu for its Enter")
    s.send(b"\r")
    step(s.wait() == 0, "q ends the tool, status 0")
    step(s.settings_unchanged(), "terminal settings are as before")


def multi_byte_key_at_pause(key_bytes):
    """A key that sends several bytes ends the pause whole: none of its bytes
    reaches the menu, where they would spoil the next line."""
    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"k" * 33 + b"\r")
        if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the pause appears"):
            return
        s.screen = b""
        s.send(key_bytes)
        if not step(s.expect(b"To quit, type q and enter\r\n"), "the key ends the pause"):
            return
        s.send(b"q\r")
        step(s.wait() == 0, "the next line's q quits, status 0")
        step(s.settings_unchanged(), "terminal settings are as before")
    return steps


def signal_during_key_entry(sig_bytes, sig):
    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"half a ke")
        time.sleep(0.2)
        if sig_bytes:
            s.send(sig_bytes)
        else:
            s.proc.send_signal(sig)
        step(s.wait() == -sig, f"the tool ends by signal {sig}")
        step(s.settings_unchanged(), "terminal settings are as before")
    return steps


def run_with_output_file(name, steps, args, failures, **options):
    """run_case with standard output going to a file; returns what the file got."""
    with harness.scratch_dir() as out_dir:
        path = os.path.join(out_dir, "out")
        with open(path, "wb") as out:
            run_case(name, steps, args, failures, stdout=out, **options)
        with open(path, "rb") as f:
            return f.read()


def enter_text_mode_blind(s):
    """Chooses text entry when the menu goes elsewhere than the terminal."""
    time.sleep(0.3)
    s.send(b"a\r")
    s.quiet_for(0.3)


def output_redirected(args, failures):
    """Standard output to a file, standard input the terminal: the newline for
    the unechoed Enter appears on the terminal, not in the file."""
    def steps(s, step):
        enter_text_mode_blind(s)
        s.send(KEY + b"\r")
        step(s.expect(b"a\r\n\r\n"), "the hidden Enter shows as a newline on the terminal")
        s.quiet_for(0.3)
        s.send(b"z")
        step(s.wait() == 0, "the run ends with status 0")
    case = "standard output redirected"
    written = run_with_output_file(case, steps, args, failures, key_file_expected=True)
    prompt = harness.ASCII_PROMPT.encode() + b"\n"
    failures.check(prompt + harness.INNER_TITLE.encode() in written, case,
                   f"the report follows the prompt directly in the file: {written!r}")


def read_error_during_key_entry(args, failures):
    """A terminal that is not the tool's controlling one fails reads with EIO
    once its other side is closed: the tool says so and ends with status 1.
    (The closed terminal's settings can no longer be read.)"""
    def steps(s, step):
        enter_text_mode_blind(s)
        s.send(b"half a ke")
        s.quiet_for(0.2)
        s.hang_up()
        step(s.wait() == 1, "the tool ends with status 1")
    case = "a read error during key entry"
    written = run_with_output_file(case, steps, args, failures, key_file_expected=False, controlling=False)
    failures.check(written.endswith(b"\nCould not read standard input: Input/output error\n"), case,
                   f"the output ends with the reason: {written[-120:]!r}")


def late_input_on_a_nonblocking_pipe(args, failures):
    """A pipe left non-blocking by whoever started the tool, whose data comes
    in pieces: the tool waits for each."""
    case = "a non-blocking pipe with late input"
    oracle = harness.Oracle(args.oracle)
    with harness.scratch_dir() as cwd:
        read_end, write_end = os.pipe()
        fcntl.fcntl(read_end, fcntl.F_SETFL, os.O_NONBLOCK)
        proc = subprocess.Popen(harness.tool_command(args), stdin=read_end, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=cwd)
        os.close(read_end)
        for piece in (b"a\nJef", b"e\n"):
            time.sleep(0.3)
            os.write(write_end, piece)
        os.close(write_end)
        out, _ = proc.communicate(timeout=harness.TIMEOUT)
        failures.equal(proc.returncode, 0, case, "exit status")
        failures.equal(harness.parse_report(out), oracle.states(b"Jefe"), case, "reported states")


def output_fails(args, failures):
    """A report that cannot be written fails the run."""
    case = "standard output on a full disk"
    with harness.scratch_dir() as cwd, open("/dev/full", "wb") as full:
        proc = subprocess.run(harness.tool_command(args), input=b"a\nkey14\n", stdout=full,
                              stderr=subprocess.PIPE, cwd=cwd, timeout=harness.TIMEOUT)
        failures.equal(proc.returncode, 1, case, "exit status")
        failures.equal(proc.stderr, b"Could not write standard output: No space left on device\n", case,
                       "standard error")


# A minimal job-control shell, the session leader on the terminal: it runs the
# tool as a foreground job in its own process group (so that a stop signal is
# not discarded as it is for an orphaned group), says "stopped" on fd 3 when
# the job stops, and on a byte from fd 4 brings it back to the foreground.
# Its arguments: the two descriptors, then the tool's command.
JOB_LEADER = r"""
import os, signal, sys
stopped_fd, go_fd = int(sys.argv[1]), int(sys.argv[2])
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    os.execvp(sys.argv[3], sys.argv[3:])
os.setpgid(pid, pid)
os.tcsetpgrp(0, pid)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(0, os.getpgrp())
        os.write(stopped_fd, b"stopped\n")
        os.read(go_fd, 1)
        os.tcsetpgrp(0, pid)
        os.kill(pid, signal.SIGCONT)
    else:
        sys.exit(os.waitstatus_to_exitcode(status) & 0xff)
"""


def suspend_and_resume(args, failures):
    """Ctrl-Z during key entry gives the terminal back as it was; fg hides
    the key again."""
    stopped_r, stopped_w = os.pipe()
    go_r, go_w = os.pipe()

    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"\x1a")
        ready, _, _ = select.select([stopped_r], [], [], STEP_TIMEOUT)
        if not step(bool(ready) and os.read(stopped_r, 100).startswith(b"stopped"), "the tool stops"):
            return
        step(s.settings_unchanged(), "while stopped the terminal is as before")
        os.write(go_w, b"g")
        time.sleep(0.5)
        step(not s.echo_on(), "after fg echo is off again")
        s.send(KEY + b"\r")
        step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the run goes on to its pause")
        step(KEY not in s.screen, "the key is not shown")
        s.send(b"z")
        step(s.wait() == 0, "the run ends with status 0")
        step(s.settings_unchanged(), "terminal settings are as before")

    try:
        run_case("Ctrl-Z and fg during key entry", steps, args, failures, key_file_expected=True,
                 leader=[sys.executable, "-c", JOB_LEADER, str(stopped_w), str(go_r)],
                 pass_fds=(stopped_w, go_r))
    finally:
        for fd in (stopped_r, stopped_w, go_r, go_w):
            os.close(fd)


def interrupt_at_menu(s, step):
    if not expect_menu(s, step):
        return
    s.send(b"\x03")
    step(s.wait() == -signal.SIGINT, "Ctrl-C ends the tool")
    step(s.settings_unchanged(), "terminal settings are as before")


def interrupt_during_pause(final):
    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send((KEY if final else b"k" * 33) + b"\r")
        if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the pause appears"):
            return
        step(not s.settings_unchanged(), "the pause has the terminal in single-key mode")
        s.send(b"\x03")
        step(s.wait() == -signal.SIGINT, "Ctrl-C ends the pause and the tool")
        step(s.settings_unchanged(), "terminal settings are as before")
    return steps


def hangup_during_key_entry(s, step):
    if not (expect_menu(s, step) and enter_key_prompt(s, step)):
        return
    s.proc.send_signal(signal.SIGHUP)
    step(s.wait() == -signal.SIGHUP, "a hang-up ends the tool")
    step(s.settings_unchanged(), "terminal settings are as before")


def terminal_closed_during_key_entry(s, step):
    if not (expect_menu(s, step) and enter_key_prompt(s, step)):
        return
    s.hang_up()
    step(s.wait() == -signal.SIGHUP, "closing the terminal ends the tool promptly")


def end_of_input_at_menu(s, step):
    if not expect_menu(s, step):
        return
    s.send(b"\x04")
    step(s.wait() == 0, "Ctrl-D at the menu ends the tool, status 0")
    step(s.settings_unchanged(), "terminal settings are as before")


def end_of_input_on_key_line(s, step):
    if not (expect_menu(s, step) and enter_key_prompt(s, step)):
        return
    s.send(b"\x04")
    step(s.wait() == 0, "Ctrl-D on an empty key line ends the tool, status 0")
    step(harness.INNER_TITLE.encode() not in s.screen, "nothing is computed")
    step(s.settings_unchanged(), "terminal settings are as before")


def main():
    args = harness.arguments()
    failures = harness.Failures()
    run_case("a completed run", completed_run, args, failures, key_file_expected=True)
    run_case("a rejected entry, then q", rejected_entry, args, failures, key_file_expected=False)
    run_case("an arrow key ends a pause", multi_byte_key_at_pause(b"\x1b[A"), args, failures,
             key_file_expected=False)
    run_case("a two-byte character ends a pause", multi_byte_key_at_pause("é".encode()), args, failures,
             key_file_expected=False)
    run_case("Ctrl-C during key entry", signal_during_key_entry(b"\x03", signal.SIGINT), args, failures,
             key_file_expected=False)
    run_case("Ctrl-C at the menu", interrupt_at_menu, args, failures, key_file_expected=False)
    run_case("Ctrl-C during the pause after a rejection", interrupt_during_pause(False), args, failures,
             key_file_expected=False)
    run_case("Ctrl-C during the final pause", interrupt_during_pause(True), args, failures,
             key_file_expected=True)
    for sig in (signal.SIGTERM, signal.SIGALRM, signal.SIGUSR1, signal.SIGPIPE, signal.SIGQUIT):
        run_case(f"{sig.name} during key entry", signal_during_key_entry(None, sig), args, failures,
                 key_file_expected=False)
    run_case("hang-up during key entry", hangup_during_key_entry, args, failures, key_file_expected=False)
    run_case("the terminal closed during key entry", terminal_closed_during_key_entry, args, failures,
             key_file_expected=False)
    suspend_and_resume(args, failures)
    run_case("Ctrl-D at the menu", end_of_input_at_menu, args, failures, key_file_expected=False)
    run_case("Ctrl-D on an empty key line", end_of_input_on_key_line, args, failures, key_file_expected=False)
    run_case("a completed run on a non-blocking terminal", completed_run, args, failures,
             key_file_expected=True, nonblocking=True)
    output_redirected(args, failures)
    read_error_during_key_entry(args, failures)
    late_input_on_a_nonblocking_pipe(args, failures)
    output_fails(args, failures)
    failures.finish()


if __name__ == "__main__":
    main()
