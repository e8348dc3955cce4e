"""What only a terminal or a live descriptor shows: the key is not echoed,
each pause waits for one key, the terminal settings after a run, a
rejection, an end of input, a read error or a signal are those from before,
and input that arrives late or output that fails are handled. Each step sends bytes or expects output
within a short timeout; a failure names the case, the step and the screen."""

import fcntl
import os
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import sys
import termios
import time

import harness
from process_memory import (WORD, call_numbers, key_words_reversed, memory_runs, own_words, runs_of, sums_to,
                            wait_blocked)
from terminal import STEP_TIMEOUT, Job, eventually, poll_timeout_ms, run_steps, stopped_by_strace, traced_leader

KEY = b"s3cret-Key!"


def run_case(name, steps, args, failures, key_file_expected=None, leader=None, pass_fds=(), **options):
    """Runs one scripted session of the tool (see run_steps). leader, when given, is a
    command that runs the tool's command given after it; options go to
    Session. With as_nobody, the tool is the copy any user may run, in a
    folder of nobody's."""
    with harness.scratch_dir() as cwd:
        tool = harness.tool_command(args)
        if options.get("as_nobody"):
            os.chown(cwd, harness.NOBODY, harness.NOBODY)
            tool[-1] = harness.shared_tool(args)
        run_steps(name, (leader or []) + tool, cwd, steps, failures, pass_fds=pass_fds, **options)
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


# Keys that send several bytes, each ended by the pause whole.
PAUSE_KEYS = [
    ("an arrow key (CSI)", b"\x1b[A"),
    ("F5 (CSI with parameters)", b"\x1b[15~"),
    ("F1 (SS3)", b"\x1bOP"),
    ("Alt-x (ESC and one byte)", b"\x1bx"),
    ("a two-byte character", "é".encode()),
    ("a three-byte character", "€".encode()),
    ("a four-byte character", "\U0001F600".encode()),
    ("a CSI key whose final byte is @ (ICH)", b"\x1b[2@"),
    ("a three-byte character led by 0xE0", "\u0905".encode()),
]


def multi_byte_key_at_pause(key_bytes, typed_ahead):
    """A key, of one byte or several, ends the pause whole: none of its bytes
    reaches the menu, where they would spoil the next line; what was typed
    after it, in the same burst or later, is the menu's."""
    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"k" * 33 + b"\r")
        if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the pause appears"):
            return
        s.screen = b""
        if typed_ahead:
            s.send(key_bytes + b"q\r")
        else:
            s.send(key_bytes)
            if not step(s.expect(b"To quit, type q and enter\r\n"), "the key ends the pause"):
                return
            s.send(b"q\r")
        step(s.wait() == 0, "the next line's q quits, status 0")
        step(s.screen.count(b"To quit, type q and enter") == 1, "the menu is shown once")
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
        # Sent with kill, the signal leaves the typed bytes in the terminal
        # for the tool to throw away. The control: a byte typed now is seen.
        step(not s.pending_input(), "no typed byte of the key is left for the shell")
        s.send(b"x")
        step(s.pending_input(STEP_TIMEOUT), "the check finds a byte typed after the run")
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
    """Chooses text entry when the menu goes elsewhere than the terminal, and
    waits until the terminal's echo is off for the key."""
    s.send(b"a\r")
    eventually(s, lambda: not s.echo_on())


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


