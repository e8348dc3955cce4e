"""The key-data header: its exact bytes, how it replaces an earlier file, its
permissions, and what a run says and leaves behind when the file cannot be
written."""

import atexit
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile

import harness

HERE = os.path.dirname(os.path.abspath(__file__))


def fixture(name):
    with open(os.path.join(HERE, "headers", name), "rb") as f:
        return f.read()


def lines(*groups):
    out = []
    for g in groups:
        out += g if isinstance(g, list) else [g]
    return "".join(line + "\n" for line in out).encode("latin-1")


def completed_output(report):
    return lines(harness.BANNER, harness.MENU, harness.ASCII_PROMPT, harness.report_lines(*report),
                 harness.SAVED, harness.PAUSE)


def failed_output(report, message):
    return lines(harness.BANNER, harness.MENU, harness.ASCII_PROMPT, harness.report_lines(*report),
                 message, harness.PAUSE)


def run_posix(args, stdin_bytes, cwd, umask=0o022):
    """Runs the tool directly, with a umask."""
    proc = subprocess.run(harness.tool_command(args), input=stdin_bytes, stdout=subprocess.PIPE,
                          cwd=cwd, timeout=harness.TIMEOUT, preexec_fn=lambda: os.umask(umask))
    return proc.stdout, proc.returncode


def read(path):
    with open(path, "rb") as f:
        return f.read()


def exact_bytes(args, oracle, failures, newline):
    # Fixtures hold the layout written out by hand once; the rest are rendered
    # from OpenSSL's states.
    cases = [
        ("empty key", b"", False, "empty.h"),
        ("a word below 0x10000000 keeps its leading zeros", b"key14", False, "key14.h"),
        ("32-byte hex key", bytes(range(0xe0, 0x100)), True, None),
        ("text key with blanks and high bytes", b" \xff\x80 x\t", False, None),
    ]
    for case, key, hex_entry, name in cases:
        expected = fixture(name) if name else harness.header_text(*oracle.states(key))
        expected = expected.replace(b"\n", newline.encode())
        with harness.scratch_dir() as cwd:
            out, status = harness.run_tool(args, harness.session_input(key, hex_entry), cwd)
            failures.equal(status, 0, case, "exit status")
            path = os.path.join(cwd, harness.KEY_FILE)
            failures.equal(read(path) if os.path.exists(path) else None, expected, case, "header bytes")
            failures.equal(harness.parse_report(out), oracle.states(key), case, "reported states")


def replaces_existing(args, oracle, failures, newline):
    case = "a longer existing file is replaced whole"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(b"// an older header\n" * 500)
        out, status = harness.run_tool(args, b"a\nkey14\n", cwd)
        failures.equal(status, 0, case, "exit status")
        failures.equal(read(path), fixture("key14.h").replace(b"\n", newline.encode()), case, "header bytes")


def permissions(args, oracle, failures):
    for umask in (0o022, 0o000, 0o077, 0o277):
        case = f"a new file is private under umask {umask:03o}"
        with harness.scratch_dir() as cwd:
            out, status = run_posix(args, b"a\nk\n", cwd, umask=umask)
            failures.equal(status, 0, case, "exit status")
            mode = stat.S_IMODE(os.stat(os.path.join(cwd, harness.KEY_FILE)).st_mode)
            failures.equal(oct(mode), oct(0o600), case, "file mode")

    case = "an existing file keeps its own mode"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(b"old")
        os.chmod(path, 0o640)
        out, status = run_posix(args, b"a\nkey14\n", cwd)
        failures.equal(status, 0, case, "exit status")
        failures.equal(oct(stat.S_IMODE(os.stat(path).st_mode)), oct(0o640), case, "file mode")
        failures.equal(read(path), fixture("key14.h"), case, "header bytes")

    case = "a link is followed and stays a link"
    with harness.scratch_dir() as cwd:
        os.mkdir(os.path.join(cwd, "firmware"))
        target = os.path.join(cwd, "firmware", "keys.h")
        with open(target, "wb") as f:
            f.write(b"old")
        os.symlink(target, os.path.join(cwd, harness.KEY_FILE))
        out, status = run_posix(args, b"a\nkey14\n", cwd)
        failures.equal(status, 0, case, "exit status")
        failures.check(os.path.islink(os.path.join(cwd, harness.KEY_FILE)), case, "the link is gone")
        failures.equal(read(target), fixture("key14.h"), case, "header bytes at the link's target")


