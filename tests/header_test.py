"""The key-data header: its exact bytes, how it replaces an earlier file, its
permissions, and what a run says and leaves behind when the file cannot be
written."""

import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

import harness
from faults import call_of, injecting, ordinal_of, ordinals, require_strace, run_stopped_at, traced_calls, traced_run
from users import (ADMINS, DENY, DEVS, MEMBER, OWNER, PEER, READER, RUNNER, access_acl, as_other_user, as_user,
                   may_open, multi_user, old_file, open_folder, rights, xattr)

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


NOBODY = harness.NOBODY
PREFIX = "Could not write HMAC-SHA2_keyData.h: "
HARD_LINKED = "Other hard links share it and would keep the old tables; make them symbolic links to it"
FOLDER_LOCKED = ("Its folder does not let you create files; keep it in one that does, and link to it with a "
                 "symbolic link")
OLD_HEADER = b"// an older header\n"


def run_in(args, cwd, preexec=None, command=None, stdin_bytes=b"a\nkey14\n", pass_fds=()):
    tool = harness.tool_command(args)
    if preexec is not None:
        tool[-1] = harness.shared_tool(args)
    proc = subprocess.run((command or []) + tool, input=stdin_bytes, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=harness.TIMEOUT, preexec_fn=preexec,
                          env=harness.traced_env() if command else None, pass_fds=pass_fds)
    return proc.stdout, proc.returncode


def run_in_folder_of_mode(args, cwd, mode, preexec):
    """run_in with the folder's mode set for the run only, so that the
    scratch folder can be removed after it."""
    os.chmod(cwd, mode)
    try:
        return run_in(args, cwd, preexec)
    finally:
        os.chmod(cwd, 0o755)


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

    def hard_linked(cwd, path):
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        os.link(path, os.path.join(cwd, "firmware-keys.h"))

    def writable(cwd, path):
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        os.chmod(path, 0o666)

    cases = [
        # case, makes the target, the reason given, whether run as another
        # user, the folder's mode for the run
        ("a folder in the file's place", folder, "Is a directory", False, None),
        ("a link to a device", full_disk, "Not a regular file", False, None),
        ("a FIFO in the file's place is not opened", fifo, "Not a regular file", False, None),
        ("a read-only header is not replaced", read_only, "Permission denied", True, None),
        ("a header with a second hard link", hard_linked, HARD_LINKED, False, None),
        ("a writable header in a folder where no file may be made", writable, FOLDER_LOCKED, True, 0o555),
    ]
    for case, make, reason, other_user, folder_mode in cases:
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            make(cwd, path)
            before = os.lstat(path)
            files = harness.listing(cwd)
            preexec = as_other_user(cwd) if other_user else None
            if folder_mode:
                out, status = run_in_folder_of_mode(args, cwd, folder_mode, preexec)
            else:
                out, status = run_in(args, cwd, preexec)
            failures.equal(out, failed_output(report, PREFIX + reason), case, "standard output")
            failures.equal(status, 1, case, "exit status")
            after = os.lstat(path)
            failures.equal((after.st_mode, after.st_ino, after.st_size),
                           (before.st_mode, before.st_ino, before.st_size), case, "the target is unchanged")
            if stat.S_ISREG(after.st_mode):
                failures.equal(read(path), OLD_HEADER, case, "the old header")
            failures.equal(harness.listing(cwd), files, case, "files in the folder")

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


TRACED_CALLS = ("write", "fchown", "fchmod", "flistxattr", "fgetxattr", "fsetxattr", "fsync", "close",
                "renameat")
POWER_CUT = b"HMAC-SHA2_keyData.h is in place, but may not survive a power cut: "
ORIGIN = ("user.origin", b"key ceremony 7")


def make_old_header(path, mode=0o640):
    """The old header of the fault tests: mode 0640 and a user attribute,
    so that copying attributes is among the traced calls."""
    with open(path, "wb") as f:
        f.write(OLD_HEADER)
    os.chmod(path, mode)
    os.setxattr(path, *ORIGIN)


def replacement_calls(args):
    """Each call of TRACED_CALLS from the replacement on, as (name, ordinal
    among the calls of that name), read from one traced run that replaces an
    existing header."""
    with harness.scratch_dir() as cwd:
        make_old_header(os.path.join(cwd, harness.KEY_FILE))
        trace = traced_run(args, cwd, ("openat",) + TRACED_CALLS)
    calls = ordinals(trace, TRACED_CALLS, lambda name, arguments: name == "openat" and harness.KEY_FILE in arguments)
    if not calls:
        raise RuntimeError("the traced run made no calls to replace the header")
    return calls


def tables_write(args):
    """The ordinal of the write of the tables to the temporary file."""
    return [ordinal for call, ordinal in replacement_calls(args) if call == "write"][-1]


def injected_faults(args, oracle, failures):
    """Every write, fsync, close and rename of the replacement (and the calls
    that set the mode) failed, killed or interrupted in turn by strace: the
    old header stays whole, or the new one is complete and the run says
    saved; its mode is kept; only SIGKILL may leave a temporary file, whose
    name says what it is."""
    if not require_strace(failures, "fault injection"):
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
            make_old_header(path)
            out, status = run_in(args, cwd, command=injecting(injection))
            header = read(path)
            saved = harness.SAVED[0].encode() in out
            failures.check(header in (OLD_HEADER, expected), case, f"the header holds {header!r}")
            failures.check(not saved or header == expected, case, "says saved, but the header is old")
            unsynced = POWER_CUT in out
            failures.check(not saved or status in (0, -signal.SIGTERM, -signal.SIGINT) or
                           (status == 1 and unsynced), case, f"says saved, but ends with status {status}")
            failures.check(not unsynced or (saved and header == expected), case,
                           "says the header is in place, but it is not")
            failures.check(status != 0 or (header == expected and saved), case,
                           f"status 0, but says saved: {saved}, new header: {header == expected}")
            failures.equal(oct(stat.S_IMODE(os.stat(path).st_mode)), oct(0o640), case, "file mode")
            failures.equal(xattr(path, ORIGIN[0]), ORIGIN[1], case, "the user attribute")
            left = [n for n in harness.listing(cwd) if n != harness.KEY_FILE]
            killed = "SIGKILL" in injection
            failures.check(all(n.startswith(harness.KEY_FILE + ".") for n in left) if killed else not left,
                           case, f"files left in the folder: {left}")


# Every signal whose default ends the process (34 and 64 are the real-time
# ones glibc offers first and last).
ENDING_SIGNALS = ("SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGUSR1",
                  "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU", "SIGVTALRM",
                  "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS", "34", "64")


def signal_number(name):
    return int(name) if name.isdigit() else signal.Signals[name].value


def ending_signals(args, oracle, failures):
    """Each signal whose default ends the process, sent by strace as the
    tables are written: it ends the tool, the old header whole and no
    temporary file left. SIGXFSZ is ignored, so that a size limit fails the
    write instead: the run completes."""
    if not require_strace(failures, "signals that end the tool"):
        return
    tables = tables_write(args)
    for sig in ENDING_SIGNALS + ("SIGXFSZ",):
        case = f"{sig} as the tables are written"
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            make_old_header(path)
            out, status = run_in(args, cwd, command=injecting(f"write:signal={sig}:when={tables}"))
            ignored = sig == "SIGXFSZ"
            failures.equal((status, harness.SAVED[0].encode() in out), (0, True) if ignored else
                           (-signal_number(sig), False), case, "exit status, and whether it says saved")
            failures.equal(read(path), fixture("key14.h") if ignored else OLD_HEADER, case, "the header")
            failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files in the folder")