def read_errors(args, failures):
    """A terminal that is not the tool's controlling one fails reads with EIO
    once its other side is closed: the tool says so and ends with status 1,
    during key entry and while the rest of the menu line is skipped (where
    it is no end of input). (The closed terminal's settings can no longer
    be read.)"""
    cases = [
        ("a read error during key entry", [b"a\r", b"half a ke"]),
        ("a read error after the menu letter", [b"a\x04"]),
    ]
    for case, pieces in cases:
        def steps(s, step):
            time.sleep(0.3)
            for piece in pieces:
                s.send(piece)
                s.quiet_for(0.3)
            s.hang_up()
            step(s.wait() == 1, "the tool ends with status 1")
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
    """A report that cannot be written fails the run: a full disk, or a file
    size limit (whose signal would otherwise end the tool at its banner)."""
    def size_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

    cases = [
        ("standard output on a full disk", "/dev/full", None, "No space left on device"),
        ("standard output to a file under a size limit of 0", "out", size_limit, "File too large"),
    ]
    for case, target, preexec, reason in cases:
        with harness.scratch_dir() as cwd, open(os.path.join(cwd, target), "wb") as sink:
            proc = subprocess.run(harness.tool_command(args), input=b"a\nkey14\n", stdout=sink,
                                  stderr=subprocess.PIPE, cwd=cwd, timeout=harness.TIMEOUT, preexec_fn=preexec)
            failures.equal(proc.returncode, 1, case, "exit status")
            failures.equal(proc.stderr, f"Could not write standard output: {reason}\n".encode(), case,
                           "standard error")


# A distinctive key: no byte repeats, and no run of it is likely elsewhere
# in a process's memory.
SECRET_KEY = bytes([0xc7, 0x51, 0x7a, 0xa9, 0x23, 0xe4, 0x6d, 0xb2, 0x28, 0xf1, 0x4b, 0x9d, 0x7e, 0xd3, 0x56,
                    0xb8, 0x25, 0xea, 0x8f, 0x4a, 0xc1, 0x77, 0xa4, 0x21, 0xfe, 0x96, 0x53, 0xdb, 0x83, 0x71,
                    0xaf, 0x3e])
