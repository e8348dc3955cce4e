"""The key-data header: its exact bytes, how it replaces an earlier file, its
permissions, and what a run says and leaves behind when the file cannot be
written. Each case is a row of header.cases: the folder it builds, the run,
and what must hold; this driver gives the words of those rows their meaning,
with the users and files of users.py and the faults of faults.py."""

import fnmatch
import os
import re
import resource
import shutil
import signal
import subprocess
import sys

import faults
import harness
import process_memory
import users

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "header.cases")
OLD_HEADER = b"// an older header\n"
PREFIX = "Could not write HMAC-SHA2_keyData.h: "
POWER_CUT = "HMAC-SHA2_keyData.h is in place, but may not survive a power cut: "
NEEDS = {
    "root": lambda args: os.geteuid() == 0 or "root is needed to act as other users and give files away",
    "acl": lambda args: bool(shutil.which("setfacl")) or "setfacl is missing; install the Debian package acl",
    "strace": lambda args: bool(shutil.which("strace")) or "strace is missing; install the Debian package strace",
    "chattr": lambda args: bool(shutil.which("chattr")) or "chattr is missing; install the Debian package e2fsprogs",
    "namespace": lambda args: bool(shutil.which("unshare") and shutil.which("mount")) or
    "unshare and mount are missing; install the Debian packages util-linux and mount",
    "syscall": lambda args: os.geteuid() == 0 or args.windows or
    "root is needed to see the call the tool waits in, since it is not dumpable",
    "probe": lambda args: bool(args.probe and os.path.exists(args.probe)) or
    f"the probe {args.probe!r} is missing; build it with 'cmake --workflow --preset windows'",
}


def fixture(name):
    with open(os.path.join(HERE, "headers", name), "rb") as f:
        return f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def at(c, path):
    return os.path.join(c["base"], path)


def lines(pieces):
    return "".join(line + "\n" for line in pieces).encode("latin-1")


# --- The folder ---------------------------------------------------------------

def ownership(words):
    """(uid, gid) or None, the mode or None, and the ACL or None, from the
    words of a file or folder line after its path."""
    owner = mode = acl = None
    while words:
        word, words = words[0], words[1:]
        if word == "acl":
            acl, words = words[0], words[1:]
        elif word.isdigit():
            mode = int(word, 8)
        else:
            owner = users.owner_ids(word)
    return owner, mode, acl


def chain(c, words):
    """N links from the header on, each to the next name by its text."""
    count, prefix, text = int(words[0]), words[1], " ".join(words[2:])
    names = [harness.KEY_FILE] + [f"{prefix}{i}" for i in range(count - 1)]
    for i, name in enumerate(names):
        os.symlink(harness.unescape(harness.substitute(text, {"next": f"{prefix}{i}"})).decode(), at(c, name))


def link(c, words):
    os.symlink(words[1], at(c, words[0]))
    if len(words) > 2:
        os.lchown(at(c, words[0]), *users.owner_ids(words[2]))


def fifo(c, words):
    if os.path.lexists(at(c, words[0])):
        os.unlink(at(c, words[0]))
    os.mkfifo(at(c, words[0]))


def append_only(c, words):
    path = at(c, words[0])
    if subprocess.run(["chattr", "+a", path], stderr=subprocess.DEVNULL).returncode != 0:
        c["failures"].unavailable(c["name"], "chattr +a failed: the file system has no append-only folders")
        return False
    c["cleanups"].append(lambda: subprocess.run(["chattr", "-a", path], check=True))
    return True


def deleted_descriptor(c, words):
    fd = os.open(at(c, words[0]), os.O_RDONLY)
    os.unlink(at(c, words[0]))
    c["vars"]["fd"] = fd
    c["pass_fds"].append(fd)
    c["cleanups"].append(lambda: os.close(fd))


def namespace(c, words):
    """A process with a tmpfs of its own on the folder, holding its own
    keys.h, until its input ends."""
    ns = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           'mount -t tmpfs tmpfs "$1" && printf theirs > "$1/keys.h" && echo ready && exec cat',
                           "sh", at(c, words[0])], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    c["cleanups"].append(lambda: (ns.stdin.close(), ns.wait()))
    c["vars"]["ns"] = ns.pid
    return c["failures"].check(ns.stdout.readline() == b"ready\n", c["name"], "a mount namespace of its own")