def messages_due(args, oracle, failures):
    """A signal that comes once the outcome is known (a failure found, the
    rename begun) waits until the run has said it: the message is out, then
    the signal ends the tool, before the pause."""
    if not require_strace(failures, "messages due"):
        return
    report = oracle.states(b"key14")
    tables = tables_write(args)
    saved = lines(harness.BANNER, harness.MENU, harness.ASCII_PROMPT, harness.report_lines(*report), harness.SAVED)
    cases = [
        # case, injections, standard output, the signal, whether the header is the new one
        ("SIGINT while a failed write is reported", (f"write:error=ENOSPC:when={tables}", "unlinkat:signal=SIGINT"),
         failed_output(report, PREFIX + "No space left on device")[:-len(harness.PAUSE) - 1], "SIGINT", False),
        ("SIGTERM at the rename", ("renameat:signal=SIGTERM",), saved, "SIGTERM", True),
        ("SIGUSR1 at the folder's sync", ("fsync:signal=SIGUSR1:when=2",), saved, "SIGUSR1", True),
    ]
    for case, injections, output, sig, new in cases:
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            make_old_header(path)
            out, status = run_in(args, cwd, command=injecting(*injections))
            failures.equal(out, output, case, "standard output")
            failures.equal(status, -signal_number(sig), case, "exit status")
            failures.equal(read(path), fixture("key14.h") if new else OLD_HEADER, case, "the header")
            failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files in the folder")


def replacement_order(args, oracle, failures):
    """From one traced replacement: the temporary file is synced after its
    last write and before the rename, and the folder after the rename."""
    if not require_strace(failures, "the order of the replacement"):
        return
    case = "sync, then rename, then sync the folder"
    with harness.scratch_dir() as cwd:
        make_old_header(os.path.join(cwd, harness.KEY_FILE))
        trace = traced_run(args, cwd, ["openat", "write", "fsync", "fdatasync", "close", "renameat",
                                       "renameat2", "rename"])
    events, temporary, folder = [], None, None
    for line in trace:
        name, arguments, result = call_of(line)
        if name == "openat" and f'"{harness.KEY_FILE}.' in arguments and "O_CREAT" in arguments:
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
    # Collapse the writes: only where the last one stands matters.
    order = [e for i, e in enumerate(events) if e != "write temporary" or
             (i + 1 < len(events) and events[i + 1] != "write temporary")]
    failures.equal(order, ["write temporary", "fsync temporary", "close temporary", "rename",
                           "open folder", "sync folder"], case, "calls on the temporary file and folder")


def owner_and_group(args, oracle, failures):
    case = "a header of 65534:65534, mode 0640, keeps both"
    if os.geteuid() != 0:
        failures.unavailable(case, "root is needed to give a file away")
        return
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0o640)
        out, status = run_in(args, cwd)
        failures.equal(status, 0, case, "exit status")
        st = os.stat(path)
        failures.equal((st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode))), (NOBODY, NOBODY, oct(0o640)),
                       case, "owner, group and mode")
        failures.equal(read(path), fixture("key14.h"), case, "header bytes")

    case = "a header of root's group, replaced by nobody, gives that group's rights to no other"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        os.chmod(path, 0o666)
        out, status = run_in(args, cwd, as_other_user(cwd))
        failures.equal(status, 0, case, "exit status")
        st = os.stat(path)
        failures.equal((st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode))), (NOBODY, NOBODY, oct(0o606)),
                       case, "owner, group and mode")