RUN = 4
HEX_RUN = 16
def secrets_at_final_pause(args, failures):
    """From the report's write on (held there by Ctrl-S) and at the final
    pause, no run of 4 bytes of the key, nor 16 characters of its hex text,
    is left anywhere in the tool's memory; the tool cannot be dumped or
    attached to, and its core limit is 0."""
    if os.geteuid() != 0:
        failures.unavailable("secrets in memory", "reading another process's memory needs root")
        return
    # The key block holds the key as big-endian words, which a
    # little-endian host keeps byte-reversed: both byte orders are sought.
    key_runs = runs_of(SECRET_KEY, RUN) | key_words_reversed(SECRET_KEY)
    hex_runs = runs_of(SECRET_KEY.hex().encode(), HEX_RUN)
    # The states, as words in memory and as the report's digits; and the
    # last round's two sums, which with H0 give the outer state's first word.
    inner, outer = harness.Oracle(args.oracle).states(SECRET_KEY)
    state_runs = {int(w, 16).to_bytes(4, "little") for w in inner + outer} | {w[2:].encode() for w in inner + outer}
    last_round = (int(outer[0], 16) - 0x6a09e667) % (1 << 32)

    # The scanner finds the key where it is, in either byte order.
    reversed_key = b"".join(SECRET_KEY[i:i + WORD][::-1] for i in range(0, len(SECRET_KEY), WORD))
    for held, name in ((SECRET_KEY, "in byte order"), (reversed_key, "as little-endian words")):
        holder = subprocess.Popen([sys.executable, "-c", "import sys, time; k = bytearray.fromhex(sys.argv[1]); "
                                   "print(flush=True); time.sleep(60)", held.hex()], stdout=subprocess.PIPE)
        holder.stdout.readline()
        try:
            failures.check(memory_runs(holder.pid, key_runs), "secrets in memory",
                           f"the scanner does not find the key held {name}")
        finally:
            holder.kill()
            holder.wait()

    read_call, write_call = call_numbers()
    if not failures.check(None not in (read_call, write_call), "secrets in memory",
                          "the numbers of read and write are found"):
        return

    for entry, line in (("text", b"a\r" + SECRET_KEY), ("hex", b"h\r" + SECRET_KEY.hex().encode())):
        case = f"no key bytes in memory at the final pause, {entry} entry"

        def steps(s, step):
            if not expect_menu(s, step):
                return
            s.send(line[:2])
            time.sleep(0.3)
            # Ctrl-S right after the key line holds the report's write in
            # the terminal: nothing that read the key may keep it until then.
            s.send(line[2:] + b"\r\x13")
            pid = s.proc.pid
            if not step(wait_blocked(pid, lambda c: c[:2] == (write_call, 1)), "the report's write is held"):
                return
            found = memory_runs(pid, key_runs | hex_runs)
            step(not found, f"key bytes in memory while the report is written: {found[:6]}")
            s.send(b"\x11")
            if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the final pause appears"):
                return
            # The pause's own read, not the moments after its prompt.
            if not step(wait_blocked(pid, lambda c: c[:2] == (read_call, 0)), "the pause waits for a key"):
                return
            found = memory_runs(pid, key_runs | hex_runs | state_runs)
            step(not found, f"key material in memory: {found[:6]}")
            statics = own_words(pid, harness.shared_tool(args))
            step(statics, "the tool's statics are found")
            step(not sums_to(statics, last_round),
                 "two of the tool's statics add up to the outer state's first word less H0")
            step(os.stat(f"/proc/{pid}/status").st_uid == 0, "the process is not dumpable")
            with open(f"/proc/{pid}/status") as f:
                locked = [l.split()[1] for l in f if l.startswith("VmLck:")]
            # The key's buffers stay locked, within the memory-lock limit the
            # tool inherits from this test.
            step(args.sanitized or (locked and int(locked[0]) > 0), f"memory is locked: VmLck {locked} kB")
            with open(f"/proc/{pid}/limits") as f:
                core = [l.split()[4:6] for l in f if l.startswith("Max core file size")]
            step(core == [["0", "0"]], f"the core limit is 0: {core}")
            s.send(b"z")
            step(s.wait() == 0, "the run ends with status 0")

        run_case(case, steps, args, failures, as_nobody=True)

    # A rejected key, read whole or decoded in part, is gone before its pause.
    rejected = [
        ("a text key of 33 bytes", b"a\r" + SECRET_KEY + b"x", SECRET_KEY),
        ("a hex key of 31 bytes and zz", b"h\r" + SECRET_KEY[:31].hex().encode() + b"zz", SECRET_KEY[:31]),
    ]
    for entry, line, key in rejected:
        case = f"no key bytes in memory at the pause after {entry}"
        needles = runs_of(key, RUN) | key_words_reversed(key) | runs_of(key.hex().encode(), HEX_RUN)

        def steps(s, step):
            if not expect_menu(s, step):
                return
            s.send(line[:2])
            if not step(s.expect(harness.ASCII_PROMPT.encode() if line[:1] == b"a" else harness.HEX_PROMPT.encode()),
                        "the prompt appears"):
                return
            s.send(line[2:] + b"\r")
            if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the rejection's pause appears"):
                return
            pid = s.proc.pid
            if not step(wait_blocked(pid, lambda c: c[:2] == (read_call, 0)), "the pause waits for a key"):
                return
            found = memory_runs(pid, needles)
            step(not found, f"key bytes in memory: {found[:6]}")
            s.send(b"z")
            if expect_menu(s, step):
                s.send(b"q\r")
                step(s.wait() == 0, "q ends the run, status 0")

        run_case(case, steps, args, failures, as_nobody=True)