def win_attributes(c, words):
    shown = users.windows_security(c["args"], at(c, words[0]), words[1])
    return c["failures"].check(isinstance(shown, list), c["name"], shown)


def denied(c, words):
    return c["failures"].check(not any(users.may_open(at(c, words[0]), users.NAMES[u]) for u in words[1:]),
                               c["name"], f"{words[1:]} may not open the old header")


def no_open(c, words):
    """At a stop: no user denied the header may open a temporary file."""
    folder = at(c, words[0])
    opened = [(name, u) for name in harness.listing(folder) if name.startswith(harness.KEY_FILE + ".")
              for u in words[1:] if users.may_open(os.path.join(folder, name), users.NAMES[u])]
    c["failures"].equal(opened, [], c["name"], "denied users who opened the temporary file")


WORLD = {
    "folder": lambda c, w: users.folder(at(c, w[0]), *ownership(w[1:])[:2]),
    "file": lambda c, w: users.old_file(at(c, w[0]), OLD_HEADER, *ownership(w[1:])),
    "text": lambda c, w: users.old_file(at(c, w[0]), harness.unescape(" ".join(w[1:]))),
    "link": link,
    "chain": chain,
    "hardlink": lambda c, w: os.link(at(c, w[1]), at(c, w[0])),
    "fifo": fifo,
    "move": lambda c, w: os.rename(at(c, w[0]), at(c, w[1])),
    "default-acl": lambda c, w: users.setfacl("-d", "-m", users.acl_text(w[1]), at(c, w[0])),
    "attr": lambda c, w: os.setxattr(at(c, w[0]), w[1], " ".join(w[2:]).encode()),
    "capability": lambda c, w: os.setxattr(at(c, w[0]), *users.CAPABILITY),
    "fill-attributes": lambda c, w: users.fill_attributes(at(c, w[0])),
    "append-only": append_only,
    "deleted-descriptor": deleted_descriptor,
    "namespace": namespace,
    "win-attributes": win_attributes,
    "key": lambda c, w: c.update(key=harness.unescape(" ".join(w)), hex=False),
    "hex": lambda c, w: c.update(key=bytes.fromhex(w[0]), hex=True),
    "input": lambda c, w: c.update(input=harness.unescape(" ".join(w))),
    "later": lambda c, w: c.update(later=harness.unescape(" ".join(w))),
    "denied": denied,
    "no-open": no_open,
}


# --- The run ------------------------------------------------------------------

def run_options(rest):
    """The options of a run line; strace, stop-at and ctrl-c-at take the rest
    of the line."""
    words, options = rest.split(), {}
    while words:
        word = words.pop(0)
        if word in ("strace", "stop-at", "ctrl-c-at"):
            options[word] = " ".join(words)
            break
        options[word] = words.pop(0)
    return options


def preexec_of(options):
    """The preexec function of a run's options (None if it needs none), and
    whether it runs as another user."""
    user = users.as_named(options["as"]) if "as" in options else None

    def preexec():
        if "umask" in options:
            os.umask(int(options["umask"], 8))
        if "sigxfsz" in options:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN if options["sigxfsz"] == "ignored" else signal.SIG_DFL)
        if "fsize" in options:
            resource.setrlimit(resource.RLIMIT_FSIZE, (int(options["fsize"]),) * 2)
        if user:
            user()
    return (preexec if {"umask", "sigxfsz", "fsize", "as"} & set(options) else None), user is not None


TRACES = {}


def probe(c, name, *extra):
    """A probe of faults.PROBES, read from a traced run of the case's folder
    by the case's user; the cases that share a folder share the run."""
    calls, reading = faults.PROBES[name]
    key = (tuple(c["world"]), c["run"].get("as"), c["run"].get("in"), calls)
    if key not in TRACES:
        with harness.scratch_dir() as base:
            reference = fresh(c, base)
            build(reference, reference=True)
            TRACES[key] = faults.traced_run(c["args"], at(reference, c["run"].get("in", ".")), calls,
                                            preexec_of(c["run"])[0])
    return reading(TRACES[key], *extra)


LOOK = re.compile(r"\$look\(([^)]*)\)")


