"""The release packages as a user gets them: scripts/package builds them,
SHA256SUMS checks them, lintian finds no error or warning in the .deb, the
.deb's and the Windows zip's tools run a scripted session with OpenSSL's
states (the .exe under Wine), the man page lints clean, the binaries carry
their hardening, and a second build from a clone in another folder gives the
same bytes. The .deb and the tarball carry the device library installed
(library, header, CMake package, pkg-config file), and a program built
through the unpacked .deb's pkg-config file gives RFC 4231 case 2's MAC;
every package carries the Arduino library folder, and every but the Arduino
zip the README with its pages under doc/.

usage: package_test.py --oracle ORACLE"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

import harness

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
KEY = b"Jefe"


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=1200, **kwargs)


def package(source, failures):
    """Runs scripts/package in source; returns {name: bytes} of build/package."""
    built = run([os.path.join(source, "scripts", "package")], cwd=source)
    if not failures.check(built.returncode == 0, "scripts/package", f"failed:\n{built.stdout}\n{built.stderr}"):
        sys.exit(failures.finish())
    out = os.path.join(source, "build", "package")
    files = {}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            files[name] = f.read()
    return out, files


def session(command, failures, case, oracle, windows=False, env=None):
    with harness.scratch_dir() as cwd:
        proc = subprocess.run(command, input=b"a\n" + KEY + b"\n", capture_output=True, cwd=cwd, env=env,
                              timeout=harness.TIMEOUT)
        out = harness.normalize_windows(proc.stdout) if windows else proc.stdout
        failures.equal(proc.returncode, 0, case, "exit status")
        failures.equal(harness.parse_report(out), oracle.states(KEY), case, "reported states")
        header = os.path.join(cwd, harness.KEY_FILE)
        failures.check(os.path.exists(header), case, "no header written")


# The README's pages, which the packages carry beside it.
DOC_PAGES = tuple(sorted(f"doc/{name}" for name in os.listdir(os.path.join(ROOT, "doc")) if name.endswith(".md")))


# The Arduino library's files that every package carries; the CMake files
# let a firmware build add the folder as it is.
DEVICE_PARTS = ("library.properties", "src/hmac_sha256.c", "src/hmac_sha256.h", "src/hmac_sha256_avr.S",
                "src/hmac_sha256_armv7m.S", "src/hmac_sha256_armv6m.S",
                "examples/VerifyMac/VerifyMac.ino", "examples/VerifyMac/HMAC-SHA2_keyData.h", "CMakeLists.txt",
                "cmake/hmac-prehash-device-config.cmake.in", "cmake/hmac-prehash-device.pc.in")
# The device library as installed for host builds, in Debian's layout.
LIBDIR = "lib/x86_64-linux-gnu"
INSTALLED_PARTS = (f"{LIBDIR}/libhmac-prehash-device.a", "include/hmac-prehash/hmac_sha256.h",
                   f"{LIBDIR}/cmake/hmac-prehash-device/hmac-prehash-device-config.cmake",
                   f"{LIBDIR}/cmake/hmac-prehash-device/hmac-prehash-device-config-version.cmake",
                   f"{LIBDIR}/cmake/hmac-prehash-device/hmac-prehash-device-targets.cmake",
                   f"{LIBDIR}/pkgconfig/hmac-prehash-device.pc")
CONSUMER = os.path.join(ROOT, "tests", "cmake", "consumer.c")
KEYDATA = os.path.join(ROOT, "device", "examples", "VerifyMac")


def pkg_config_program(root, scratch, failures):
    """A host program built through the unpacked package's pkg-config file,
    which finds the rest from where it lies."""
    case = "the .deb's pkg-config file"
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, "usr", LIBDIR, "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "hmac-prehash-device"], env=env)
    if not failures.check(flags.returncode == 0, case, flags.stderr):
        return
    exe = os.path.join(scratch, "consumer")
    built = run(["cc", "-std=c99", f"-I{KEYDATA}", "-o", exe, CONSUMER] + flags.stdout.split())
    if failures.check(built.returncode == 0, case, f"the build fails:\n{built.stderr}"):
        failures.equal(run([exe]).stdout, f"mac {harness.RFC4231[1][2]}\nverify 1 0\n", case, "the program's output")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--oracle", required=True)
    args = parser.parse_args()
    oracle = harness.Oracle(os.path.abspath(args.oracle))
    failures = harness.Failures()
    version = re.search(r"project\(hmac-prehash VERSION ([0-9.]+)", open(os.path.join(ROOT, "CMakeLists.txt")).read())[1]
    deb = f"hmac-prehash_{version}_amd64.deb"
    tarball = f"hmac-prehash-{version}-linux-x86_64.tar.gz"
    zipped = f"hmac-prehash-{version}-windows-x86_64.zip"
    arduino = f"hmac-prehash-device-{version}-arduino.zip"

    out, files = package(ROOT, failures)
    failures.equal(sorted(files), sorted([deb, tarball, zipped, arduino, "SHA256SUMS"]), "build/package", "its files")
    checked = run(["sha256sum", "-c", "SHA256SUMS"], cwd=out)
    failures.check(checked.returncode == 0, "SHA256SUMS", f"sha256sum -c fails:\n{checked.stdout}{checked.stderr}")

    lint = run(["lintian", "--allow-root", os.path.join(out, deb)])
    bad = [line for line in lint.stdout.splitlines() if line.startswith(("E:", "W:"))]
    failures.check(not bad and lint.returncode == 0, "lintian", "\n".join(bad) or lint.stderr)

    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        subprocess.run(["dpkg-deb", "-x", os.path.join(out, deb), root], check=True)
        tool = os.path.join(root, "usr", "bin", "hmac-prehash")
        session([tool], failures, "the .deb's tool", oracle)
        man = os.path.join(root, "usr", "share", "man", "man1", "hmac-prehash.1.gz")
        lint = run(["mandoc", "-Tlint", "-W", "warning", man])
        failures.check(lint.returncode == 0 and not lint.stdout, "man page", lint.stdout + lint.stderr)
        for part in ("usr/share/doc/hmac-prehash/copyright", "usr/share/doc/hmac-prehash/changelog.gz",
                     "usr/share/doc/hmac-prehash/CHANGELOG.md.gz", "usr/share/doc/hmac-prehash/README.md.gz") + tuple(
                         f"usr/share/doc/hmac-prehash/{p}.gz" for p in DOC_PAGES) + tuple(
                         f"usr/share/hmac-prehash/device/{p}" for p in DEVICE_PARTS) + tuple(
                         f"usr/{p}" for p in INSTALLED_PARTS):
            failures.check(os.path.exists(os.path.join(root, part)), "the .deb", f"{part} is missing")
        pkg_config_program(root, scratch, failures)

        hardening = run(["hardening-check", "--nocfprotection", tool])
        failures.check(hardening.returncode == 0, "hardening-check", hardening.stdout + hardening.stderr)
        # Debian 12's C start-up files carry no CET note, so the linked
        # binary cannot claim one; the tool's own code has the landing pads.
        disassembly = run(["objdump", "-d", tool]).stdout
        failures.check("endbr64" in disassembly, "hardening", "no endbr64: built without -fcf-protection")

        with tarfile.open(os.path.join(out, tarball)) as t:
            names = set(t.getnames())
        top = tarball[:-len(".tar.gz")]
        for part in ("bin/hmac-prehash", "share/man/man1/hmac-prehash.1", "share/doc/hmac-prehash/README.md",
                     "share/doc/hmac-prehash/LICENSE", "share/doc/hmac-prehash/CHANGELOG.md") + tuple(
                         f"share/doc/hmac-prehash/{p}" for p in DOC_PAGES) + tuple(
                         f"share/hmac-prehash/device/{p}" for p in DEVICE_PARTS) + INSTALLED_PARTS:
            failures.check(f"{top}/{part}" in names, "the tarball", f"{part} is missing")
        with zipfile.ZipFile(os.path.join(out, arduino)) as z:
            names = set(z.namelist())
        for part in DEVICE_PARTS:
            failures.check(f"hmac-prehash-device/{part}" in names, "the Arduino zip", f"{part} is missing")

        with zipfile.ZipFile(os.path.join(out, zipped)) as z:
            z.extractall(scratch)
        for part in DEVICE_PARTS:
            failures.check(os.path.exists(os.path.join(scratch, zipped[:-len(".zip")], "device", part)),
                           "the Windows zip", f"device/{part} is missing")
        for part in ("README.md",) + DOC_PAGES:
            failures.check(os.path.exists(os.path.join(scratch, zipped[:-len(".zip")], part)),
                           "the Windows zip", f"{part} is missing")
        exe = os.path.join(scratch, zipped[:-len(".zip")], "hmac-prehash.exe")
        headers = run(["x86_64-w64-mingw32-objdump", "-p", exe]).stdout
        for flag in ("DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"):
            failures.check(flag in headers, "the .exe", f"{flag} is not set")
        prefix = os.path.join(scratch, "wine")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "foreign.py"), "wine-setup", prefix], check=True)
        try:
            env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
            session(["wine", exe], failures, "the zip's .exe under Wine", oracle, windows=True, env=env)
        finally:
            subprocess.run([sys.executable, os.path.join(ROOT, "tests", "foreign.py"), "wine-cleanup", prefix])

        # The same commit, cloned into another folder, packaged again.
        clone = os.path.join(scratch, "elsewhere", "hmac-prehash")
        subprocess.run(["git", "clone", "-q", ROOT, clone], check=True)
        _, again = package(clone, failures)
        for name in sorted(files):
            failures.check(again.get(name) == files[name], "reproducible", f"{name} differs in a second build")
    failures.finish()


if __name__ == "__main__":
    main()