def suspend_and_resume(args, failures, background, noflsh=False):
    """Ctrl-Z during key entry gives the terminal back as it was; what was
    typed of the key is thrown away, so after fg the entry starts over with
    its prompt, and echo is off again. With NOFLSH set, the terminal itself
    keeps the typed bytes, as for a kill -TSTP from elsewhere (which, typed,
    comes after them): the tool throws them away, or the shell would read
    them. Continued in the background first, the tool leaves the terminal
    alone and is stopped again when it reads."""
    job = Job()
    oracle = harness.Oracle(args.oracle)

    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"Je")
        time.sleep(0.2)
        s.send(b"\x1a")
        if not step(job.stopped(), "the tool stops"):
            return
        step(s.settings_unchanged(), "while stopped the terminal is as before")
        step(not s.pending_input(), "no typed byte of the key is left for the shell")
        if background and not continued_in_the_background(s, step, job, termios.ECHO):
            return
        s.screen = b""
        job.go(b"g")
        step(s.expect(harness.ASCII_PROMPT.encode() + b"\r\n"), "after fg the prompt asks for the key again")
        step(eventually(s, lambda: not s.echo_on()), "after fg echo is off again")
        s.send(b"fe\r")
        step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the run goes on to its pause")
        step(harness.parse_report(s.screen.replace(b"\r\n", b"\n")) == oracle.states(b"fe"),
             "the states are those of the key typed after the prompt")
        s.send(b"z")
        step(s.wait() == 0, "the run ends with status 0")
        step(s.settings_unchanged(), "terminal settings are as before")

    name = "Ctrl-Z, kill -CONT in the background, then fg" if background else "Ctrl-Z and fg during key entry"
    if noflsh:
        name += ", NOFLSH set"
    try:
        run_case(name, steps, args, failures, key_file_expected=True, leader=job.leader, pass_fds=job.fds,
                 lflags=termios.NOFLSH if noflsh else 0)
    finally:
        job.close()


def continued_in_the_background(s, step, job, cleared):
    """The shell's foreground program clears lflags of the stopped tool's
    terminal (echo, or also canonical input, as a line editor), the tool is
    continued in the background, and must be stopped again having left the
    terminal alone; then the settings are back as before."""
    shell = termios.tcgetattr(s.slave)
    shell[3] &= ~cleared
    termios.tcsetattr(s.slave, termios.TCSANOW, shell)
    # Read back: without canonical input, VMIN and VTIME read as numbers.
    shell = termios.tcgetattr(s.slave)
    job.go(b"b")
    if not step(job.stopped(), "continued in the background, the tool is stopped again"):
        return False
    step(termios.tcgetattr(s.slave) == shell, "the background tool left the terminal alone")
    termios.tcsetattr(s.slave, termios.TCSANOW, s.before)
    return True


def background_after_a_stop_in_a_pause(args, failures):
    """A stop as the pause waits for the rest of an Esc key (SIGTSTP from
    strace at that wait), then kill -CONT in the background: the tool, done
    with the pause, leaves the shell's terminal as the shell set it and is
    stopped as it would put its own settings back; after fg it does, and the
    menu reads as usual."""
    if not shutil.which("strace"):
        failures.unavailable("a stop in a pause, then the background", "strace is missing; install the Debian "
                             "package strace")
        return
    job = Job()

    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"k" * 33 + b"\r")
        if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the pause appears"):
            return
        s.send(b"\x1b")
        if not step(job.stopped(), "the tool stops as it waits for the rest of the key"):
            return
        step(s.settings_unchanged(), "while stopped the terminal is as before")
        s.screen = b""
        if not continued_in_the_background(s, step, job, termios.ICANON | termios.ECHO):
            return
        s.quiet_for(0.3)
        step(b"To quit" not in s.screen, "in the background the tool waits to put its settings back, menu unshown")
        job.go(b"g")
        if expect_menu(s, step):
            s.send(b"q\r")
            step(s.wait() == 0, "q ends the tool, status 0")
        step(s.settings_unchanged(), "terminal settings are as before")

    try:
        run_case("a stop in a pause, kill -CONT in the background, then fg", steps, args, failures,
                 key_file_expected=False, env=harness.traced_env(), pass_fds=job.fds,
                 leader=traced_leader("-o", os.devnull, "-e", "trace=poll,ppoll", "-e",
                                      "inject=poll,ppoll:signal=SIGTSTP:when=1") + job.leader)
    finally:
        job.close()