def expand(c, text):
    """A line with the header's name, the probes' values and the case's
    variables put in."""
    text = LOOK.sub(lambda m: str(probe(c, "look", m.group(1))), text.replace("@header", harness.KEY_FILE))
    for name in ("tables", "create"):
        if "$" + name in text:
            c["vars"][name] = probe(c, name)
    return harness.substitute(text, c["vars"])


READ = []


def reading(pipe):
    """Whether a process's call, as process_memory.blocked_in gives it, is a
    read of the pipe: by any descriptor, as Wine reads through one of its
    own."""
    if not READ:
        READ.append(process_memory.call_numbers()[0])

    def predicate(pid, call):
        try:
            return call[0] == READ[0] and os.stat(f"/proc/{pid}/fd/{call[1]}").st_ino == pipe
        except OSError:
            return False
    return predicate


def late_run(c, stdin, cwd):
    """A run whose later answers arrive once the tool waits for them: one of
    its threads (or of a program it runs) blocked reading the empty pipe,
    the input taken, the rejection's pause begun (a read there is one the
    pause makes) or done. Returns (stdout, status, what went wrong or None)."""
    proc = subprocess.Popen(harness.tool_command(c["args"]), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=cwd)
    proc.stdin.write(stdin)
    proc.stdin.flush()
    waiting = process_memory.wait_blocked(proc.pid, reading(os.fstat(proc.stdin.fileno()).st_ino), threads=True)
    if waiting is None:
        proc.kill()
    proc.stdin.write(c["later"])
    proc.stdin.close()
    out = proc.stdout.read()
    return out, proc.wait(timeout=harness.TIMEOUT), None if waiting else "no thread of the run blocked reading the pipe"


def run(c, rest):
    options, args = run_options(rest), c["args"]
    preexec, another_user = preexec_of(options)
    cwd = at(c, options.get("in", "."))
    stdin = c["input"] if c["input"] is not None else harness.session_input(c["key"], c["hex"])
    prefix = []
    if "strace" in options or "draws-taken" in options:
        c["log"] = os.path.join(faults.log_folder(), "trace")
        c["cleanups"].append(lambda: shutil.rmtree(os.path.dirname(c["log"]), True))
        prefix = faults.strace_command(c["log"], options["strace"].split() if "strace" in options else
                                       faults.poked_draws(probe(c, "draws"), int(options["draws-taken"])))
    if "folder-mode" in options:
        os.chmod(cwd, int(options["folder-mode"], 8))
    try:
        if "stop-at" in options:
            injection, _, then = options["stop-at"].partition(" then ")
            call, _, when = injection.partition(":")
            c["out"], c["status"], c["stopped"] = faults.run_stopped_at(
                args, cwd, preexec, f"{call}:signal=SIGSTOP:{when}",
                lambda: [line(c, 0, part, world=True) for part in then.split(" ; ")])
        elif "ctrl-c-at" in options:
            call, _, text = options["ctrl-c-at"].partition(" ")
            c["out"], c["status"], fault = faults.interrupted_run(args, cwd, call, text)
            c["failures"].check(fault is None, c["name"], fault)
        elif c["later"] is not None:
            c["out"], c["status"], fault = late_run(c, stdin, cwd)
            c["failures"].check(fault is None, c["name"], fault)
        else:
            c["out"], c["status"] = harness.run_tool(args, stdin, cwd, prefix=prefix, preexec=preexec,
                                                     pass_fds=c["pass_fds"],
                                                     tool=harness.shared_tool(args) if another_user else None)
    finally:
        if "folder-mode" in options:
            os.chmod(cwd, 0o755)
    if c["log"]:
        with open(c["log"]) as f:
            c["trace"] = f.read().splitlines()


# --- What must hold -----------------------------------------------------------

def new_header(c):
    return harness.header_text(*c["oracle"].states(c["key"]), newline="\r\n" if c["args"].windows else "\n")


def header_is(c, words, _):
    expected = {"new": lambda: new_header(c), "old": lambda: OLD_HEADER, "none": lambda: None,
                "fixture": lambda: fixture(words[2]).replace(b"\n", b"\r\n" if c["args"].windows else b"\n")}
    path = at(c, words[0])
    return read(path) if os.path.lexists(path) else None, expected[words[1]]()


