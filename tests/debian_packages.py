"""The rows of scripts/debian-packages: what each leg of the tests builds
or runs with, and the Debian package that gives it.

As a program, for scripts/test-all:
  debian_packages.py missing LEG...   prints a line for each row of those
                                      legs whose program or file is not
                                      there, naming the package
  debian_packages.py legs             prints the legs, in the list's order"""

import glob
import os
import subprocess
import sys

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "debian-packages")
KINDS = ("command", "file", "printed")


def rows(legs=None, path=LIST):
    """(leg, package, kind, words) for every row, or for those of legs."""
    found = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) < 4 or fields[2] not in KINDS:
                sys.exit(f"{path}:{number}: not a row (leg package {'|'.join(KINDS)} what...): {line.strip()}")
            if legs is None or fields[0] in legs:
                found.append((fields[0], fields[1], fields[2], fields[3:]))
    return found


def paths(kind, words):
    """Where what a row names is on this machine: every program of that name
    on PATH, the files matching the pattern, or the printed file; [] when
    it is not there."""
    if kind == "command":
        directories = os.environ.get("PATH", "").split(os.pathsep)
        candidates = [os.path.join(d, words[0]) for d in directories if d]
        found = [c for c in candidates if os.path.isfile(c) and os.access(c, os.X_OK)]
        # /bin and /usr/bin are one folder on a merged /usr.
        unique = {}
        for c in found:
            unique.setdefault(os.path.realpath(c), c)
        return list(unique.values())
    if kind == "file":
        return sorted(glob.glob(words[0]))
    try:
        out = subprocess.run(words, capture_output=True, text=True, timeout=60).stdout.strip()
    except OSError:
        return []
    return [os.path.normpath(out)] if os.path.isabs(out) and os.path.exists(out) else []


def describe(kind, words):
    """What a row names, for a message: 'libstdc++.a for arm-none-eabi-g++
    -mcpu=cortex-m3 -mthumb' for a compiler's file."""
    option, _, name = words[-1].partition("=")
    if kind == "printed" and option == "-print-file-name":
        return f"{name} for {' '.join(words[:-1])}"
    return " ".join(words)


def missing(legs):
    """A line for each row of legs that this machine lacks."""
    return [f"{describe(kind, words)} (Debian package {package})"
            for _, package, kind, words in rows(legs) if not paths(kind, words)]


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "missing":
        for line in missing(sys.argv[2:]):
            print(line)
    elif sys.argv[1:] == ["legs"]:
        print("\n".join(dict.fromkeys(leg for leg, _, _, _ in rows())))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