def stop_in_an_orphaned_group(args, failures):
    """The tool as a terminal's session leader, where a stop is discarded:
    Ctrl-Z with NOFLSH set (a stop the terminal does not flush for) during
    the hidden entry still throws away what was typed, and the entry starts
    over, so the key is what is typed after the new prompt."""
    oracle = harness.Oracle(args.oracle)

    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"Jef\x1a")
        prompt = harness.ASCII_PROMPT.encode() + b"\r\n"
        if not step(s.expect(prompt + prompt), "the prompt asks for the key again"):
            return
        s.send(b"Jefe\r")
        if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the run goes on to its pause"):
            return
        step(harness.parse_report(s.screen.replace(b"\r\n", b"\n")) == oracle.states(b"Jefe"),
             "the states are those of the key typed after the prompt")
        s.send(b"z")
        step(s.wait() == 0, "the run ends with status 0")
        step(s.settings_unchanged(), "terminal settings are as before")
    run_case("Ctrl-Z with NOFLSH, the tool a session leader", steps, args, failures, key_file_expected=True,
             lflags=termios.NOFLSH)


def ending_signal_without_flush(sig_byte, sig):
    """A signal that ends the run during the hidden entry, typed with NOFLSH
    set so that the terminal keeps what was typed (as for a kill from
    elsewhere): the tool throws the typed part away before it ends, so the
    shell does not read it as a command."""
    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"half a ke" + sig_byte)
        step(s.wait() == -sig, f"the tool ends by signal {sig}")
        step(s.settings_unchanged(), "terminal settings are as before")
        step(not s.pending_input(), "no typed byte of the key is left for the shell")
        # The control: a byte typed now is seen by the same check.
        s.send(b"x")
        step(s.pending_input(STEP_TIMEOUT), "the check finds a byte typed after the run")
    return steps


def ioctl_calls(args, failures):
    """The request numbers of the tool's ioctl calls, in order, in one
    traced completed run (raw: strace would name TCSETS after a sound
    driver's request of the same number)."""
    with harness.scratch_dir() as log_dir:
        log = os.path.join(log_dir, "trace")
        run_case("a traced completed run", completed_run, args, failures,
                 env=harness.traced_env(), leader=traced_leader("-o", log, "-e", "trace=ioctl", "-e", "raw=ioctl"))
        with open(log) as f:
            return [int(r, 16) for r in re.findall(r"ioctl\((?:0x)?[0-9a-f]+, (0x[0-9a-f]+)", f.read())]


def stop_inside_restore(args, failures):
    """A stop (SIGTSTP, delivered by strace on entering the call) right at
    the call that puts the terminal back after the hidden entry, before
    the signal actions are back: the run still ends with the terminal as it
    was, echo on, where the signal's guard used to take it again."""
    if not shutil.which("strace"):
        failures.unavailable("a stop inside the restore", "strace is missing; install the Debian package strace")
        return
    requests = ioctl_calls(args, failures)
    sets = [i + 1 for i, r in enumerate(requests) if r == termios.TCSETS]
    if not failures.check(len(sets) >= 2, "a stop inside the restore", f"the traced terminal calls: {requests}"):
        return
    # The first TCSETS hides the input, the second puts it back.
    for sig in ("SIGTSTP", "SIGINT"):
        case = f"{sig} at the restore after the hidden entry"
        if sig == "SIGTSTP":
            run_case(case, completed_run, args, failures, key_file_expected=True,
                     env=harness.traced_env(), leader=traced_leader("-o", os.devnull, "-e", "trace=ioctl", "-e",
                                          f"inject=ioctl:signal={sig}:when={sets[1]}"))
        else:
            def ended(s, step):
                if not (expect_menu(s, step) and enter_key_prompt(s, step)):
                    return
                s.send(KEY + b"\r")
                step(s.wait() == -signal.SIGINT, "the run ends by SIGINT")
                step(s.settings_unchanged(), "terminal settings are as before")
            run_case(case, ended, args, failures, key_file_expected=False,
                     env=harness.traced_env(), leader=traced_leader("-o", os.devnull, "-e", "trace=ioctl", "-e",
                                          f"inject=ioctl:signal={sig}:when={sets[1]}"))