def readable_by_nobody(path):
    """Whether user nobody (no groups) may open path for reading."""
    probe = subprocess.run(["cat", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           preexec_fn=harness.drop_to_nobody)
    return probe.returncode == 0


def access_lists(args, oracle, failures):
    """A replaced header keeps its access ACL and other attributes, so that
    no one may read the new states who could not read the old header."""
    if os.geteuid() != 0 or not shutil.which("setfacl"):
        failures.unavailable("access lists", "root and setfacl (Debian package acl) are needed")
        return
    cases = [
        ("mode 0644 with nobody denied", 0o644, ["u:nobody:---"]),
        ("mode 0600 with nobody allowed to read and the group denied", 0o600, ["u:nobody:r", "g::---"]),
    ]
    for case, mode, entries in cases:
        with harness.scratch_dir() as cwd:
            os.chmod(cwd, 0o755)
            path = os.path.join(cwd, harness.KEY_FILE)
            with open(path, "wb") as f:
                f.write(OLD_HEADER)
            os.chown(path, 0, NOBODY)
            os.chmod(path, mode)
            subprocess.run(["setfacl", "-m", ",".join(entries), path], check=True)
            os.setxattr(path, *ORIGIN)
            acl = os.getxattr(path, "system.posix_acl_access")
            nobody_before = readable_by_nobody(path)
            mode_before = stat.S_IMODE(os.stat(path).st_mode)
            out, status = run_in(args, cwd)
            failures.equal(status, 0, case, "exit status")
            failures.equal(read(path), fixture("key14.h"), case, "header bytes")
            failures.equal(xattr(path, "system.posix_acl_access"), acl, case, "the access ACL")
            failures.equal(xattr(path, ORIGIN[0]), ORIGIN[1], case, "the user attribute")
            failures.equal(oct(stat.S_IMODE(os.stat(path).st_mode)), oct(mode_before), case, "file mode")
            failures.equal(readable_by_nobody(path), nobody_before, case, "nobody may read it")


def link_outcome(failures, case, out, status, target, report, refusal):
    """A run through links either wrote the new header at the target, or was
    refused for the given reason and left the target as it was."""
    if refusal is None:
        failures.equal(status, 0, case, "exit status")
        failures.equal(read(target), fixture("key14.h"), case, "header bytes at the link's target")
        return
    failures.equal(out, failed_output(report, PREFIX + refusal), case, "standard output")
    failures.equal(status, 1, case, "exit status")
    failures.equal(read(target), OLD_HEADER, case, "the link's target")


def protected_links(args, oracle, failures):
    """In a sticky folder that anyone may write, root follows only links of
    its own or of the folder's owner, as the kernel's fs.protected_symlinks
    does: a link that nobody planted there is refused."""
    if os.geteuid() != 0:
        failures.unavailable("planted links", "root is needed to act as another user")
        return
    report = oracle.states(b"key14")
    cases = [
        ("a link planted by another user is not followed", NOBODY, 0, False),
        ("root's own link is followed", 0, 0, True),
        ("a link of the folder's owner is followed", NOBODY, NOBODY, True),
    ]
    for case, link_owner, folder_owner, followed in cases:
        with harness.scratch_dir() as cwd:
            os.chmod(cwd, 0o755)
            shared = os.path.join(cwd, "shared")
            os.mkdir(shared)
            os.chown(shared, folder_owner, folder_owner)
            os.chmod(shared, 0o1777)
            target = os.path.join(cwd, "root-keys.h")
            with open(target, "wb") as f:
                f.write(OLD_HEADER)
            link = os.path.join(shared, harness.KEY_FILE)
            os.symlink(target, link)
            os.lchown(link, link_owner, link_owner)
            out, status = run_in(args, shared)
            link_outcome(failures, case, out, status, target, report, None if followed else "Permission denied")
            failures.equal(harness.listing(shared), [harness.KEY_FILE], case, "files in the shared folder")


def link_chains(args, oracle, failures):
    """Chains of links resolve as the kernel resolves them: up to 40 links,
    however long their texts together."""
    report = oracle.states(b"key14")
    for links, ok in ((40, True), (41, False)):
        case = f"a chain of {links} links"
        with harness.scratch_dir() as cwd:
            target = os.path.join(cwd, "keys.h")
            with open(target, "wb") as f:
                f.write(OLD_HEADER)
            names = [harness.KEY_FILE] + [f"link{i}" for i in range(1, links)]
            for i, name in enumerate(names):
                os.symlink(names[i + 1] if i + 1 < len(names) else "keys.h", os.path.join(cwd, name))
            out, status = run_in(args, cwd)
            link_outcome(failures, case, out, status, target, report,
                         None if ok else "Too many levels of symbolic links")

    case = "10 relative links of 482 bytes each"
    with harness.scratch_dir() as cwd:
        # Each text goes into a folder and back out, padded with slashes, so
        # that together they are longer than any one path may be.
        previous = harness.KEY_FILE
        for i in range(10):
            name = f"l{i}"
            os.symlink("d" + "/" * (482 - 6) + "../" + name, os.path.join(cwd, previous))
            previous = name
        os.mkdir(os.path.join(cwd, "d"))
        with open(os.path.join(cwd, previous), "wb") as f:
            f.write(OLD_HEADER)
        lengths = {len(os.readlink(os.path.join(cwd, n))) for n in [harness.KEY_FILE] + [f"l{i}" for i in range(9)]}
        out, status = run_in(args, cwd)
        failures.equal(status, 0, case, f"exit status (link texts of {sorted(lengths)} bytes)")
        failures.equal(read(os.path.join(cwd, previous)), fixture("key14.h"), case, "header bytes at the end")


def folder_sync(args, oracle, failures):
    """Once the rename is done the header is in place: a folder that cannot
    be opened for its sync is no failure; a sync that fails says so."""
    report = oracle.states(b"key14")
    case = "a folder the user may not read"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        # The folder stays root's: nobody may write and enter it, not read it.
        preexec = harness.drop_to_nobody if os.geteuid() == 0 else None
        if preexec:
            os.chown(path, NOBODY, NOBODY)
        out, status = run_in_folder_of_mode(args, cwd, 0o733, preexec)
        if preexec:
            failures.equal(out, completed_output(report), case, "standard output")
            failures.equal(status, 0, case, "exit status")
            failures.equal(read(path), fixture("key14.h"), case, "header bytes")
        else:
            failures.unavailable(case, "root is needed to drop to another user")

    if args.emulator:
        return
    if not require_strace(failures, "a failed sync of the folder"):
        return
    case = "the folder's sync fails"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        out, status = run_in(args, cwd, command=injecting("fsync:error=EIO:when=2", trace="fsync"))
        failures.equal(out, lines(harness.BANNER, harness.MENU, harness.ASCII_PROMPT, harness.report_lines(*report),
                                  harness.SAVED, POWER_CUT.decode() + "Input/output error", harness.PAUSE),
                       case, "standard output")
        failures.equal(status, 1, case, "exit status")
        failures.equal(read(path), fixture("key14.h"), case, "header bytes")


def leftovers(args, oracle, failures):
    """A temporary file that cannot be removed is named."""
    report = oracle.states(b"key14")
    case = "an append-only folder keeps the temporary file"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        appendable = subprocess.run(["chattr", "+a", cwd], stderr=subprocess.DEVNULL).returncode == 0 \
            if shutil.which("chattr") and os.geteuid() == 0 else False
        if not appendable:
            failures.unavailable(case, "root and chattr on a file system with append-only folders are needed")
        else:
            try:
                out, status = run_in(args, cwd)
                left = [n for n in harness.listing(cwd) if n != harness.KEY_FILE]
            finally:
                subprocess.run(["chattr", "-a", cwd], check=True)
            failures.equal(len(left), 1, case, f"files left: {left}")
            name = left[0] if left else "?"
            failures.equal(out, failed_output(report, PREFIX + "Operation not permitted; remove " + name), case,
                           "standard output")
            failures.equal(status, 1, case, "exit status")
            failures.check(re.fullmatch(re.escape(harness.KEY_FILE) + r"\.[A-Za-z0-9]{6}", name) is not None, case,
                           f"the temporary name {name!r} is the header's, a dot and six letters or digits")
            failures.equal(read(path), OLD_HEADER, case, "the old header")



def traced_reasons(args, oracle, failures):
    """Failures injected into single calls: the reason given is that call's."""
    report = oracle.states(b"key14")
    if not require_strace(failures, "a failed fcntl"):
        return
    case = "fcntl fails on the old header"
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER)
        out, status = run_in(args, cwd, command=injecting("fcntl:error=EBADF", trace="fcntl"))
        failures.equal(out, failed_output(report, PREFIX + "Bad file descriptor"), case, "standard output")
        failures.equal(status, 1, case, "exit status")
        failures.equal(read(path), OLD_HEADER, case, "the old header")