def says(c, words):
    """The lines of standard output a says line stands for."""
    prompt = harness.HEX_PROMPT if c["hex"] else harness.ASCII_PROMPT
    return {"start": lambda: harness.BANNER + harness.MENU + [prompt] + harness.report_lines(
        *c["oracle"].states(c["key"])), "saved": lambda: harness.SAVED, "pause": lambda: [harness.PAUSE],
        "menu": lambda: harness.BANNER + harness.MENU, "could-not": lambda: [PREFIX + " ".join(words[1:])],
        "power-cut": lambda: [POWER_CUT + " ".join(words[1:])]}[words[0]]()


def refusal(c, reason):
    return says(c, ["start"]) + says(c, ["could-not", reason]) + says(c, ["pause"])


def status_is(c, words, _):
    if words[0] == "signal":
        return c["status"], -(int(words[1]) if words[1].isdigit() else signal.Signals[words[1]].value)
    return c["status"], int(words[0])


def mode_is(c, words, before):
    mode = users.mode_of(at(c, words[0]))
    if words[1] == "kept-bits":
        return oct(mode & int(words[2], 8)), oct(before & int(words[2], 8))
    return oct(mode), oct(before if words[1] == "kept" else int(words[1], 8) if words[1].isdigit() else None)


def consistent(c):
    """A run with a fault injected: the old header whole or the new one
    complete, the run saying saved only if the new one is there, and ending
    as its fault lets it."""
    header, new, out, status = read(at(c, harness.KEY_FILE)), new_header(c), c["out"], c["status"]
    saved, unsynced = harness.SAVED[0].encode() in out, POWER_CUT.encode() in out
    for ok, detail in ((header in (OLD_HEADER, new), f"the header holds {header!r}"),
                       (not saved or header == new, "says saved, but the header is old"),
                       (not saved or status in (0, -signal.SIGTERM, -signal.SIGINT) or (status == 1 and unsynced),
                        f"says saved, but ends with status {status}"),
                       (not unsynced or (saved and header == new), "says the header is in place, but it is not"),
                       (status != 0 or (header == new and saved),
                        f"status 0, but says saved: {saved}, new header: {header == new}")):
        c["failures"].check(ok, c["name"], detail)


def kernel_opens(path):
    """The kernel's own verdict on a name: None if it opens, or the reason."""
    try:
        os.close(os.open(path, os.O_RDONLY))
        return None
    except OSError as e:
        return os.strerror(e.errno)


def like_the_kernel(c, words, verdict):
    """Refused as the kernel's open of the same name is, or the new header at
    the target; the verdict is shown with both."""
    if verdict is None:
        return (verdict, c["status"], read(at(c, words[1]))), (verdict, 0, new_header(c))
    return (verdict, c["out"], c["status"], read(at(c, words[1]))), \
        (verdict, lines(refusal(c, verdict)), 1, OLD_HEADER)


def rights(c, words):
    return users.rights(at(c, words[0]), [users.NAMES[u] for u in words[2:]])


def rights_are(c, words, before):
    """The rights as before, or (no-wider) none that were not there before."""
    after = rights(c, words)
    if {"same": True, "no-wider": False}[words[1]]:
        return after, before
    return after, {u: tuple(a and b for b, a in zip(before[u], after[u])) for u in after}


def links_in(base):
    return {os.path.relpath(os.path.join(folder, n), base): os.readlink(os.path.join(folder, n))
            for folder, dirs, files in os.walk(base) for n in dirs + files if os.path.islink(os.path.join(folder, n))}


def left_temporary(c, words, _):
    left = [n for n in harness.listing(c["base"]) if n != harness.KEY_FILE]
    c["vars"]["left"] = left[0] if left else "?"
    named = re.fullmatch(re.escape(harness.KEY_FILE) + r"\.[A-Za-z0-9]{6}", c["vars"]["left"]) is not None
    return (len(left), named), (1, True)


def random_names(c):
    """Two runs in folders of the case's own, traced for their file calls."""
    traces = []
    for _ in range(2):
        with harness.scratch_dir() as base:
            build(fresh(c, base), reference=True)
            traces.append(faults.traced_run(c["args"], base, ["%file"]))
            c["failures"].equal(harness.listing(base), [harness.KEY_FILE], c["name"], "files in the folder")
    for ok, what in faults.random_name_checks(traces):
        c["failures"].check(ok, c["name"], what)