def slow_escape_sequence(args, failures):
    """An escape sequence whose rest comes after the pause began to wait for
    it (a slow link): strace stops the tool as it starts that wait, the rest
    is sent and has reached the terminal before the tool goes on. The key
    ends the pause whole; none of it reaches the menu."""
    if not shutil.which("strace"):
        failures.unavailable("a slow escape sequence", "strace is missing; install the Debian package strace")
        return
    log_r, log_w = os.pipe()

    def steps(s, step):
        os.close(log_w)
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"k" * 33 + b"\r")
        if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the pause appears"):
            return
        s.screen = b""
        s.send(b"\x1b")
        seen = []
        with os.fdopen(log_r, "rb", buffering=0) as log:
            pid = stopped_by_strace(log_r, seen)
            if not step(pid is not None, "the tool stops as it waits for the rest of the key"):
                return
            s.send(b"[A")
            step(bool(select.select([s.slave], [], [], STEP_TIMEOUT)[0]), "the rest reaches the terminal")
            os.kill(pid, signal.SIGCONT)
            if not step(s.expect(b"To quit, type q and enter\r\n"), "the key ends the pause"):
                return
            s.send(b"q\r")
            step(s.wait() == 0, "the next line's q quits, status 0")
            seen.append(log.read())
        step(s.screen.count(b"To quit, type q and enter") == 1, "the menu is shown once")
        # The stop came before the wait could run out, so only the call
        # itself shows how long the pause would wait: 0.1 s, as the
        # platform notes (doc/platforms.md) have it.
        timeout = poll_timeout_ms(b"".join(seen))
        step(timeout == 100, f"the pause waits 100 ms for the rest of a key, not {timeout}")

    run_case("an arrow key split over a slow link ends a pause", steps, args, failures, key_file_expected=False,
             env=harness.traced_env(), leader=traced_leader("-o", f"/dev/fd/{log_w}", "-e", "trace=poll,ppoll", "-e",
                                  "inject=poll,ppoll:signal=SIGSTOP:when=1"), pass_fds=(log_w,))


def stop_late_in_a_pause(args, failures):
    """A stop after the pause's last read (strace sends SIGTSTP as the pause
    waits for the rest of an Esc key, which never comes): the stop concerns
    no line of the menu, which then reads as usual."""
    if not shutil.which("strace"):
        failures.unavailable("a stop late in a pause", "strace is missing; install the Debian package strace")
        return

    def steps(s, step):
        if not (expect_menu(s, step) and enter_key_prompt(s, step)):
            return
        s.send(b"k" * 33 + b"\r")
        if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the pause appears"):
            return
        s.screen = b""
        s.send(b"\x1b")
        if not expect_menu(s, step):
            return
        s.send(b"a\r")
        if not step(s.expect(harness.ASCII_PROMPT.encode() + b"\r\n"), "the menu reads its line: a asks for a key"):
            return
        s.send(b"\x04")
        step(s.wait() == 0, "Ctrl-D on the key line ends the run, status 0")
        step(s.settings_unchanged(), "terminal settings are as before")

    run_case("a stop late in a pause", steps, args, failures, key_file_expected=False,
             env=harness.traced_env(), leader=traced_leader("-o", os.devnull, "-e", "trace=poll,ppoll", "-e",
                                  "inject=poll,ppoll:signal=SIGTSTP:when=1"))


def interrupt_under_a_shell(s, step):
    """The tool is not its process group's leader under sh -c, yet it is in
    the terminal's foreground."""
    if not (expect_menu(s, step) and enter_key_prompt(s, step)):
        return
    s.send(b"half a ke\x03")
    s.wait()
    step(s.settings_unchanged(), "terminal settings are as before")


