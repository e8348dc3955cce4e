"""What only a terminal shows: the key is not echoed, each pause waits for one
key, and the terminal settings after a run, a rejection, an end of input or
a signal are those from before. Each step sends bytes or expects output
within a short timeout; a failure names the case, the step and the screen."""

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

    def __init__(self, command, cwd, env=None):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.screen = b""
        self.proc = subprocess.Popen(command, stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     cwd=cwd, env=env, start_new_session=True,
                                     preexec_fn=lambda: __import__("fcntl").ioctl(
                                         0, termios.TIOCSCTTY, 0))

    def send(self, data):
        os.write(self.master, data)

    def read_some(self, timeout):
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
            try:
                os.close(fd)
            except OSError:
                pass


def run_case(name, steps, args, failures, key_file_expected=None):
    """Runs one scripted session; steps is a function of (session, step) that
    returns False at its first failed step."""
    with harness.scratch_dir() as cwd:
        session = Session(harness.tool_command(args), cwd)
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


def signal_during_key_entry(sig_bytes, sig):
    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"half a ke")
        time.sleep(0.2)
        s.send(sig_bytes)
        step(s.wait() == -sig, f"the tool ends by signal {sig}")
        step(s.settings_unchanged(), "terminal settings are as before")
    return steps


def main():
    args = harness.arguments()
    failures = harness.Failures()
    run_case("a completed run", completed_run, args, failures, key_file_expected=True)
    run_case("a rejected entry, then q", rejected_entry, args, failures, key_file_expected=False)
    run_case("Ctrl-C during key entry", signal_during_key_entry(b"\x03", signal.SIGINT), args, failures,
             key_file_expected=False)
    failures.finish()


if __name__ == "__main__":
    main()
