"""Shared pieces of the black-box tests: running the built tool, asking the
OpenSSL oracle, the tool's fixed texts, and loud failure reporting."""

import argparse
import atexit
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import debian_packages

# The cross builds' toolchain files.
TOOLCHAINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "toolchains")
KEY_FILE = "HMAC-SHA2_keyData.h"

BANNER = ["This program can be used to hash the initial inner",
          "and outer keys for a HMAC-SHA2 implementation"]
MENU = ["", "To type key in ASCII, press a and enter",
        "To type key in hex, type h and enter", "To quit, type q and enter"]
ASCII_PROMPT = "Type the key in ascii. Max 32 characters"
HEX_PROMPT = "Type the key in hex. Max 32 bytes (64 characters) Use lowercase letters"
PAUSE = "Press any key to continue . . ."
TOO_LONG = "Too long key"
ODD = "Not valid hex input, not an even number of characters"
NOT_HEX = "Not a valid hex input, only use 0-9 and a-f"
SAVED = ["Both have been saved to the file HMAC-SHA2_keyData.h.",
         "Remember to copy it to the correct folder (where it is included",
         "from the application using the HMAC-SHA2 algorithm)"]
INNER_TITLE = "The inner prehashed key: "
OUTER_TITLE = "The outer prehashed key: "

TIMEOUT = 60