def typed_ahead_key(args, failures):
    """The menu letter and the key in one write: hiding the echo keeps the
    key line the terminal already holds."""
    oracle = harness.Oracle(args.oracle)

    def steps(s, step):
        if not expect_menu(s, step):
            return
        s.send(b"a\r" + KEY + b"\r")
        if not step(s.expect(harness.PAUSE.encode() + b"\r\n"), "the run goes on to its pause"):
            return
        step(harness.parse_report(s.screen.replace(b"\r\n", b"\n")) == oracle.states(KEY),
             "the states are those of the typed-ahead key")
        s.send(b"z")
        step(s.wait() == 0, "the run ends with status 0")
    run_case("the menu letter and the key in one write", steps, args, failures, key_file_expected=True)


def input_and_output_on_two_terminals(args, failures):
    """Standard input on one terminal, standard output on another: the
    newline for the unechoed Enter goes to the input's terminal only."""
    case = "standard input and output on two terminals"
    out_master, out_slave = os.openpty()
    seen = []

    def steps(s, step):
        enter_text_mode_blind(s)
        s.send(KEY + b"\r")
        step(s.expect(b"\r\n"), "the hidden Enter shows as a newline on the input's terminal")
        s.quiet_for(0.3)
        s.send(b"z")
        step(s.wait() == 0, "the run ends with status 0")
        while select.select([out_master], [], [], 0.2)[0]:
            seen.append(os.read(out_master, 65536))

    try:
        run_case(case, steps, args, failures, key_file_expected=True, stdout=out_slave)
    finally:
        os.close(out_slave)
        os.close(out_master)
    written = b"".join(seen)
    failures.check(harness.ASCII_PROMPT.encode() + b"\r\n" + harness.INNER_TITLE.encode() in written, case,
                   f"on the output's terminal the report follows the prompt directly: {written[:400]!r}")


def full_nonblocking_output(args, failures):
    """Standard output a full non-blocking pipe, drained only later: the tool
    waits for room instead of failing."""
    case = "a full non-blocking output pipe, drained after 0.5 s"
    oracle = harness.Oracle(args.oracle)
    with harness.scratch_dir() as cwd:
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
        filler = 0
        try:
            while True:
                filler += os.write(write_end, b"f" * 4096)
        except BlockingIOError:
            pass
        proc = subprocess.Popen(harness.tool_command(args), stdin=subprocess.PIPE, stdout=write_end,
                                stderr=subprocess.PIPE, cwd=cwd)
        os.close(write_end)
        proc.stdin.write(b"a\nJefe\n")
        proc.stdin.close()
        time.sleep(0.5)
        chunks = []
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        os.close(read_end)
        proc.wait(timeout=harness.TIMEOUT)
        out = b"".join(chunks)[filler:]
        failures.equal(proc.returncode, 0, case, "exit status")
        failures.equal(proc.stderr.read(), b"", case, "standard error")
        failures.equal(harness.parse_report(out), oracle.states(b"Jefe"), case, "reported states")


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


def windows_console(args, failures):
    """A Windows build at a console (Wine's, on a pseudo-terminal): a
    rejection's message is out before the pause, which is the system
    folder's cmd.exe's and waits for a key even when COMSPEC names another
    program (here one that does not exist)."""
    exe = "Z:" + args.tool.replace("/", "\\")
    command = shlex.split(args.emulator) + ["cmd", "/c", f"set COMSPEC=C:\\no-such-interpreter.exe&& {exe}"]

    def steps(s, step):
        if not step(s.expect(b"To quit, type q and enter"), "the menu appears"):
            return
        # Wine's console echoes for itself once it has the terminal raw; a
        # key sent before that is the terminal's.
        if not step(eventually(s, lambda: not s.echo_on()), "Wine's console takes the terminal"):
            return
        s.send(b"a\r")
        if not step(s.expect(harness.ASCII_PROMPT.encode()), "the text prompt appears"):
            return
        s.screen = b""
        s.send(b"k" * 33 + b"\r")
        if not step(s.expect(b"Press any key to continue"), "the interpreter's pause prompt appears"):
            return
        at = s.screen.find(harness.TOO_LONG.encode())
        step(0 <= at < s.screen.find(b"Press any key to continue"), "the rejection is shown before the pause")
        step(s.quiet_for(0.5) and b"To quit" not in s.screen, "the pause waits for a key")
        s.send(b"z")
        if not step(s.expect(b"To quit, type q and enter"), "a key ends the pause; the menu follows"):
            return
        s.send(b"q\r")
        step(s.wait() == 0, "q ends the tool, status 0")

    with harness.scratch_dir() as cwd:
        run_steps("a rejection's pause at a Windows console, COMSPEC elsewhere", command, cwd, steps, failures)



