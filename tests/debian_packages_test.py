"""scripts/debian-packages against this machine's dpkg database: every
program and file a row names belongs, by dpkg -S, to the row's package or to
one that package depends on (Depends and Pre-Depends alone), so that
scripts/test-all, installing the listed packages without what they
recommend, gives the tests everything they build and run with.

Every program the tests name, found without the list: the first word of
each command list and split command string in tests/*.py, and the compilers
and emulators of the toolchain files and presets, belongs to a package that
the listed ones bring in, or to the base system (Essential or required).

The controls must be caught: lists with a package that a listed one only
recommends folded into the one that recommends it,
libstdc++-arm-none-eabi-newlib (the C++ sketches' libstdc++.a) as
libnewlib-arm-none-eabi and make (CMake's generator) as cmake; and a test
that runs avr-gdb (gdb-avr, which simavr only recommends).

Skipped without dpkg, and a row whose program or file this machine lacks is
reported skipped; both fail under CI=true."""

import ast
import glob
import json
import os
import re
import shutil
import subprocess

import debian_packages
import harness

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# (package, the listed package that only recommends it).
CONTROLS = (("libstdc++-arm-none-eabi-newlib", "libnewlib-arm-none-eabi"), ("make", "cmake"))
# A test's command that the list does not cover.
UNLISTED = ("control: a test that runs avr-gdb", 'subprocess.run(["avr-gdb", "-batch", elf])\n')
TOOLCHAIN = re.compile(r"^\s*set\(CMAKE_\w*(?:COMPILER|EMULATOR)\s+([^\s)]+)", re.M)


def relations(text):
    """The package names of a Depends-style field, one list per group of
    alternatives."""
    groups = []
    for group in text.split(","):
        names = [alternative.split()[0].split(":")[0] for alternative in group.split("|") if alternative.strip()]
        if names:
            groups.append(names)
    return groups


class Installed:
    """The installed packages: what each depends on, provides and recommends."""

    def __init__(self):
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${db:Status-Abbrev}\t${Essential}\t"
                              "${Priority}\t${Provides}\t"
                              "${Depends}, ${Pre-Depends}\t${Recommends}\n"],
                             capture_output=True, text=True, check=True).stdout
        self.depends, self.recommends, self.providers, self.base = {}, {}, {}, set()
        for line in out.splitlines():
            name, status, essential, priority, provides, depends, recommends = line.split("\t")
            if not status.startswith("ii"):
                continue
            if essential == "yes" or priority == "required":
                self.base.add(name)
            self.depends.setdefault(name, []).extend(relations(depends))
            self.recommends.setdefault(name, set()).update(n for g in relations(recommends) for n in g)
            for virtual in [name] + [n for g in relations(provides) for n in g]:
                self.providers.setdefault(virtual, set()).add(name)

    def closure(self, *packages):
        """packages and every installed package they need, through any
        installed alternative."""
        seen, todo = set(), [p for p in packages if p in self.depends]
        while todo:
            current = todo.pop()
            if current in seen:
                continue
            seen.add(current)
            todo.extend(p for group in self.depends[current] for name in group
                        for p in self.providers.get(name, ()))
        return seen

    def recommenders(self, package, among):
        return sorted(p for p in among if package in self.recommends.get(p, ()))


def aliases(path):
    """path as dpkg may have recorded it: as found, resolved, and under the
    other side of the /usr merge (/bin is /usr/bin)."""
    found = []
    for p in (os.path.normpath(path), os.path.realpath(path)):
        found.append(p)
        for top in ("/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"):
            if p.startswith("/usr" + top):
                found.append(p[len("/usr"):])
            elif p.startswith(top):
                found.append("/usr" + p)
    return list(dict.fromkeys(found))


def owners(paths):
    """{path: packages} by dpkg -S, for the paths some package owns."""
    out = subprocess.run(["dpkg-query", "-S"] + paths, capture_output=True, text=True).stdout
    owned = {}
    for line in out.splitlines():
        if line.startswith("diversion ") or ": /" not in line:
            continue
        names, path = line.split(": /", 1)
        owned.setdefault("/" + path, set()).update(n.strip().split(":")[0] for n in names.split(","))
    return owned


def faults(rows, installed, failures):
    """{row's case: what is wrong} for the rows whose program or file does
    not come with the row's package; rows this machine lacks are reported
    unavailable."""
    found = {}
    for leg, package, kind, words in rows:
        case = f"{leg}: {package}: {debian_packages.describe(kind, words)}"
        where = debian_packages.paths(kind, words)
        if not where:
            failures.unavailable(case, "not on this machine")
            continue
        found[case] = (package, where)
    owned = owners(sorted({a for _, where in found.values() for p in where for a in aliases(p)}))
    wrong = {}
    for case, (package, where) in found.items():
        brought = installed.closure(package)
        notes = []
        for path in where:
            by = set().union(*(owned.get(a, set()) for a in aliases(path)))
            if by & brought:
                break
            if not by:
                notes.append(f"{path} belongs to no Debian package")
            for owner in sorted(by):
                recommended = installed.recommenders(owner, brought)
                notes.append(f"{path} belongs to {owner}, which {package} does not depend on"
                             + (f" (only recommended by {', '.join(recommended)})" if recommended else "")
                             + ("" if package in installed.depends else f"; {package} is not installed"))
        else:
            wrong[case] = "; ".join(notes)
    return wrong


