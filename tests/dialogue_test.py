"""Drives the built tool through a pipe with every case of dialogue.cases and
compares standard output byte for byte, the exit status, and whether the key
file appears."""

import os
import sys

import harness

MACROS = {
    "@banner": harness.BANNER, "@menu": harness.MENU, "@ascii": [harness.ASCII_PROMPT],
    "@hex": [harness.HEX_PROMPT], "@pause": [harness.PAUSE], "@too_long": [harness.TOO_LONG],
    "@odd": [harness.ODD], "@not_hex": [harness.NOT_HEX], "@saved": harness.SAVED,
}

def load_cases(path):
    cases, case = [], None
    for number, raw in enumerate(open(path, encoding="latin-1").read().split("\n"), 1):
        if raw.startswith("== "):
            case = {"name": raw[3:], "line": number, "in": b"", "args": [], "out": [],
                    "status": None, "file": None, "only": None}
            cases.append(case)
            continue
        if not raw or raw.startswith("#"):
            continue
        word, _, rest = raw.partition(" ")
        if case is None:
            sys.exit(f"{path}:{number}: '{word}' before the first case")
        if word == "in":
            case["in"] += harness.unescape(rest)
        elif word == "args":
            case["args"] = rest.split()
        elif word == "out":
            case["out"].append(("macro", rest) if rest.startswith("@") else ("line", rest))
            if rest.startswith("@") and rest not in MACROS:
                sys.exit(f"{path}:{number}: unknown text {rest}")
        elif word == "report":
            case["out"].append(("report", harness.unescape(rest)))
        elif word == "only":
            case["only"] = rest
        elif word == "status":
            case["status"] = int(rest)
        elif word == "file":
            case["file"] = {"yes": True, "no": False}[rest]
        else:
            sys.exit(f"{path}:{number}: unknown field '{word}'")
    for c in cases:
        if c["status"] is None or c["file"] is None:
            sys.exit(f"{path}:{c['line']}: case '{c['name']}' lacks its status or file line")
    return cases


def expected_output(case, oracle):
    lines = []
    for kind, value in case["out"]:
        if kind == "macro":
            lines += MACROS[value]
        elif kind == "line":
            lines.append(value)
        else:
            lines += harness.report_lines(*oracle.states(value))
    return "".join(line + "\n" for line in lines).encode("latin-1")


def expected_header(case, oracle, windows):
    """The header of the states of the case's reported key."""
    keys = [value for kind, value in case["out"] if kind == "report"]
    if len(keys) != 1:
        sys.exit(f"case '{case['name']}' writes a file, so it needs exactly one report line")
    return harness.header_text(*oracle.states(keys[0]), newline="\r\n" if windows else "\n")


def main():
    args = harness.arguments(lambda p: p.add_argument("--cases", required=True))
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()
    platform = "windows" if args.windows else "posix"
    for case in load_cases(args.cases):
        if case["only"] not in (None, platform):
            continue
        name = f"{os.path.basename(args.cases)}:{case['line']} {case['name']}"
        with harness.scratch_dir() as cwd:
            errors = []
            out, status = harness.run_tool(args, case["in"], cwd, case["args"], errors)
            failures.equal(errors[0], b"", name, "standard error")
            failures.equal(out, expected_output(case, oracle), name, "standard output")
            failures.equal(status, case["status"], name, "exit status")
            path = os.path.join(cwd, harness.KEY_FILE)
            failures.equal(os.path.exists(path), case["file"], name, "key file exists")
            if case["file"] and os.path.exists(path):
                with open(path, "rb") as f:
                    failures.equal(f.read(), expected_header(case, oracle, args.windows), name, "key file bytes")
            others = [f for f in harness.listing(cwd) if f != harness.KEY_FILE]
            failures.equal(others, [], name, "other files left in the folder")
    failures.finish()


if __name__ == "__main__":
    main()