def main():
    args = harness.arguments(lambda parser: parser.add_argument(
        "--sanitized", action="store_true", help="the tool is a sanitizer build, whose mlock does nothing"))
    failures = harness.Failures()
    if args.windows:
        print("note: a Windows build: its console cases only; the terminal's are POSIX ones")
        windows_console(args, failures)
        failures.finish()
        return
    run_case("a completed run", completed_run, args, failures, key_file_expected=True)
    run_case("a rejected entry, then q", rejected_entry, args, failures, key_file_expected=False)
    for name, key_bytes in PAUSE_KEYS:
        for typed_ahead in (False, True):
            run_case(f"{name} ends a pause{', q typed ahead' if typed_ahead else ''}",
                     multi_byte_key_at_pause(key_bytes, typed_ahead), args, failures, key_file_expected=False)
    # ESC with a byte after it is Alt and that byte: ESC alone is not typed ahead.
    run_case("ESC alone ends a pause", multi_byte_key_at_pause(b"\x1b", False), args, failures,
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
    run_case("SIGTERM during key entry at a terminal that is not the controlling one",
             signal_during_key_entry(None, signal.SIGTERM), args, failures, key_file_expected=False,
             controlling=False)
    run_case("hang-up during key entry", hangup_during_key_entry, args, failures, key_file_expected=False)
    run_case("the terminal closed during key entry", terminal_closed_during_key_entry, args, failures,
             key_file_expected=False)
    suspend_and_resume(args, failures, background=False)
    suspend_and_resume(args, failures, background=True)
    suspend_and_resume(args, failures, background=False, noflsh=True)
    stop_in_an_orphaned_group(args, failures)
    for name, sig_byte, sig in (("Ctrl-C", b"\x03", signal.SIGINT), ("Ctrl-\\", b"\x1c", signal.SIGQUIT)):
        run_case(f"{name} with NOFLSH during key entry", ending_signal_without_flush(sig_byte, sig), args, failures,
                 key_file_expected=False, lflags=termios.NOFLSH)
    run_case("Ctrl-C during key entry under sh -c", interrupt_under_a_shell, args, failures,
             key_file_expected=False, leader=["sh", "-c", '"$@"; true', "sh"])
    if args.emulator:
        print("note: strace's stops and signals trace the native build only")
    else:
        stop_inside_restore(args, failures)
        slow_escape_sequence(args, failures)
        stop_late_in_a_pause(args, failures)
        background_after_a_stop_in_a_pause(args, failures)
    typed_ahead_key(args, failures)
    input_and_output_on_two_terminals(args, failures)
    full_nonblocking_output(args, failures)
    run_case("Ctrl-D at the menu", end_of_input_at_menu, args, failures, key_file_expected=False)
    run_case("Ctrl-D on an empty key line", end_of_input_on_key_line, args, failures, key_file_expected=False)
    run_case("a completed run on a non-blocking terminal", completed_run, args, failures,
             key_file_expected=True, nonblocking=True)
    output_redirected(args, failures)
    read_errors(args, failures)
    late_input_on_a_nonblocking_pipe(args, failures)
    output_fails(args, failures)
    secrets_at_final_pause(args, failures)
    failures.finish()


if __name__ == "__main__":
    main()