def files_are(c, words, before):
    names = harness.listing(at(c, words[0]))
    if words[1:] == ["kept"]:
        return names, before
    if "kept" in words or "also" in words and words.index("also") != len(words) - 2:
        return names, f"files DIR NAME... [also GLOB] or files DIR kept: {words}"
    listed = words[1:words.index("also")] if "also" in words else words[1:]
    return names, sorted(listed + [n for n in names if n not in listed and "also" in words and
                                   fnmatch.fnmatch(n, words[-1])])


def lstat_of(path):
    st = os.lstat(path)
    return st.st_mode, st.st_ino, st.st_size


def snapshot(noted):
    """A check of a value against the value noted before the run."""
    return noted, lambda c, w, before: (noted(c, w), before)


REPLACEMENT = ["write temporary", "fsync temporary", "close temporary", "rename", "open folder", "sync folder"]
# Check words: (what to note before the run, or None; the (actual, expected)
# of the case, from its words and what was noted).
CHECKS = {
    "status": (None, status_is),
    "saved": (None, lambda c, w, _: (harness.SAVED[0].encode() in c["out"], {"yes": True, "no": False}[w[0]])),
    "reports": (None, lambda c, w, _: (harness.parse_report(c["out"]), c["oracle"].states(c["key"]))),
    "header": (None, header_is),
    "holds": (None, lambda c, w, _: (read(at(c, w[0])), harness.unescape(" ".join(w[1:])))),
    "mode": (lambda c, w: users.mode_of(at(c, w[0])), mode_is),
    "owner": (None, lambda c, w, _: (os.stat(at(c, w[0]))[4:6], users.owner_ids(w[1]))),
    "files": (lambda c, w: harness.listing(at(c, w[0])), files_are),
    "unchanged": snapshot(lambda c, w: lstat_of(at(c, w[0]))),
    "acl": (lambda c, w: users.access_acl(at(c, w[0])),
            lambda c, w, before: (users.access_acl(at(c, w[0])), {"kept": before, "none": None}[w[1]])),
    "has-acl": snapshot(lambda c, w: {"as-before": users.access_acl(at(c, w[0])) is not None}[w[1]]),
    "attr": (None, lambda c, w, _: (users.xattr(at(c, w[0]), w[1]),
                                    None if w[2:] == ["none"] else " ".join(w[2:]).encode())),
    "attrs": snapshot(lambda c, w: users.attributes(at(c, w[0]))),
    "rights": (rights, rights_are),
    "reads": (lambda c, w: users.may_open(at(c, w[0]), users.NAMES[w[1]]), lambda c, w, before: (
        users.may_open(at(c, w[0]), users.NAMES[w[1]]), {"as-before": before, "yes": True, "no": False}[w[2]])),
    "is-link": (None, lambda c, w, _: (os.path.islink(at(c, w[0])) and os.readlink(at(c, w[0])), w[1])),
    "links": snapshot(lambda c, w: links_in(c["base"])),
    "like-the-kernel": (lambda c, w: kernel_opens(at(c, w[0])), like_the_kernel),
    "stopped": (None, lambda c, w, _: (c["stopped"], True)),
    "tried": (None, lambda c, w, _: (faults.tried_names(c["trace"])[:int(w[1])], [w[0]] * int(w[1]))),
    "left-temporary": (None, left_temporary),
    "synced-in-order": (None, lambda c, w, _: (faults.replacement_order(c["trace"]), REPLACEMENT)),
    "security": snapshot(lambda c, w: users.windows_security(c["args"], at(c, w[0]))),
}
# Words for standard output, compared whole after the other checks, and the
# exit status they imply.
SAYS = {"says": lambda c, w: (says(c, w), None),
        "completed": lambda c, w: (says(c, ["start"]) + says(c, ["saved"]) + says(c, ["pause"]), 0),
        "refused": lambda c, w: (refusal(c, " ".join(w)), 1)}
OTHERS = {"consistent": lambda c, w: consistent(c), "random-names": lambda c, w: random_names(c)}


# --- The cases ----------------------------------------------------------------

