"""The key-data header: its exact bytes, how it replaces an earlier file, its
permissions, and what a run says and leaves behind when the file cannot be
written."""

import os
import resource
import signal
import stat
import subprocess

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


def run_posix(args, stdin_bytes, cwd, umask=0o022, file_size_limit=None):
    """Runs the tool directly, with a umask and optionally a file size limit
    (with SIGXFSZ ignored, so a write past it fails with EFBIG instead)."""
    def limits():
        os.umask(umask)
        if file_size_limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
    proc = subprocess.run(harness.tool_command(args), input=stdin_bytes, stdout=subprocess.PIPE,
                          cwd=cwd, timeout=harness.TIMEOUT, preexec_fn=limits)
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


def faults(args, oracle, failures):
    report = oracle.states(b"key14")
    prefix = "Could not write HMAC-SHA2_keyData.h: "

    case = "a folder in the file's place"
    with harness.scratch_dir() as cwd:
        os.mkdir(os.path.join(cwd, harness.KEY_FILE))
        out, status = run_posix(args, b"a\nkey14\n", cwd)
        failures.equal(out, failed_output(report, prefix + "Is a directory"), case, "standard output")
        failures.equal(status, 1, case, "exit status")
        failures.check(os.path.isdir(os.path.join(cwd, harness.KEY_FILE)), case, "the folder is gone")

    case = "a link to a full disk"
    with harness.scratch_dir() as cwd:
        link = os.path.join(cwd, harness.KEY_FILE)
        os.symlink("/dev/full", link)
        out, status = run_posix(args, b"a\nkey14\n", cwd)
        failures.equal(out, failed_output(report, prefix + "No space left on device"), case,
                       "standard output")
        failures.equal(status, 1, case, "exit status")
        failures.equal(os.readlink(link) if os.path.islink(link) else None, "/dev/full", case,
                       "the link is left in place")

    case = "a new file that cannot be written is taken away again"
    with harness.scratch_dir() as cwd:
        out, status = run_posix(args, b"a\nkey14\n", cwd, file_size_limit=0)
        failures.equal(out, failed_output(report, prefix + "File too large"), case, "standard output")
        failures.equal(status, 1, case, "exit status")
        failures.equal(harness.listing(cwd), [], case, "files left in the folder")

    case = "an existing file that cannot be rewritten is reported lost"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(b"older header")
        out, status = run_posix(args, b"a\nkey14\n", cwd, file_size_limit=0)
        failures.equal(out, failed_output(report, prefix + "File too large; its previous contents are lost"),
                       case, "standard output")
        failures.equal(status, 1, case, "exit status")
        failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files left in the folder")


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
        faults(args, oracle, failures)
    failures.finish()


if __name__ == "__main__":
    main()
