"""device/ as the Arduino library it is: its library.properties carries the
project's version and names the header, the example's HMAC-SHA2_keyData.h
is the tool's own output for the RFC 4231 key "Jefe", and the example built
with Debian's arduino-builder for the Uno prints RFC 4231 case 2's MAC and
"verify 1 0" under simavr.

Exits 77 (skipped) when arduino-builder or simavr is missing, except under
CI=true."""

import os
import re
import shutil
import subprocess
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
DEVICE = os.path.join(ROOT, "device")
EXAMPLE = os.path.join(DEVICE, "examples", "VerifyMac")
PACKAGES = "arduino-builder arduino-core-avr simavr"
CASE_2_MAC = harness.RFC4231[1][2]
# Debian's Arduino core does not build with Debian's avr-gcc 5.4 (WString.cpp
# uses DECIMAL_DIG, which that compiler's <float.h> lacks in C++), not even
# for an empty sketch: the compiler's own spelling of it stands in.
CORE_WORKAROUND = "-prefs=compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(hmac-prehash VERSION ([0-9.]+)", f.read(), re.M).group(1)


def run_until(command, pattern, timeout):
    """Runs a simulator that never stops by itself until its output matches."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text, deadline = b"", time.monotonic() + timeout
    os.set_blocking(proc.stdout.fileno(), False)
    while time.monotonic() < deadline and not re.search(pattern, text):
        chunk = proc.stdout.read()
        if chunk:
            text += chunk
        elif proc.poll() is not None:
            break
        else:
            time.sleep(0.05)
    proc.kill()
    proc.wait()
    return re.sub(r"\x1b\[[0-9;]*m", "", text.decode(errors="replace"))


def main():
    args = harness.arguments()
    failures = harness.Failures()

    with open(os.path.join(DEVICE, "library.properties")) as f:
        properties = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    failures.equal(properties.get("version"), project_version(), "library.properties", "version")
    failures.equal(properties.get("includes"), "hmac_sha256.h", "library.properties", "includes")
    failures.equal(properties.get("category"), "Data Processing", "library.properties", "category")
    failures.equal(properties.get("architectures"), "*", "library.properties", "architectures")

    with harness.scratch_dir() as cwd:
        harness.run_tool(args, b"a\nJefe\n", cwd)
        with open(os.path.join(cwd, harness.KEY_FILE), "rb") as f:
            fresh = f.read()
    with open(os.path.join(EXAMPLE, harness.KEY_FILE), "rb") as f:
        failures.equal(f.read(), fresh, "example", "the example's header against a fresh run for \"Jefe\"")

    harness.require_tools(("arduino-builder", "arduino-ctags", "simavr"), PACKAGES, failures)

    with harness.scratch_dir() as cwd:
        libraries, build, tools = (os.path.join(cwd, d) for d in ("libraries", "build", "tools"))
        for d in (libraries, build, tools):
            os.mkdir(d)
        # The library as the IDE installs it: a folder in the libraries folder.
        shutil.copytree(DEVICE, os.path.join(libraries, "hmac-prehash-device"))
        sketch = os.path.join(cwd, "VerifyMac")
        shutil.copytree(EXAMPLE, sketch)
        built = subprocess.run(["arduino-builder", "-compile", "-hardware", "/usr/share/arduino/hardware",
                                "-hardware", "/usr/share/arduino-builder", "-tools", tools, "-libraries", libraries,
                                "-fqbn", "arduino:avr:uno", "-build-path", build, CORE_WORKAROUND,
                                os.path.join(sketch, "VerifyMac.ino")], capture_output=True, text=True)
        elf = os.path.join(build, "VerifyMac.ino.elf")
        if failures.check(built.returncode == 0 and os.path.exists(elf), "arduino-builder",
                          f"the example does not build:\n{built.stdout}{built.stderr}"):
            print(built.stdout.strip())
            text = run_until(["simavr", "-m", "atmega328p", "-f", "16000000", elf], rb"verify \d \d", 60)
            failures.equal(re.findall(r"^mac ([0-9a-f]+)", text, re.M), [CASE_2_MAC], "VerifyMac", "MAC printed")
            failures.equal(re.findall(r"^verify (\d \d)", text, re.M), ["1 0"], "VerifyMac", "verify printed")
    failures.finish()


if __name__ == "__main__":
    main()