def named_programs(sources):
    """{program: where it is named} for sources, (name, text) pairs: the
    first word of every list that starts with a string and of every string
    split into a command, in Python; the compilers and emulators a CMake
    toolchain file sets; a preset's compilers."""
    named = {}
    for name, text in sources:
        words = []
        if name.endswith(".py"):
            for node in ast.walk(ast.parse(text, name)):
                if isinstance(node, ast.List) and node.elts:
                    first = node.elts[0]
                elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                      and node.func.attr == "split" and not node.args):
                    first = node.func.value
                else:
                    continue
                if isinstance(first, ast.Constant) and isinstance(first.value, str) and first.value.split():
                    words.append(first.value.split()[0])
        elif name.endswith(".cmake"):
            words = TOOLCHAIN.findall(text)
        else:
            words = [value for preset in json.loads(text)["configurePresets"]
                     for key, value in preset.get("cacheVariables", {}).items()
                     if key.endswith("_COMPILER") and isinstance(value, str)]
        for word in words:
            if "/" not in word and "$" not in word:
                named.setdefault(word, os.path.relpath(name, ROOT))
    return named


def unlisted_programs(named, installed, allowed):
    """{program: what is wrong} for the programs on PATH that come from no
    package the list or the base system brings in."""
    found = {program: debian_packages.paths("command", [program]) for program in named}
    found = {program: where for program, where in found.items() if where}
    owned = owners(sorted({a for where in found.values() for p in where for a in aliases(p)}))
    wrong = {}
    for program, where in found.items():
        by = set().union(*(owned.get(a, set()) for p in where for a in aliases(p)))
        if by & allowed:
            continue
        notes = [f"{owner}{' (only recommended by ' + ', '.join(r) + ')' if r else ''}"
                 for owner in sorted(by) for r in [installed.recommenders(owner, allowed)]]
        wrong[program] = (f"{named[program]} runs {where[0]}, which belongs to "
                          + (", ".join(notes) if notes else "no Debian package")
                          + ": no row of scripts/debian-packages brings it in")
    return wrong


def sources():
    """The tests' drivers (this check and its list's reader aside), the
    toolchain files and the presets, as (name, text)."""
    files = sorted(glob.glob(os.path.join(ROOT, "tests", "*.py")) + glob.glob(os.path.join(ROOT, "cmake", "toolchains", "*.cmake"))
                   + glob.glob(os.path.join(ROOT, "tests", "cmake", "firmware", "*.cmake"))) + [os.path.join(ROOT, "CMakePresets.json")]
    found = []
    for path in files:
        if os.path.basename(path).startswith("debian_packages"):
            continue
        with open(path) as f:
            found.append((path, f.read()))
    return found


def main():
    if not shutil.which("dpkg-query"):
        harness.skip_or_fail("the package list is checked against dpkg's database; dpkg-query is missing")
    failures = harness.Failures()
    installed = Installed()
    rows = debian_packages.rows()
    wrong = faults(rows, installed, failures)
    for leg, package, kind, words in rows:
        case = f"{leg}: {package}: {debian_packages.describe(kind, words)}"
        failures.check(case not in wrong, case, wrong.get(case, ""))
    for package, recommender in CONTROLS:
        case = f"control: {package}'s rows named as {recommender}'s"
        folded = [(leg, recommender, kind, words) for leg, p, kind, words in rows if p == package]
        if not failures.check(folded, case, f"the list has no row for {package}"):
            continue
        present = [row for row in folded if debian_packages.paths(row[2], row[3])]
        if not present:
            failures.unavailable(case, f"nothing of {package} is on this machine")
            continue
        caught = faults(present, installed, failures)
        failures.check(len(caught) == len(present), case,
                       f"{len(present) - len(caught)} of {len(present)} rows pass the check")

    allowed = installed.closure(*({package for _, package, _, _ in rows} | installed.base))
    named = named_programs(sources())
    failures.check(len(named) > 10, "programs the tests name", f"only {sorted(named)} found: the scan is broken")
    for program, wrong in sorted(unlisted_programs(named, installed, allowed).items()):
        failures.check(False, f"the tests' program {program}", wrong)
    case, text = UNLISTED
    control = named_programs([(os.path.join(ROOT, "tests", "control.py"), text)])
    if not debian_packages.paths("command", ["avr-gdb"]):
        failures.unavailable(case, "avr-gdb is not on this machine")
    else:
        failures.check("avr-gdb" in unlisted_programs(control, installed, allowed), case, "the check lets it pass")
    failures.finish()


if __name__ == "__main__":
    main()