def line(c, number, text, world=False):
    """Does one line of a case, of its folder or a check; returns False when
    the case cannot go on."""
    text = expand(c, text)
    word, _, rest = text.partition(" ")
    words, where = rest.split(), f"{os.path.basename(CASES)}:{number}"
    if world:
        return WORLD[word](c, words) is not False
    if word in SAYS:
        pieces, status = SAYS[word](c, words)
        c["says"] = (c["says"] or []) + pieces
        if status is not None:
            c["failures"].equal(c["status"], status, c["name"], f"{where}: exit status")
    elif word in OTHERS:
        OTHERS[word](c, words)
    else:
        actual, expected = CHECKS[word][1](c, words, c["before"].get(number))
        c["failures"].equal(actual, expected, c["name"], f"{where}: {text}")
    return True


def fresh(c, base):
    """The state of a case about to run in the folder base."""
    return dict(c, base=base, vars={"base": base}, key=b"key14", hex=False, input=None, later=None, pass_fds=[],
                cleanups=[], before={}, says=None, out=b"", status=None, log=None, trace=[], stopped=False)


def build(c, reference=False):
    """Builds the case's folder (for a reference run, without its checks);
    returns whether the case goes on."""
    for number, text in c["world"]:
        for part in text.split(" ; "):
            if not (reference and part.startswith("denied ")) and not line(c, number, part, world=True):
                return False
    return True


def run_case(c):
    with harness.scratch_dir() as base:
        os.chmod(base, 0o755)
        c = fresh(c, base)
        try:
            if not build(c):
                return
            for number, text in c["after"]:
                word, _, rest = expand(c, text).partition(" ")
                if word in CHECKS and CHECKS[word][0]:
                    try:
                        c["before"][number] = CHECKS[word][0](c, rest.split())
                    except OSError as e:
                        c["before"][number] = e.strerror
            if c["run_line"] is not None:
                run(c, expand(c, c["run_line"]))
            for number, text in c["after"]:
                line(c, number, text)
            if c["says"] is not None:
                c["failures"].equal(c["out"], lines(c["says"]), c["name"], "standard output")
        finally:
            for cleanup in reversed(c["cleanups"]):
                cleanup()


def split(case):
    """A case's folder lines, its run line, the lines after it, and its only
    and needs words."""
    world, after, run_line, meta = [], [], None, {"only": [], "needs": []}
    for number, text in case["lines"]:
        word, _, rest = text.partition(" ")
        if word in meta:
            meta[word] += rest.split()
        elif word == "run":
            run_line = rest
        elif run_line is None and word in WORLD:
            world.append((number, text))
        elif word in CHECKS or word in SAYS or word in OTHERS:
            after.append((number, text))
        else:
            sys.exit(f"{CASES}:{number}: no such word: {text}")
    return world, after, run_line, meta


def main():
    args = harness.arguments(lambda parser: parser.add_argument(
        "--probe", help="the Windows build's file_security, for a Windows tool"))
    if args.probe:
        args.probe = os.path.abspath(args.probe)
    failures, oracle = harness.Failures(), harness.Oracle(args.oracle)
    platform, native_only = "windows" if args.windows else "posix", False
    for case, (world, after, run_line, meta) in [(case, split(case)) for case in harness.read_cases(CASES)]:
        only = set(meta["only"])
        if only & {"posix", "windows"} and platform not in only or "native" in only and args.emulator:
            native_only = native_only or platform in only
            continue
        missing = [why for why in (NEEDS[n](args) for n in meta["needs"]) if why is not True]
        if missing:
            failures.unavailable(case["name"], "; ".join(missing))
            continue
        c = {"args": args, "oracle": oracle, "failures": failures, "name": case["name"], "world": world,
             "after": after, "run_line": run_line, "run": run_options(run_line or "")}
        if not case["probe"]:
            run_case(c)
            continue
        # A case for each call the probe finds, which must find several.
        calls = probe(c, case["probe"])
        if failures.check(len(calls) >= 3, case["name"], f"the traced calls of {case['probe']}: {calls}"):
            for call, n in calls:
                values = {"call": call, "n": n}
                run_case(dict(c, name=harness.substitute(case["name"], values),
                              world=[(number, harness.substitute(t, values)) for number, t in world],
                              after=[(number, harness.substitute(t, values)) for number, t in after],
                              run_line=harness.substitute(run_line, values)))
    if native_only:
        print("note: traced runs and fault injection trace the native build only")
    if args.windows:
        print("note: a Windows build: its own cases of access, links and Ctrl-C; the rest are POSIX cases")
    failures.finish()


if __name__ == "__main__":
    main()