def late_answers(args, oracle, failures):
    """Answers that arrive through a pipe after a rejection's pause are the
    dialogue's: the pause does not read them."""
    case = "answers that arrive after a pause"
    with harness.scratch_dir() as cwd:
        proc = subprocess.Popen(harness.tool_command(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=cwd)
        proc.stdin.write(b"a\n" + b"k" * 33 + b"\n")
        proc.stdin.flush()
        time.sleep(2)
        proc.stdin.write(b"a\nJefe\n")
        proc.stdin.close()
        out = proc.stdout.read()
        proc.wait(timeout=harness.TIMEOUT)
        failures.equal(proc.returncode, 0, case, "exit status")
        path = os.path.join(cwd, harness.KEY_FILE)
        newline = b"\r\n" if args.windows else b"\n"
        failures.equal(read(path) if os.path.exists(path) else None,
                       harness.header_text(*oracle.states(b"Jefe")).replace(b"\n", newline), case, "header bytes")


def carriage_returns(args, oracle, failures):
    """A CR right before the line's LF belongs to the line end on Windows,
    as in a text-mode stream, and to the key on POSIX; any other CR is part
    of the key."""
    case = "a key line ending in CR CR LF"
    with harness.scratch_dir() as cwd:
        out, status = harness.run_tool(args, b"a\nJefe\r\r\n", cwd)
        failures.equal(status, 0, case, "exit status")
        key = b"Jefe\r" if args.windows else b"Jefe\r\r"
        failures.equal(harness.parse_report(out), oracle.states(key), case, f"the states of {key!r}")


def temporary_names(args, oracle, failures):
    """The temporary file's name is the header's, a dot and six characters
    from the system's random source: seen in the calls that Wine makes for
    two runs, they differ and are not the C runtime's letter and process-ID
    digits."""
    if not require_strace(failures, "temporary names"):
        return
    case = "random temporary names"
    names = []
    for _ in range(2):
        with harness.scratch_dir() as cwd:
            with open(os.path.join(cwd, harness.KEY_FILE), "wb") as f:
                f.write(OLD_HEADER)
            trace = "\n".join(traced_run(args, cwd, ["%file"]))
            names += re.findall(re.escape(harness.KEY_FILE) + r"\.([^\"/]*)\"", trace)
            failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files in the folder")
    names = sorted(set(names))
    failures.check(len(names) >= 2, case, f"two runs used the temporary names {names}")
    for name in names:
        failures.check(re.fullmatch(r"[A-Za-z0-9]{6}", name) is not None and
                       re.fullmatch(r"[a-z][0-9]{5}", name) is None, case, f"the temporary name's end {name!r}")
    # Six fair draws from 62 characters give two or fewer distinct ones once
    # in 480,000 names, so every name of two runs doing so is a chance of
    # about 1 in 2 * 10^11; a draw that spreads one random value over
    # several characters does so in every name.
    failures.check(any(len(set(name)) >= 3 for name in names), case,
                   f"one of the temporary names' ends {names} has 3 distinct characters")


def windows_security(args, path):
    """What Windows says of a file, from the build's own probe under Wine:
    its owner, group and DACL in SDDL, and its attributes."""
    folder, name = os.path.split(path)
    proc = subprocess.run(harness.tool_command(args)[:-1] + [args.probe, "show", name], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=folder, timeout=harness.TIMEOUT)
    if proc.returncode != 0:
        return f"the probe failed: {proc.stderr!r}"
    return proc.stdout.decode().split()


FILE_ATTRIBUTE_HIDDEN = 0x2
FILE_ATTRIBUTE_SYSTEM = 0x4


def windows_access(args, oracle, failures, newline):
    """The new header has the old one's DACL, owner, group and attributes, as
    Windows shows them (GetFileSecurityW, GetFileAttributesW). Wine keeps no
    DACL of its own: it makes one from the Unix mode (the owner's bits for the
    owner, the others' for Everyone) and a DACL it is given back into a mode,
    where the group gets the owner's rights; so the owner's and the others'
    read and write bits are what it can show of a mode."""
    cases = [
        ("a 0600 header keeps its access", 0o600, 0),
        ("a 0644 header keeps its access", 0o644, 0),
        ("a hidden header stays hidden", 0o600, FILE_ATTRIBUTE_HIDDEN),
        ("a hidden system header stays so", 0o644, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
    ]
    shown_bits = 0o606
    for case, mode, attributes in cases:
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            with open(path, "wb") as f:
                f.write(OLD_HEADER)
            os.chmod(path, mode)
            if attributes:
                subprocess.run(harness.tool_command(args)[:-1] + [args.probe, "attributes", harness.KEY_FILE,
                                                                  f"{attributes:x}"], cwd=cwd, check=True,
                               stdout=subprocess.DEVNULL, timeout=harness.TIMEOUT)
            before = windows_security(args, path)
            out, status = run_posix(args, b"a\nkey14\n", cwd, umask=0o022)
            failures.equal(status, 0, case, "exit status")
            failures.equal(read(path), fixture("key14.h").replace(b"\n", newline.encode()), case, "header bytes")
            failures.equal(windows_security(args, path), before, case, "the DACL, owner, group and attributes")
            failures.equal(oct(stat.S_IMODE(os.stat(path).st_mode) & shown_bits), oct(mode & shown_bits), case,
                           "the owner's and the others' read and write bits")


def windows_links(args, oracle, failures, newline):
    """A header reached through a link is replaced where it lies, in its own
    folder, with its own access; the links stay as they were. (Wine shows a
    Unix link as the file it leads to, and a link to nothing as nothing.)"""
    def plain(cwd):
        return [(harness.KEY_FILE, "fw/HMAC-SHA2_keyData.h")]

    def absolute(cwd):
        return [(harness.KEY_FILE, os.path.join(cwd, "fw", "HMAC-SHA2_keyData.h"))]

    def chain(cwd):
        return [(harness.KEY_FILE, "next.h"), ("next.h", "fw/HMAC-SHA2_keyData.h")]

    def through_folder_link(cwd):
        return [("firmware", "fw"), (harness.KEY_FILE, "firmware/HMAC-SHA2_keyData.h")]

    def same_folder(cwd):
        return [(harness.KEY_FILE, "keys.h")]

    cases = [
        ("a link into the firmware's folder", plain, "fw/HMAC-SHA2_keyData.h"),
        ("an absolute link", absolute, "fw/HMAC-SHA2_keyData.h"),
        ("a link to a link", chain, "fw/HMAC-SHA2_keyData.h"),
        ("a link through a linked folder", through_folder_link, "fw/HMAC-SHA2_keyData.h"),
        ("a link to another name in the same folder", same_folder, "keys.h"),
    ]
    expected = fixture("key14.h").replace(b"\n", newline.encode())
    for case, make_links, target in cases:
        with harness.scratch_dir() as cwd:
            os.mkdir(os.path.join(cwd, "fw"))
            target_path = os.path.join(cwd, target)
            with open(target_path, "wb") as f:
                f.write(OLD_HEADER)
            os.chmod(target_path, 0o600)
            links = make_links(cwd)
            for name, text in links:
                os.symlink(text, os.path.join(cwd, name))
            listings = {folder: harness.listing(os.path.join(cwd, folder)) for folder in (".", "fw")}
            before = windows_security(args, target_path)
            out, status = run_posix(args, b"a\nkey14\n", cwd, umask=0o022)
            failures.equal(harness.normalize_windows(out), completed_output(oracle.states(b"key14")), case,
                           "standard output")
            failures.equal(status, 0, case, "exit status")
            for name, text in links:
                path = os.path.join(cwd, name)
                failures.equal(os.readlink(path) if os.path.islink(path) else None, text, case, f"the link {name}")
            failures.equal(read(target_path), expected, case, "header bytes at the link's target")
            failures.equal(windows_security(args, target_path), before, case, "the target's DACL and attributes")
            for folder, listing in listings.items():
                failures.equal(harness.listing(os.path.join(cwd, folder)), listing, case, f"files in {folder}")


# How a Windows console program ends on Ctrl-C; Wine gives its low byte as the
# process's exit status.
STATUS_CONTROL_C_EXIT = 0xC000013A
# Long enough for the Ctrl-C thread to start and reach the handler.
HANDLER_START_US = 3_000_000


def interrupted_saves(args, oracle, failures, newline):
    """Ctrl-C during the save ends the run where a POSIX signal would. Wine
    delivers Ctrl-C as SIGINT, whose handler starts the thread that runs the
    console's handlers; strace sends SIGINT to the run's main thread at a
    call of the save and holds that thread for HANDLER_START_US where it
    starts the other one. Before the flush the run ends at once: the old
    header stays, no temporary file, nothing more is shown. From the flush
    on the event waits until the rename is done and the run has said so.
    Either way the status is Ctrl-C's."""
    report = oracle.states(b"key14")
    cases = [
        ("Ctrl-C at the last write before the flush", "write", lambda a: '"//! Data table' in a, OLD_HEADER,
         lines(harness.BANNER, harness.MENU)),
        ("Ctrl-C while the header is flushed", "fsync", lambda a: True,
         fixture("key14.h").replace(b"\n", newline.encode()),
         lines(harness.BANNER, harness.MENU, harness.ASCII_PROMPT, harness.report_lines(*report), harness.SAVED)),
    ]
    if not require_strace(failures, "interrupted saves"):
        return

    def traced(cwd, log, options):
        """The run's main thread alone (no -f), as the injections see it.
        The key comes from a file, all there from the start: a pipe that
        the run waits on makes Wine send the server more calls, so the
        ordinal of the save's calls would shift."""
        with tempfile.TemporaryFile() as answers:
            answers.write(b"a\nkey14\n")
            answers.seek(0)
            proc = subprocess.run(["strace", "-qq", "-o", log] + options + harness.tool_command(args),
                                  stdin=answers, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                                  timeout=harness.TIMEOUT)
        with open(log) as f:
            trace = f.read().splitlines()
        return harness.normalize_windows(proc.stdout), proc.returncode, trace

    for case, call, predicate, header, output in cases:
        with harness.scratch_dir() as cwd, tempfile.TemporaryDirectory(prefix="hmac-prehash-trace-") as logs:
            path = os.path.join(cwd, harness.KEY_FILE)
            with open(path, "wb") as f:
                f.write(OLD_HEADER)
            _, _, trace = traced(cwd, os.path.join(logs, "reference"), ["-e", f"trace={call}"])
            with open(path, "wb") as f:
                f.write(OLD_HEADER)
            when = ordinal_of([call_of(line) for line in trace], call, predicate)
            if not failures.check(when is not None, case, f"the run makes the {call} call"):
                continue
            out, status, trace = traced(cwd, os.path.join(logs, "injected"), [
                "-e", f"trace={call},clone,clone3", "-e", f"inject={call}:signal=SIGINT:when={when}",
                "-e", f"inject=clone,clone3:delay_exit={HANDLER_START_US}"])
            made = [i for i, line in enumerate(trace) if line.startswith(call + "(")]
            at = made[when - 1] if len(made) >= when else None
            failures.check(at is not None and predicate(call_of(trace[at])[1] or "") and
                           trace[at + 1:at + 2] and trace[at + 1].startswith("--- SIGINT"), case,
                           "SIGINT came right after the save's call: "
                           f"{trace[at:at + 2] if at is not None else trace[-2:]}")
            failures.equal(out, output, case, "standard output")
            failures.equal(status, STATUS_CONTROL_C_EXIT & 0xff, case, "exit status")
            failures.equal(read(path), header, case, "header bytes")
            failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files in the folder")


def never_wider(args, oracle, failures):
    """A replaced header is open to no one who could not open the old one:
    not through an ACL the folder gives new files, not while the temporary
    file's rights are set, and not when the owner or group cannot be kept."""
    if not multi_user(failures, "access never wider"):
        return
    expected = fixture("key14.h")

    cases = [
        # case, old header (owner, group, mode, ACL or None), runner, users
        # who must get no more than before
        ("a folder's default ACL is not inherited", (OWNER, OWNER, 0o640, None), OWNER, [READER]),
        ("a denied group member stays denied when the owner changes", (OWNER, DENY, 0o606, None), RUNNER,
         [READER, OWNER]),
        ("a denied group member stays denied when the owner changes, with an ACL",
         (OWNER, DENY, 0o000, f"u::rw,g::-,o::r,u:{RUNNER}:rw"), RUNNER, [READER, OWNER]),
        ("named ACL entries keep their rights when the group cannot be kept",
         (RUNNER, DEVS, 0o640, f"u:{READER}:r"), RUNNER, [READER, MEMBER]),
        ("a group denied by the ACL stays denied", (OWNER, DEVS, 0o640, f"g::-,g:{ADMINS}:r"), OWNER, [MEMBER]),
        ("an old owner now in the group gains no right the owner's bits denied", (PEER, RUNNER, 0o460, None),
         RUNNER, [PEER]),
    ]
    for case, (uid, gid, mode, acl), runner, watched in cases:
        with harness.scratch_dir() as base:
            os.chmod(base, 0o755)
            cwd = os.path.join(base, "project")
            open_folder(cwd, runner)
            path = os.path.join(cwd, harness.KEY_FILE)
            old_file(path, uid, gid, mode, acl)
            subprocess.run(["setfacl", "-d", "-m", f"u:{READER}:r,g:{DEVS}:r,o::r", cwd], check=True)
            before = rights(path, watched)
            had_acl = access_acl(path) is not None
            out, status = run_in(args, cwd, as_user(runner))
            failures.equal(status, 0, case, "exit status")
            failures.equal(read(path), expected, case, "header bytes")
            after = rights(path, watched)
            failures.check(all(b or not a for u in watched for b, a in zip(before[u], after[u])), case,
                           f"who may read and write it, before {before}, after {after}")
            failures.equal(access_acl(path) is not None, had_acl, case, "the header has an access ACL")
            if acl and "u:" + str(READER) in acl:
                failures.equal(after[READER][0], before[READER][0], case, "the named user may still read it")

    case = "a new header in a folder with a default ACL is private"
    with harness.scratch_dir() as cwd:
        subprocess.run(["setfacl", "-d", "-m", f"u:{READER}:rw,o::r", cwd], check=True)
        os.chmod(cwd, 0o755)
        out, status = run_in(args, cwd)
        path = os.path.join(cwd, harness.KEY_FILE)
        failures.equal(status, 0, case, "exit status")
        failures.equal((oct(stat.S_IMODE(os.stat(path).st_mode)), access_acl(path)), (oct(0o600), None), case,
                       "mode and access ACL")
        failures.check(not may_open(path, READER), case, "the folder's default ACL lets a user read it")


# cap_net_raw+ep (Linux's vfs_cap_data, revision 2).
CAPABILITY = ("security.capability", struct.pack("<5I", 0x02000001, 1 << 13, 0, 0, 0))


def attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


def fill_attributes(path):
    """User attributes after the ACL until the file's attribute space is
    full: on ext4, the inode's room and one block. Where there is more room
    than that, the loops end anyway."""
    os.setxattr(path, "user.b", b"8" * 8)
    for size in (100, 32, 8, 1):
        for i in range(200):
            try:
                os.setxattr(path, f"user.c{size}-{i}", b"x" * size)
            except OSError:
                break


def privileges(args, oracle, failures):
    """What a write or a change of owner clears, and attributes that only fit
    in their old order: set-ID bits and file capabilities are kept, or the
    header is refused when they cannot be; an ACL and user attributes that
    filled the old file's attribute space fill the new one's."""
    if not multi_user(failures, "privileges"):
        return
    report = oracle.states(b"key14")
    refused = PREFIX + "Its set-ID bits or file capabilities cannot be given to a new file"
    cases = [
        # case, old header (owner, group, mode, ACL), what else it carries,
        # runner (0: root), refusal
        ("set-ID bits, the owner's run", (OWNER, OWNER, 0o6750, None), None, OWNER, None),
        ("set-ID bits, root's run", (OWNER, OWNER, 0o6750, None), None, 0, None),
        ("file capabilities, root's run", (OWNER, OWNER, 0o750, None), CAPABILITY, 0, None),
        ("attribute space nearly full", (OWNER, OWNER, 0o640, f"u:{READER}:r,u:{MEMBER}:r"), fill_attributes, 0,
         None),
        ("a set-user-ID header of another owner", (OWNER, DEVS, 0o4660, None), None, MEMBER, refused),
        ("a set-group-ID header of a group not the runner's", (RUNNER, DEVS, 0o2640, None), None, RUNNER, refused),
        ("file capabilities, the owner's run", (OWNER, OWNER, 0o750, None), CAPABILITY, OWNER, refused),
    ]
    for case, (uid, gid, mode, acl), extra, runner, refusal in cases:
        with harness.scratch_dir() as base:
            os.chmod(base, 0o755)
            cwd = os.path.join(base, "project")
            open_folder(cwd, runner or uid)
            path = os.path.join(cwd, harness.KEY_FILE)
            old_file(path, uid, gid, mode, acl)
            if callable(extra):
                extra(path)
            elif extra:
                os.setxattr(path, *extra)
            before = (stat.S_IMODE(os.stat(path).st_mode), attributes(path))
            out, status = run_in(args, cwd, as_user(runner) if runner else None)
            if refusal:
                failures.equal(out, failed_output(report, refusal), case, "standard output")
            failures.equal(status, 1 if refusal else 0, case, "exit status")
            failures.equal(read(path), OLD_HEADER if refusal else fixture("key14.h"), case, "the header")
            failures.equal((stat.S_IMODE(os.stat(path).st_mode), attributes(path)), before, case,
                           "mode and attributes")
            failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files in the folder")


def readable_attributes(args, oracle, failures):
    """The attributes carried are those the runner can read: all of them for
    root; trusted.* ones, which only root can list, are left behind by a run
    as the file's owner, which doc/header.md says."""
    if not multi_user(failures, "readable attributes"):
        return
    trusted = ("trusted.origin", b"vault 3")
    for case, runner, kept in (("root's run carries trusted.* attributes", 0, True),
                               ("the owner's run carries the attributes it can read", OWNER, False)):
        with harness.scratch_dir() as cwd:
            os.chmod(cwd, 0o755)
            os.chown(cwd, OWNER, OWNER)
            path = os.path.join(cwd, harness.KEY_FILE)
            old_file(path, OWNER, OWNER, 0o600)
            os.setxattr(path, *ORIGIN)
            os.setxattr(path, *trusted)
            out, status = run_in(args, cwd, as_user(runner) if runner else None)
            failures.equal(status, 0, case, "exit status")
            failures.equal((xattr(path, ORIGIN[0]), xattr(path, trusted[0])), (ORIGIN[1], trusted[1] if kept else None),
                           case, "the user and trusted attributes")

PERMISSION_CALLS = ("fchmod", "fchown", "fsetxattr", "fremovexattr", "write", "fsync")


def calls_on_temporary(args, cwd, preexec):
    """(name, ordinal among the calls of that name) of each call in
    PERMISSION_CALLS from the temporary file's creation on, in one traced
    run as preexec's user. Once the tool is not dumpable, strace as that
    user cannot read its names: the temporary file is the one opened with
    O_CREAT."""
    trace = traced_run(args, cwd, ("openat",) + PERMISSION_CALLS, preexec)
    return ordinals(trace, PERMISSION_CALLS, lambda name, arguments: name == "openat" and "O_CREAT" in arguments)


def no_instant_of_wider_access(args, oracle, failures):
    """The tool is stopped after each call that sets the temporary file's
    rights or writes it, and each user denied the old header tries to open
    the temporary file there: a descriptor opened at any moment would read
    the states once they are written."""
    if not multi_user(failures, "no instant of wider access") or not require_strace(failures, "stops"):
        return
    cases = [
        ("a group denied by the ACL", (OWNER, DEVS, 0o640, f"g::-,g:{ADMINS}:r"), OWNER, [MEMBER, READER]),
        ("a group that cannot be kept", (RUNNER, DEVS, 0o640, None), RUNNER, [PEER, READER]),
        ("a folder's default ACL", (OWNER, OWNER, 0o600, None), OWNER, [READER]),
    ]
    for case, (uid, gid, mode, acl), runner, denied in cases:
        with harness.scratch_dir() as base:
            os.chmod(base, 0o755)
            cwd = os.path.join(base, "project")
            open_folder(cwd, runner)
            path = os.path.join(cwd, harness.KEY_FILE)
            old_file(path, uid, gid, mode, acl)
            subprocess.run(["setfacl", "-d", "-m", f"u:{READER}:r,g:{DEVS}:r,g:{RUNNER}:r,o::r", cwd],
                           check=True)
            if not failures.check(not any(may_open(path, u) for u in denied), case, "the old header is denied"):
                continue
            calls = calls_on_temporary(args, cwd, as_user(runner))
            failures.check(len(calls) >= 3, case, f"the traced calls on the temporary file: {calls}")
            for call, ordinal in calls:
                old_file(path, uid, gid, mode, acl)
                opened = []

                def try_open():
                    for name in harness.listing(cwd):
                        if name.startswith(harness.KEY_FILE + "."):
                            opened.extend((name, u) for u in denied if may_open(os.path.join(cwd, name), u))
                point = f"{case}: stopped at {call} #{ordinal}"
                out, status, was_stopped = run_stopped_at(args, cwd, as_user(runner),
                                                          f"{call}:signal=SIGSTOP:when={ordinal}", try_open)
                failures.check(was_stopped, point, "the run stopped there")
                failures.equal(status, 0, point, "exit status")
                failures.equal(opened, [], point, "denied users who opened the temporary file")


def sticky_folders(args, oracle, failures):
    """Links and files in a sticky folder that others may write (its group or
    anyone), wherever they are met: a link in a folder part of a link's text
    is followed only if it is the runner's or the folder owner's, and a
    header that is neither's is not written, as Linux's fs.protected_symlinks
    and fs.protected_regular=2 have it; a header with a second name is not
    written either."""
    if not multi_user(failures, "sticky folders"):
        return
    report = oracle.states(b"key14")
    # case, owner of the planted folder link (None: the runner's own), whether followed
    for case, planter, followed in (
            ("a folder link planted by another user, in a link's folder part", MEMBER, False),
            ("the runner's own folder link, in a link's folder part", RUNNER, True)):
        with harness.scratch_dir() as base:
            os.chmod(base, 0o755)
            shared, other, project = (os.path.join(base, n) for n in ("shared", "other", "project"))
            open_folder(shared, 0, 0o1777)
            open_folder(other, RUNNER, 0o700)
            open_folder(project, RUNNER)
            target = os.path.join(other, harness.KEY_FILE)
            old_file(target, RUNNER, RUNNER, 0o600)
            os.symlink("../other", os.path.join(shared, "sub"))
            os.lchown(os.path.join(shared, "sub"), planter, planter)
            link = os.path.join(project, harness.KEY_FILE)
            os.symlink("../shared/sub/" + harness.KEY_FILE, link)
            os.lchown(link, RUNNER, RUNNER)
            out, status = run_in(args, project, as_user(RUNNER))
            link_outcome(failures, case, out, status, target, report, None if followed else "Permission denied")

    # case, the shared folder's mode and group, the header's owner and mode,
    # whether it has a second name there, whether the run goes through the
    # runner's own link to it, the reason given
    for case, (folder_mode, folder_group), (owner, mode), second, through_link, reason in (
            ("another user's header in a sticky folder, with a second name", (0o1777, 0), (OWNER, 0o666), True,
             False, "Permission denied"),
            ("another user's header in a sticky folder, through the runner's link", (0o1777, 0), (OWNER, 0o666),
             False, True, "Permission denied"),
            ("a member's header in a sticky folder its group may write, with a second name", (0o3770, RUNNER),
             (PEER, 0o666), True, False, "Permission denied"),
            ("the runner's own file, linked there as the header by another user", (0o1777, 0), (RUNNER, 0o660), True,
             False, HARD_LINKED)):
        with harness.scratch_dir() as base:
            os.chmod(base, 0o755)
            shared, project = os.path.join(base, "shared"), os.path.join(base, "project")
            open_folder(shared, 0, folder_mode, folder_group)
            open_folder(project, RUNNER)
            header = os.path.join(shared, harness.KEY_FILE)
            old_file(header, owner, owner, mode)
            if second:
                os.link(header, os.path.join(shared, ".catch"))
            cwd = shared
            if through_link:
                cwd = project
                os.symlink("../shared/" + harness.KEY_FILE, os.path.join(project, harness.KEY_FILE))
                os.lchown(os.path.join(project, harness.KEY_FILE), RUNNER, RUNNER)
            out, status = run_in(args, cwd, as_user(RUNNER))
            failures.equal(out, failed_output(report, PREFIX + reason), case, "standard output")
            failures.equal(status, 1, case, "exit status")
            failures.equal(read(header), OLD_HEADER, case, "the header's file")
            failures.equal(harness.listing(shared), sorted([harness.KEY_FILE] + ([".catch"] if second else [])),
                           case, "files in the sticky folder")

    case = "the runner's own header in a sticky folder"
    with harness.scratch_dir() as base:
        os.chmod(base, 0o755)
        shared = os.path.join(base, "shared")
        open_folder(shared, 0, 0o1777)
        header = os.path.join(shared, harness.KEY_FILE)
        old_file(header, RUNNER, RUNNER, 0o600)
        out, status = run_in(args, shared, as_user(RUNNER))
        link_outcome(failures, case, out, status, header, report, None)

    def effective_root():
        os.setresuid(RUNNER, 0, 0)

    def effective_runner():
        os.setgroups([])
        os.setresgid(RUNNER, RUNNER, RUNNER)
        os.setresuid(0, RUNNER, 0)
    # The sticky rule is the effective user's: case, the link target's
    # owner, the ids the run takes, what the run says.
    for case, target_owner, become_ids, error in (
            ("real user another, effective user root: root's own link is followed", 0, effective_root, None),
            ("real user root, effective user another: root's link is not followed", RUNNER, effective_runner,
             "Permission denied")):
        with harness.scratch_dir() as base:
            os.chmod(base, 0o755)
            shared = os.path.join(base, "shared")
            open_folder(shared, OWNER, 0o1777)
            target = os.path.join(base, "keys.h")
            old_file(target, target_owner, target_owner, 0o644)
            os.symlink(target, os.path.join(shared, harness.KEY_FILE))
            out, status = run_in(args, shared, become_ids)
            link_outcome(failures, case, out, status, target, report, error)


def kernel_opens(path):
    """The kernel's own verdict on a name: None if it opens, or the reason."""
    try:
        os.close(os.open(path, os.O_RDONLY))
        return None
    except OSError as e:
        return os.strerror(e.errno)


def links_as_the_kernel(args, oracle, failures):
    """Links met in a folder part of a link's text count toward the 40 as
    the kernel counts them, and a relative text is resolved from its link's
    folder; the kernel's own open of the same name is the oracle."""
    report = oracle.states(b"key14")
    for hops in (20, 21, 25):
        case = f"{hops} links, each through the folder link d -> ."
        with harness.scratch_dir() as cwd:
            os.symlink(".", os.path.join(cwd, "d"))
            names = [harness.KEY_FILE] + [f"l{i}" for i in range(1, hops)]
            for i, name in enumerate(names):
                os.symlink(f"d/l{i + 1}", os.path.join(cwd, name))
            target = os.path.join(cwd, f"l{hops}")
            with open(target, "wb") as f:
                f.write(OLD_HEADER)
            verdict = kernel_opens(os.path.join(cwd, harness.KEY_FILE))
            out, status = run_in(args, cwd)
            link_outcome(failures, f"{case} (the kernel: {verdict or 'opens'})", out, status, target, report,
                         verdict)

    case = "a relative link's text is resolved from the link's own folder"
    with harness.scratch_dir() as cwd:
        for folder in ("fw/sub", "sub"):
            os.makedirs(os.path.join(cwd, folder))
            with open(os.path.join(cwd, folder, "real.h"), "wb") as f:
                f.write(OLD_HEADER)
        os.symlink("fw/keys.h", os.path.join(cwd, harness.KEY_FILE))
        os.symlink("sub/real.h", os.path.join(cwd, "fw", "keys.h"))
        out, status = run_in(args, cwd)
        link_outcome(failures, case, out, status, os.path.join(cwd, "fw", "sub", "real.h"), report, None)
        failures.equal(read(os.path.join(cwd, "sub", "real.h")), OLD_HEADER, case, "./sub/real.h")


def write_old(path):
    with open(path, "wb") as f:
        f.write(OLD_HEADER)


def process_links(args, oracle, failures):
    """The links of /proc lead where a process's own view of the system
    leads, which their text does not say: a header reached through one is
    refused, and nothing is written anywhere."""
    report = oracle.states(b"key14")
    refused = failed_output(report, PREFIX + "Links in /proc are not followed; link to the file's own path instead")

    def check(case, out, status, untouched, folder, files):
        failures.equal((out, status), (refused, 1), case, "standard output and exit status")
        for path, data in untouched:
            failures.equal(read(path), data, case, path)
        failures.equal(harness.listing(folder), sorted(files), case, "files in the folder")

    case = "a link through /proc/self/cwd from a folder deeper than 255 bytes"
    with harness.scratch_dir() as base:
        cwd = os.path.join(base, *["d" * 50] * 6)
        os.makedirs(cwd)
        write_old(os.path.join(cwd, "real.h"))
        os.symlink("/proc/self/cwd/real.h", os.path.join(cwd, harness.KEY_FILE))
        out, status = run_in(args, cwd)
        check(case, out, status, [(os.path.join(cwd, "real.h"), OLD_HEADER)], cwd, [harness.KEY_FILE, "real.h"])

    case = "a link to the descriptor of a deleted file"
    with harness.scratch_dir() as cwd:
        write_old(os.path.join(cwd, "victim"))
        fd = os.open(os.path.join(cwd, "victim"), os.O_RDONLY)
        os.unlink(os.path.join(cwd, "victim"))
        os.symlink(f"/proc/self/fd/{fd}", os.path.join(cwd, harness.KEY_FILE))
        try:
            out, status = run_in(args, cwd, pass_fds=(fd,))
        finally:
            os.close(fd)
        check(case, out, status, [], cwd, [harness.KEY_FILE])

    case = "a link into another mount namespace, through /proc/PID/root"
    if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("mount")):
        failures.unavailable(case, "root, unshare and mount (Debian packages util-linux and mount) are needed")
        return
    with harness.scratch_dir() as cwd:
        private = os.path.join(cwd, "private")
        os.mkdir(private)
        write_old(os.path.join(private, "keys.h"))
        # A process with a tmpfs of its own on that folder, holding its own
        # keys.h, until its input ends.
        ns = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount -t tmpfs tmpfs "$1" && printf theirs > "$1/keys.h" && echo ready && exec cat',
                               "sh", private], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            if not failures.check(ns.stdout.readline() == b"ready\n", case, "a mount namespace of its own"):
                return
            theirs = f"/proc/{ns.pid}/root{private}/keys.h"
            os.symlink(theirs, os.path.join(cwd, harness.KEY_FILE))
            out, status = run_in(args, cwd)
            check(case, out, status, [(os.path.join(private, "keys.h"), OLD_HEADER), (theirs, b"theirs")], private,
                  ["keys.h"])
        finally:
            ns.stdin.close()
            ns.wait()