def dangling_link(args, oracle, failures):
    case = "a link to a file not there yet creates it private"
    with harness.scratch_dir() as cwd:
        os.mkdir(os.path.join(cwd, "firmware"))
        target = os.path.join(cwd, "firmware", "keys.h")
        os.symlink(target, os.path.join(cwd, harness.KEY_FILE))
        out, status = run_posix(args, b"a\nkey14\n", cwd, umask=0o022)
        failures.equal(status, 0, case, "exit status")
        failures.check(os.path.islink(os.path.join(cwd, harness.KEY_FILE)), case, "the link is gone")
        failures.equal(read(target) if os.path.exists(target) else None, fixture("key14.h"), case,
                       "header bytes at the link's target")
        if os.path.exists(target):
            failures.equal(oct(stat.S_IMODE(os.stat(target).st_mode)), oct(0o600), case, "file mode")


NOBODY = 65534
PREFIX = "Could not write HMAC-SHA2_keyData.h: "
OLD_HEADER = b"// an older header\n"


_shared_tool = []


def shared_tool(args):
    """A copy of the tool that any user may run, since the build folder may
    sit where only its owner can reach (under /root, say)."""
    if not _shared_tool:
        folder = tempfile.mkdtemp(prefix="hmac-prehash-tool-")
        os.chmod(folder, 0o755)
        path = os.path.join(folder, os.path.basename(args.tool))
        shutil.copy2(args.tool, path)
        os.chmod(path, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        _shared_tool.append(path)
    return _shared_tool[0]


def as_other_user(cwd):
    """A preexec function that drops root, so that file permissions apply, and
    gives cwd to that user; None when the tests do not run as root."""
    if os.geteuid() != 0:
        return None
    os.chown(cwd, NOBODY, NOBODY)

    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    return drop


def traced_env():
    """The environment for a run under strace: LeakSanitizer, in a sanitizer
    build, cannot work under ptrace."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")


def run_in(args, cwd, preexec=None, command=None, stdin_bytes=b"a\nkey14\n"):
    tool = harness.tool_command(args)
    if preexec is not None:
        tool[-1] = shared_tool(args)
    proc = subprocess.run((command or []) + tool, input=stdin_bytes, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=harness.TIMEOUT, preexec_fn=preexec,
                          env=traced_env() if command else None)
    return proc.stdout, proc.returncode


def refusals(args, oracle, failures):
    """Targets the tool must not open or replace: each is reported, left as it
    was, and no file is left behind."""
    report = oracle.states(b"key14")

    def folder(cwd, path):
        os.mkdir(path)

    def full_disk(cwd, path):
        os.symlink("/dev/full", path)

    def fifo(cwd, path):
        os.mkfifo(path)

    def read_only(cwd, path):
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        os.chmod(path, 0o444)

    cases = [
        ("a folder in the file's place", folder, "Is a directory", False),
        ("a link to a device", full_disk, "Not a regular file", False),
        ("a FIFO in the file's place is not opened", fifo, "Not a regular file", False),
        ("a read-only header is not replaced", read_only, "Permission denied", True),
    ]
    for case, make, reason, other_user in cases:
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            make(cwd, path)
            before = os.lstat(path)
            preexec = as_other_user(cwd) if other_user else None
            out, status = run_in(args, cwd, preexec)
            failures.equal(out, failed_output(report, PREFIX + reason), case, "standard output")
            failures.equal(status, 1, case, "exit status")
            after = os.lstat(path)
            failures.equal((after.st_mode, after.st_ino, after.st_size),
                           (before.st_mode, before.st_ino, before.st_size), case, "the target is unchanged")
            failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files in the folder")

    case = "a dangling link into a folder that cannot be written"
    with harness.scratch_dir() as cwd:
        locked = os.path.join(cwd, "locked")
        os.mkdir(locked, 0o555)
        os.symlink(os.path.join(locked, "keys.h"), os.path.join(cwd, harness.KEY_FILE))
        out, status = run_in(args, cwd, as_other_user(cwd))
        failures.equal(out, failed_output(report, PREFIX + "Permission denied"), case, "standard output")
        failures.equal(status, 1, case, "exit status")
        failures.equal(harness.listing(locked), [], case, "files in the link's folder")


def size_limits(args, oracle, failures):
    """A file size limit fails the write with EFBIG, whether the process was
    started with SIGXFSZ ignored or at its default (which would kill it)."""
    report = oracle.states(b"key14")
    for existing in (False, True):
        for ignored in (False, True):
            case = (f"{'an existing' if existing else 'a new'} header under a size limit of 0, "
                    f"SIGXFSZ {'ignored' if ignored else 'at its default'}")
            with harness.scratch_dir() as cwd:
                path = os.path.join(cwd, harness.KEY_FILE)
                if existing:
                    with open(path, "wb") as f:
                        f.write(OLD_HEADER)

                def limit():
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
                out, status = run_in(args, cwd, limit)
                failures.equal(out, failed_output(report, PREFIX + "File too large"), case, "standard output")
                failures.equal(status, 1, case, "exit status")
                failures.equal(harness.listing(cwd), [harness.KEY_FILE] if existing else [], case,
                               "files in the folder")
                if existing:
                    failures.equal(read(path), OLD_HEADER, case, "the old header")


def in_place(args, oracle, failures):
    """The two cases that rewrite the existing file instead of replacing it."""
    expected = fixture("key14.h")

    case = "a header with two hard links is rewritten under both names"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        other = os.path.join(cwd, "firmware-keys.h")
        with open(path, "wb") as f:
            f.write(OLD_HEADER * 50)
        os.link(path, other)
        inode = os.stat(path).st_ino
        out, status = run_in(args, cwd)
        failures.equal(status, 0, case, "exit status")
        failures.equal((read(path), read(other)), (expected, expected), case, "header bytes under both names")
        failures.equal(os.stat(path).st_ino, inode, case, "the file's inode")
        failures.equal(harness.listing(cwd), sorted([harness.KEY_FILE, "firmware-keys.h"]), case,
                       "files in the folder")

    case = "a writable header in a folder that cannot be written is rewritten"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER * 50)
        preexec = as_other_user(cwd)
        if preexec:
            os.chown(path, NOBODY, NOBODY)
        os.chmod(cwd, 0o555)
        try:
            out, status = run_in(args, cwd, preexec)
        finally:
            os.chmod(cwd, 0o755)
        failures.equal(status, 0, case, "exit status")
        failures.equal(read(path), expected, case, "header bytes")

    case = "an in-place rewrite that fails says the old contents are lost"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        os.link(path, os.path.join(cwd, "firmware-keys.h"))

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        out, status = run_in(args, cwd, limit)
        failures.equal(out, failed_output(oracle.states(b"key14"),
                                          PREFIX + "File too large; its previous contents are lost"),
                       case, "standard output")
        failures.equal(status, 1, case, "exit status")


TRACED_CALLS = ("write", "fchown", "fchmod", "fsync", "close", "rename")


def replacement_calls(args):
    """Each call of TRACED_CALLS from the replacement on, as (name, ordinal
    among the calls of that name), read from one traced run that replaces an
    existing header."""
    with harness.scratch_dir() as cwd:
        with open(os.path.join(cwd, harness.KEY_FILE), "wb") as f:
            f.write(OLD_HEADER)
        log = os.path.join(cwd, "trace")
        subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=openat," + ",".join(TRACED_CALLS)] +
                       harness.tool_command(args), input=b"a\nkey14\n", stdout=subprocess.DEVNULL,
                       cwd=cwd, timeout=harness.TIMEOUT, check=True, env=traced_env())
        with open(log) as f:
            trace = f.read().splitlines()
    counts, calls, started = {}, [], False
    for line in trace:
        name = line.split(None, 1)[1].split("(", 1)[0] if " " in line else ""
        started = started or (name == "openat" and harness.KEY_FILE in line)
        if name in TRACED_CALLS:
            counts[name] = counts.get(name, 0) + 1
            if started:
                calls.append((name, counts[name]))
    if not calls:
        raise RuntimeError("the traced run made no calls to replace the header")
    return calls


def injected_faults(args, oracle, failures):
    """Every write, fsync, close and rename of the replacement (and the calls
    that set the mode) failed, killed or interrupted in turn by strace: the
    old header stays whole, or the new one is complete and the run says
    saved; its mode is kept; only SIGKILL may leave a temporary file, whose
    name says what it is."""
    if not shutil.which("strace"):
        if os.environ.get("CI") == "true":
            failures.check(False, "fault injection", "strace is missing (Debian package strace)")
        else:
            print("SKIPPED: fault injection: strace is missing; install the Debian package strace")
        return
    expected = fixture("key14.h")
    injections = []
    for call, ordinal in replacement_calls(args):
        injections += [f"{call}:error={e}:when={ordinal}" for e in ("ENOSPC", "EIO")]
        injections += [f"{call}:signal={sig}:when={ordinal}" for sig in ("SIGKILL", "SIGTERM", "SIGINT")]
    for injection in injections:
        case = f"strace -e inject={injection}"
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            with open(path, "wb") as f:
                f.write(OLD_HEADER)
            os.chmod(path, 0o640)
            command = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=all", "-e", f"inject={injection}"]
            out, status = run_in(args, cwd, command=command)
            header = read(path)
            saved = harness.SAVED[0].encode() in out
            failures.check(header in (OLD_HEADER, expected), case, f"the header holds {header!r}")
            failures.check(not saved or header == expected, case, "says saved, but the header is old")
            failures.check(not saved or status in (0, -signal.SIGTERM, -signal.SIGINT), case,
                           f"says saved, but ends with status {status}")
            failures.check(status != 0 or (header == expected and saved), case,
                           f"status 0, but says saved: {saved}, new header: {header == expected}")
            failures.equal(oct(stat.S_IMODE(os.stat(path).st_mode)), oct(0o640), case, "file mode")
            left = [n for n in harness.listing(cwd) if n != harness.KEY_FILE]
            killed = "SIGKILL" in injection
            failures.check(all(n.startswith(harness.KEY_FILE + ".") for n in left) if killed else not left,
                           case, f"files left in the folder: {left}")


def main():
    args = harness.arguments()
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()
    newline = "\r\n" if args.windows else "\n"
    exact_bytes(args, oracle, failures, newline)
    replaces_existing(args, oracle, failures, newline)
    with harness.scratch_dir() as cwd:
        out, status = harness.run_tool(args, b"a\nkey14\n", cwd)
        failures.equal(out, completed_output(oracle.states(b"key14")), "completed run",
                       "standard output")
    if args.windows:
        print("note: file modes, links and write faults are POSIX cases; this is a Windows build")
    else:
        permissions(args, oracle, failures)
        dangling_link(args, oracle, failures)
        refusals(args, oracle, failures)
        size_limits(args, oracle, failures)
        in_place(args, oracle, failures)
        if args.emulator:
            print("note: fault injection traces the native build only")
        else:
            injected_faults(args, oracle, failures)
    failures.finish()


if __name__ == "__main__":
    main()