# RFC 4231, test cases 1 to 4: key, data, HMAC-SHA-256.
RFC4231 = [
    (bytes([0x0b] * 20), b"Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
    (b"Jefe", b"what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
    (bytes([0xaa] * 20), bytes([0xdd] * 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"),
    (bytes(range(1, 26)), bytes([0xcd] * 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"),
]

# Bytes a text key can hold in any console: no line ends and no NUL. A CR is
# left out too, because before the LF a Windows build takes it for part of
# the line end.
TEXT_BYTES = [b for b in range(1, 256) if b not in (0x0a, 0x0d)]


def entry_modes(key):
    """The entry modes that can carry key: hex always, text when every byte
    can be typed (case 4 of RFC 4231, say, holds a line feed)."""
    return (False, True) if all(b in TEXT_BYTES for b in key) else (True,)


def typeable_key(rng, length):
    """A random key of length bytes that either entry mode can carry."""
    return bytes(rng.choice(TEXT_BYTES) for _ in range(length))


def arguments(extra=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="the built hmac-prehash")
    parser.add_argument("--oracle", required=True, help="the OpenSSL oracle helper")
    parser.add_argument("--emulator", default="",
                        help="command that runs the tool (qemu, wine), split like a shell would")
    parser.add_argument("--windows", action="store_true",
                        help="the tool is a Windows build: CRLF lines and the interpreter's pause")
    parser.add_argument("--figures", default="", help="folder for the figures a test measures (tests/figures.py)")
    if extra:
        extra(parser)
    args = parser.parse_args()
    # The tool runs in scratch folders, so relative paths would not find it.
    args.tool = os.path.abspath(args.tool)
    args.oracle = os.path.abspath(args.oracle)
    return args


ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\", "{": b"{", "}": b"}"}


def unescape(text):
    """The bytes of a case file's text: escapes \\n \\t \\r \\\\ \\{ \\} \\xHH, and
    {TEXT*N} for TEXT repeated N times."""
    out = bytearray()
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "\\":
            if text[i + 1] == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
            else:
                out += ESCAPES[text[i + 1]]
                i += 2
        elif ch == "{":
            end = text.index("}", i)
            body, count = text[i + 1:end].rsplit("*", 1)
            out += unescape(body) * int(count)
            i = end + 1
        else:
            out += ch.encode("latin-1")
            i += 1
    return bytes(out)


def escape(data):
    """Bytes as a case file's text that unescape gives back."""
    return "".join(chr(b) if 0x20 < b < 0x7f and chr(b) not in "\\{}$|" else f"\\x{b:02x}" for b in data)


VARIABLE = re.compile(r"\$(?:\{(\w+)\}|(\w+))")


def substitute(text, values):
    """text with each $NAME or ${NAME} of values replaced; other names stay."""
    def value(m):
        name = m.group(1) or m.group(2)
        return str(values[name]) if name in values else m.group(0)
    return VARIABLE.sub(value, text)


def read_cases(path):
    """The cases of a case file, each a dict of its name, the number of its
    == line, its lines as (number, text) and the probe its rows come from
    (None, or the name a with line gives that no table of the file has).

      # ...                     a comment; blank lines are ignored
      == NAME                   starts a case
      define NAME               starts lines that do NAME puts in a case
      table NAME: COL | COL     starts rows that with NAME gives a case
      where COL | COL           in a case: it is a template, one case for
                                each row, $COL replaced in its name and lines
      | VALUE | VALUE           a row of the last table or where
      with NAME                 the rows of table NAME, or of the driver's
                                probe NAME (a traced run, say)
      do NAME                   the lines of define NAME
      WORD REST                 a line of the case, for its driver"""
    cases, defines, tables, block = [], {}, {}, None
    for number, raw in enumerate(open(path, encoding="latin-1").read().split("\n"), 1):
        line = raw.rstrip()
        if not line.strip() or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        where = f"{path}:{number}"
        if word == "==":
            block = {"name": rest, "line": number, "lines": [], "columns": None, "rows": [], "with": None}
            cases.append(block)
        elif word == "define":
            block = defines[rest] = {"lines": []}
        elif word == "table":
            name, _, columns = rest.partition(":")
            block = tables[name] = {"columns": [c.strip() for c in columns.split("|")], "rows": []}
        elif block is None:
            sys.exit(f"{where}: '{word}' before the first case")
        elif word == "|":
            block["rows"].append((number, [v.strip() for v in line[1:].split(" | ")]))
        elif word == "where":
            block["columns"] = [c.strip() for c in rest.split("|")]
        elif word == "with":
            block["with"] = rest
        else:
            block["lines"].append((number, line))

    def expanded(lines, depth=0):
        out = []
        for number, line in lines:
            word, _, rest = line.partition(" ")
            if word != "do":
                out.append((number, line))
            elif rest not in defines or depth > 10:
                sys.exit(f"{path}:{number}: no define {rest}")
            else:
                out += expanded(defines[rest]["lines"], depth + 1)
        return out

    found = []
    for case in cases:
        columns, rows, probe = case["columns"], list(case["rows"]), None
        if case["with"] in tables:
            columns = tables[case["with"]]["columns"]
            rows = tables[case["with"]]["rows"] + rows
        elif case["with"]:
            probe = case["with"]
        lines = expanded(case["lines"])
        for number, values in rows or [(case["line"], [])]:
            if len(values) != len(columns or []):
                sys.exit(f"{path}:{number}: {len(values)} values for the columns {columns}")
            table = dict(zip(columns or [], values))
            found.append({"name": substitute(case["name"], table), "line": case["line"], "probe": probe,
                          "lines": [(n, substitute(text, table)) for n, text in lines]})
    return found


class Failures:
    """Collects failed checks, each named by its case, and ends the test
    with status 1 if there are any."""

    def __init__(self):
        self.messages = []
        self.checks = 0

    def check(self, ok, case, detail):
        self.checks += 1
        if not ok:
            self.messages.append(f"FAIL [{case}]: {detail}")
            print(self.messages[-1], file=sys.stderr, flush=True)
        return ok

    def equal(self, actual, expected, case, what):
        return self.check(actual == expected, case,
                          f"{what}\n  expected: {expected!r}\n  actual:   {actual!r}")

    def unavailable(self, case, why):
        """A case this machine cannot run: skipped with a note, and failed
        under CI=true, where every case must run."""
        if os.environ.get("CI") == "true":
            self.check(False, case, why)
        else:
            print(f"SKIPPED: [{case}] {why}")

    def finish(self):
        if self.checks == 0:
            print("FAIL: no checks ran", file=sys.stderr)
            sys.exit(1)
        if self.messages:
            print(f"{len(self.messages)} of {self.checks} checks failed", file=sys.stderr)
            sys.exit(1)
        print(f"all {self.checks} checks passed")


SKIPPED = 77


def skip_or_fail(reason, failures=None):
    """Ends a test this machine cannot run: skipped (status 77) with the
    reason, or failed under CI=true, where every test must run; checks
    already failed still fail it."""
    verdict = "FAIL" if os.environ.get("CI") == "true" else "SKIPPED"
    print(f"{verdict}: {reason}")
    if verdict == "SKIPPED" and failures is not None and failures.messages:
        failures.finish()
    sys.exit(1 if verdict == "FAIL" else SKIPPED)


def require_legs(legs, failures=None):
    """skip_or_fail, naming the Debian package, when a program or file that
    scripts/debian-packages lists for one of legs is missing."""
    gone = debian_packages.missing(legs)
    if gone:
        skip_or_fail(f"the {' and '.join(legs)} tests need {'; '.join(gone)}", failures)


def traced_env():
    """The environment for a run under strace: LeakSanitizer, in a sanitizer
    build, cannot work under ptrace, and the signals strace sends take the
    action they would have without the sanitizer, not its report."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") +
                "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0")


def tool_command(args):
    return shlex.split(args.emulator) + [args.tool]


# The command interpreter's own pause prompt: Windows's cmd writes
# "Press any key to continue . . . " and a newline once a key (or the end of
# its input) arrives; Wine's cmd writes "Press any key to continue... " and
# no newline.
INTERPRETER_PAUSE = re.compile(rb"Press any key to continue(?: \. \. \. \n|\.\.\. )")


def normalize_windows(out):
    """Maps a Windows build's console output onto the POSIX form: text-mode CRLF
    line ends become LF, and the interpreter's pause prompt becomes the
    tool's pause line."""
    out = out.replace(b"\r\n", b"\n")
    return INTERPRETER_PAUSE.sub(PAUSE.encode() + b"\n", out)


def run_tool(args, stdin_bytes, cwd, argv=(), errors=None, prefix=(), preexec=None, pass_fds=(), tool=None):
    """Runs the tool (or the copy tool) in cwd with stdin_bytes through a
    pipe, after the command prefix (strace, say) and preexec; returns
    (stdout, status), and appends its standard error to errors when given."""
    command = list(prefix) + shlex.split(args.emulator) + [tool or args.tool] + list(argv)

    def run():
        return subprocess.run(command, input=stdin_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                              timeout=TIMEOUT, preexec_fn=preexec, pass_fds=pass_fds,
                              env=traced_env() if prefix else None)
    proc = run()
    # The tool's first bytes are its banner, and it names every failure to
    # write it: a run under an emulator that shows neither never reached the
    # tool. That is the emulator's fault, seen rarely under load; one more
    # run tells the two apart, and the note keeps it visible.
    if args.emulator and proc.stdout == b"" and not proc.stderr.startswith(b"Could not"):
        print(f"note: the emulator did not start the tool (status {proc.returncode}, standard error "
              f"{proc.stderr[:200]!r}); running it once more")
        proc = run()
    out = normalize_windows(proc.stdout) if args.windows else proc.stdout
    if errors is not None:
        errors.append(proc.stderr)
    return out, proc.returncode


def parse_report(out):
    """The two states as 8-word lists from a run's output, or None."""
    lines = out.decode("latin-1").split("\n")
    try:
        i = lines.index(INNER_TITLE)
        j = lines.index(OUTER_TITLE)
    except ValueError:
        return None
    word = re.compile(r"^0x[0-9a-f]{8}$")
    inner, outer = lines[i + 1:i + 9], lines[j + 1:j + 9]
    if not all(word.match(w) for w in inner + outer) or len(inner) != 8 or len(outer) != 8:
        return None
    return inner, outer


def report_lines(inner, outer):
    return [INNER_TITLE] + inner + [OUTER_TITLE] + outer + [""]


class Oracle:
    """The OpenSSL helper, kept running and asked one line at a time."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(w if w else "-" for w in words) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise RuntimeError(f"oracle gave {answer!r} for {words!r}")
        return answer

    def states(self, key):
        """The inner and outer state of key (bytes) as two lists of '0x........'."""
        h = self.ask("states", key.hex())
        words = ["0x" + h[8 * i:8 * i + 8] for i in range(16)]
        return words[:8], words[8:]

    def hmac(self, key, msg):
        return self.ask("hmac", key.hex(), msg.hex())

    def finish(self, inner, outer, msg):
        return self.ask("finish", "".join(w[2:] for w in inner + outer), msg.hex())


def header_text(inner, outer, newline="\n"):
    """The key-data header as the tool lays it out, rendered from two states."""
    def table(pad, name, words):
        rows = [f"\t{w}," for w in words[:-1]] + [f"\t{words[-1]}}};"]
        return [f"//! Data table containing the resulting hash from performing the inital SHA-2 "
                f"operation on the secret key XOR {pad}", f"prog_uint32_t {name}[] = {{"] + rows
    lines = (["#ifndef HMAC_SHA2_KEYDATA", "#define HMAC_SHA2_KEYDATA", ""] +
             table("0x36", "ful_innerkey", inner) + [""] +
             table("0x5c", "ful_outerkey", outer) + ["", "#endif"])
    return "".join(line + newline for line in lines).encode()


def session_input(key, hex_entry):
    """The input of a session that enters key (bytes) and then ends."""
    if hex_entry:
        return b"h\n" + key.hex().encode() + b"\n"
    return b"a\n" + key + b"\n"


def states_of_run(args, key, hex_entry, failures, case):
    """Runs one session entering key; returns the reported states, or None."""
    with tempfile.TemporaryDirectory() as cwd:
        out, status = run_tool(args, session_input(key, hex_entry), cwd)
        report = parse_report(out)
        failures.check(status == 0 and report is not None, case,
                       f"run ended with status {status}, output {out[-300:]!r}")
        return report


def scratch_dir():
    return tempfile.TemporaryDirectory(prefix="hmac-prehash-test-")


def listing(path):
    return sorted(os.listdir(path))


NOBODY = 65534


def drop_to_nobody():
    """A preexec function: the child runs as user and group nobody."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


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
