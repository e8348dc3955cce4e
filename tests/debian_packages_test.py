"""scripts/debian-packages against this machine's dpkg database: every
program and file a row names belongs, by dpkg -S, to the row's package or to
one that package depends on (Depends and Pre-Depends alone), so that
scripts/test-all, installing the listed packages without what they
recommend, gives the tests everything they build and run with.

The controls, lists with a package that a listed one only recommends folded
into the one that recommends it, must be caught: libstdc++-arm-none-eabi-newlib
(the C++ sketches' libstdc++.a) as libnewlib-arm-none-eabi, and make
(CMake's generator) as cmake.

Skipped without dpkg, and a row whose program or file this machine lacks is
reported skipped; both fail under CI=true."""

import os
import shutil
import subprocess

import debian_packages
import harness

# (package, the listed package that only recommends it).
CONTROLS = (("libstdc++-arm-none-eabi-newlib", "libnewlib-arm-none-eabi"), ("make", "cmake"))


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
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${db:Status-Abbrev}\t${Provides}\t"
                              "${Depends}, ${Pre-Depends}\t${Recommends}\n"],
                             capture_output=True, text=True, check=True).stdout
        self.depends, self.recommends, self.providers = {}, {}, {}
        for line in out.splitlines():
            name, status, provides, depends, recommends = line.split("\t")
            if not status.startswith("ii"):
                continue
            self.depends.setdefault(name, []).extend(relations(depends))
            self.recommends.setdefault(name, set()).update(n for g in relations(recommends) for n in g)
            for virtual in [name] + [n for g in relations(provides) for n in g]:
                self.providers.setdefault(virtual, set()).add(name)

    def closure(self, package):
        """package and every installed package it needs, through any
        installed alternative."""
        seen, todo = set(), [package] if package in self.depends else []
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
    failures.finish()


if __name__ == "__main__":
    main()