def is_temporary(arguments):
    return f'"{harness.KEY_FILE}.' in arguments


# Bytes for the name's random draw: 248 to 251 lie above the largest multiple
# of 62 and are drawn again; 0 to 7 give A to H.
POKED = bytes([248, 249, 250, 251]) + bytes(range(8))
POKED_NAME = harness.KEY_FILE + ".ABCDEF"


def temporary_name_draws(args, oracle, failures):
    """The random draw's bytes are set by strace: the name is the fair draw
    of them, a name that is taken is never opened (O_EXCL) but drawn again,
    up to 100 times."""
    if not require_strace(failures, "temporary name draws"):
        return
    report = oracle.states(b"key14")
    with harness.scratch_dir() as cwd:
        with open(os.path.join(cwd, harness.KEY_FILE), "wb") as f:
            f.write(OLD_HEADER)
        trace = traced_calls(args, cwd, ["getrandom", "openat"])
    # The last draw before the first temporary name is that name's.
    first = 0
    for call, arguments, _ in trace:
        if call == "openat" and is_temporary(arguments):
            break
        first += call == "getrandom"
    # case, draws set to the taken name, whether the run saves
    for case, taken, saved in (("the taken name drawn twice", 2, True),
                               ("the taken name drawn 99 times", 99, True),
                               ("the taken name drawn 100 times", 100, False)):
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            with open(path, "wb") as f:
                f.write(OLD_HEADER)
            catch = os.path.join(cwd, "catch")
            with open(catch, "wb") as f:
                f.write(b"planted\n")
            os.link(catch, os.path.join(cwd, POKED_NAME))
            log = os.path.join(tempfile.mkdtemp(prefix="hmac-prehash-trace-"), "trace")
            try:
                command = ["strace", "-f", "-qq", "-o", log, "-e", "trace=openat,getrandom", "-e",
                           f"inject=getrandom:poke_exit=@arg1={POKED.hex()}:when={first}..{first + taken - 1}"]
                out, status = run_in(args, cwd, command=command)
                with open(log) as f:
                    names = re.findall(re.escape(harness.KEY_FILE) + r"\.[A-Za-z0-9]{6}", f.read())
            finally:
                shutil.rmtree(os.path.dirname(log), True)
            failures.check(names[:taken] == [POKED_NAME] * taken, case,
                           f"the first {taken} names tried are {POKED_NAME} (the fair draw of {list(POKED)}): "
                           f"{sorted(set(names[:taken]))}, {len(names)} names in all")
            failures.equal(read(catch), b"planted\n", case, "the file under the taken name")
            if saved:
                failures.equal(status, 0, case, "exit status")
                failures.equal(read(path), fixture("key14.h"), case, "header bytes")
            else:
                failures.equal(out, failed_output(report, PREFIX + "File exists"), case, "standard output")
                failures.equal(read(path), OLD_HEADER, case, "the old header")
            failures.equal(harness.listing(cwd), sorted([harness.KEY_FILE, "catch", POKED_NAME]), case,
                           "files in the folder")


def injected_open_faults(args, oracle, failures):
    """Single calls failed or stopped by strace: a temporary file that cannot
    be made for want of permission or on a read-only file system leaves the
    old header as it was, and says why; a folder that cannot be synced
    (EINVAL, ENOTSUP) is no
    failure; a header that became a FIFO after it was looked at is not waited
    on (O_NONBLOCK)."""
    if not require_strace(failures, "injected open faults"):
        return
    report = oracle.states(b"key14")
    expected = fixture("key14.h")
    with harness.scratch_dir() as cwd:
        with open(os.path.join(cwd, harness.KEY_FILE), "wb") as f:
            f.write(OLD_HEADER)
        trace = traced_calls(args, cwd, ["openat", "newfstatat"])
    create = ordinal_of(trace, "openat", is_temporary)
    for error, reason in (("EROFS", "Read-only file system"), ("EPERM", FOLDER_LOCKED), ("EACCES", FOLDER_LOCKED)):
        case = f"the temporary file's creation fails with {error}"
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            with open(path, "wb") as f:
                f.write(OLD_HEADER)
            out, status = run_in(args, cwd, command=injecting(f"openat:error={error}:when={create}", trace="openat"))
            failures.equal(out, failed_output(report, PREFIX + reason), case, "standard output")
            failures.equal(status, 1, case, "exit status")
            failures.equal(read(path), OLD_HEADER, case, "the old header")
            failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files in the folder")

    for error in ("EINVAL", "EOPNOTSUPP"):
        case = f"the folder's sync fails with {error}"
        with harness.scratch_dir() as cwd:
            path = os.path.join(cwd, harness.KEY_FILE)
            with open(path, "wb") as f:
                f.write(OLD_HEADER)
            out, status = run_in(args, cwd, command=injecting(f"fsync:error={error}:when=2", trace="fsync"))
            failures.equal(out, completed_output(report), case, "standard output")
            failures.equal(status, 0, case, "exit status")
            failures.equal(read(path), expected, case, "header bytes")

    case = "the header becomes a FIFO after it was looked at"
    looked_at = ordinal_of(trace, "newfstatat", lambda a: f'"{harness.KEY_FILE}"' in a)
    with harness.scratch_dir() as cwd:
        path = os.path.join(cwd, harness.KEY_FILE)
        with open(path, "wb") as f:
            f.write(OLD_HEADER)

        def to_fifo():
            os.unlink(path)
            os.mkfifo(path)
        out, status, was_stopped = run_stopped_at(args, cwd, None,
                                                  f"newfstatat:signal=SIGSTOP:when={looked_at}", to_fifo)
        failures.check(was_stopped, case, "the run stopped after the look")
        failures.equal(out, failed_output(report, PREFIX + "No such device or address"), case, "standard output")
        failures.equal(status, 1, case, "exit status")
        failures.equal(harness.listing(cwd), [harness.KEY_FILE], case, "files in the folder")

    case = "a folder in the link's text becomes a link after it was looked at"

    def folders(cwd):
        for folder in ("fw", "other"):
            os.mkdir(os.path.join(cwd, folder))
            write_old(os.path.join(cwd, folder, "keys.h"))
        os.symlink("fw/keys.h", os.path.join(cwd, harness.KEY_FILE))
    with harness.scratch_dir() as cwd:
        folders(cwd)
        looked_at = ordinal_of(traced_calls(args, cwd, ["newfstatat"]), "newfstatat", lambda a: '"fw"' in a)
    with harness.scratch_dir() as cwd:
        folders(cwd)

        def to_link():
            os.rename(os.path.join(cwd, "fw"), os.path.join(cwd, "fw.real"))
            os.symlink("other", os.path.join(cwd, "fw"))
        out, status, was_stopped = run_stopped_at(args, cwd, None,
                                                  f"newfstatat:signal=SIGSTOP:when={looked_at}", to_link)
        failures.check(was_stopped, case, "the run stopped after the look")
        failures.equal(out, failed_output(report, PREFIX + "Not a directory"), case, "standard output")
        failures.equal(status, 1, case, "exit status")
        for folder in ("fw.real", "other"):
            failures.equal(harness.listing(os.path.join(cwd, folder)), ["keys.h"], case, f"files in {folder}")
            failures.equal(read(os.path.join(cwd, folder, "keys.h")), OLD_HEADER, case, f"{folder}/keys.h")



def main():
    args = harness.arguments(lambda parser: parser.add_argument(
        "--probe", help="the Windows build's file_security, for a Windows tool"))
    if args.probe:
        args.probe = os.path.abspath(args.probe)
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()
    newline = "\r\n" if args.windows else "\n"
    exact_bytes(args, oracle, failures, newline)
    replaces_existing(args, oracle, failures, newline)
    with harness.scratch_dir() as cwd:
        out, status = harness.run_tool(args, b"a\nkey14\n", cwd)
        failures.equal(out, completed_output(oracle.states(b"key14")), "completed run",
                       "standard output")
    late_answers(args, oracle, failures)
    carriage_returns(args, oracle, failures)
    if args.windows:
        print("note: a Windows build: its own cases of access, links and Ctrl-C; the rest are POSIX cases")
        temporary_names(args, oracle, failures)
        if args.probe and os.path.exists(args.probe):
            windows_access(args, oracle, failures, newline)
            windows_links(args, oracle, failures, newline)
        else:
            failures.unavailable("a Windows header's access", f"the probe {args.probe!r} is missing; build "
                                 "it with 'cmake --workflow --preset windows'")
        interrupted_saves(args, oracle, failures, newline)
    else:
        permissions(args, oracle, failures)
        dangling_link(args, oracle, failures)
        refusals(args, oracle, failures)
        size_limits(args, oracle, failures)
        owner_and_group(args, oracle, failures)
        access_lists(args, oracle, failures)
        protected_links(args, oracle, failures)
        link_chains(args, oracle, failures)
        links_as_the_kernel(args, oracle, failures)
        process_links(args, oracle, failures)
        never_wider(args, oracle, failures)
        readable_attributes(args, oracle, failures)
        privileges(args, oracle, failures)
        sticky_folders(args, oracle, failures)
        folder_sync(args, oracle, failures)
        leftovers(args, oracle, failures)
        if args.emulator:
            print("note: traced runs and fault injection trace the native build only")
        else:
            replacement_order(args, oracle, failures)
            no_instant_of_wider_access(args, oracle, failures)
            temporary_name_draws(args, oracle, failures)
            injected_open_faults(args, oracle, failures)
            injected_faults(args, oracle, failures)
            ending_signals(args, oracle, failures)
            messages_due(args, oracle, failures)
            traced_reasons(args, oracle, failures)
    failures.finish()


if __name__ == "__main__":
    main()
