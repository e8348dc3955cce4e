"""device/src on ARM Cortex-M: tests/device/device_test.c and the device code
built with Debian's arm-none-eabi-gcc and newlib for a Cortex-M3 and a
Cortex-M0 (-Os), run through tests/device_test.py on QEMU's MPS2 AN385
board with semihosting for standard input and output. Prints the code size
of device/src/hmac_sha256.c for both. QEMU counts no cycles.

The VerifyMac example, unchanged, built as an ARM Arduino core builds it
(the sketch as C++, the library as C, with the core's <avr/pgmspace.h>
where PROGMEM is empty; tests/arduino-core stands in for the core), must
print RFC 4231 case 2's MAC and "verify 1 0" on the Cortex-M3.

Exits 77 (skipped) when the toolchain or QEMU is missing, except under
CI=true."""

import os
import re
import subprocess
import sys

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "device", "src")
CORTEXM = os.path.join(HERE, "cortexm")
CORE = os.path.join(HERE, "arduino-core")
EXAMPLE = os.path.join(HERE, "..", "device", "examples", "VerifyMac")
PACKAGES = "gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm"
CPUS = ("cortex-m3", "cortex-m0")
FLAGS = ["-mthumb", "-Os", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-ffunction-sections",
         "-fdata-sections"]
# The AN385's Cortex-M3 runs Thumb code for the M0 as well. Semihosting
# carries standard input and output; a chardev= there would take stdin away.
QEMU = ("qemu-system-arm -M mps2-an385 -nographic -monitor none -serial none "
        "-semihosting-config enable=on,target=native -kernel")


def verify_mac_sketch(failures, cwd):
    """VerifyMac as an Arduino core for a Cortex-M3 builds it, run on QEMU."""
    case = "VerifyMac on cortex-m3"
    gcc = ["arm-none-eabi-gcc", "-mcpu=cortex-m3", "-mthumb", "-Os", "-Wall", "-Wextra", "-Werror"]
    gxx = ["arm-none-eabi-g++", "-mcpu=cortex-m3", "-mthumb", "-Os", "-std=gnu++17", "-fno-exceptions",
           "-fno-rtti", "-Wall", "-Wextra", "-Werror", f"-I{CORE}", f"-I{DEVICE}", f"-I{EXAMPLE}"]
    objects = []
    for compiler, source in ((gcc + ["-std=c99"], os.path.join(DEVICE, "hmac_sha256.c")),
                             (gcc, os.path.join(CORTEXM, "startup.c")),
                             (gxx + ["-include", "Arduino.h", "-x", "c++"], os.path.join(EXAMPLE, "VerifyMac.ino")),
                             (gxx, os.path.join(CORE, "main.cpp"))):
        obj = os.path.join(cwd, os.path.basename(source) + ".o")
        built = subprocess.run(compiler + [f"-I{DEVICE}", "-c", "-o", obj, source], capture_output=True, text=True)
        if not failures.check(built.returncode == 0, case, f"{os.path.basename(source)} does not build:\n"
                              f"{built.stderr}"):
            return
        objects.append(obj)
    crt0 = subprocess.run(gcc + ["-print-file-name=rdimon-crt0.o"], capture_output=True, text=True,
                          check=True).stdout.strip()
    elf = os.path.join(cwd, "VerifyMac.elf")
    linked = subprocess.run(gxx + ["--specs=rdimon.specs", "-nostartfiles", "-Wl,--gc-sections", "-T",
                                   os.path.join(CORTEXM, "mps2-an385.ld"), "-o", elf] + objects + [crt0],
                            capture_output=True, text=True)
    if not failures.check(linked.returncode == 0, case, f"the link fails:\n{linked.stderr}"):
        return
    run = subprocess.run(QEMU.split() + [elf], capture_output=True, text=True, timeout=120)
    failures.equal(re.findall(r"^mac ([0-9a-f]+)$", run.stdout, re.M), [harness.RFC4231[1][2]], case, "MAC printed")
    failures.equal(re.findall(r"^verify (\d \d)$", run.stdout, re.M), ["1 0"], case, "verify printed")


def main():
    args = harness.arguments()
    harness.require_tools(("arm-none-eabi-gcc", "qemu-system-arm"), PACKAGES)
    failures = harness.Failures()
    sizes = {}
    with harness.scratch_dir() as cwd:
        programs = []
        for cpu in CPUS:
            gcc = ["arm-none-eabi-gcc", f"-mcpu={cpu}"] + FLAGS
            crt0 = subprocess.run(gcc + ["-print-file-name=rdimon-crt0.o"], capture_output=True, text=True,
                                  check=True).stdout.strip()
            elf = os.path.join(cwd, f"device_test-{cpu}.elf")
            built = subprocess.run(gcc + ["--specs=rdimon.specs", "-nostartfiles", "-Wl,--gc-sections", "-T",
                                          os.path.join(CORTEXM, "mps2-an385.ld"), f"-I{DEVICE}", "-o", elf,
                                          os.path.join(CORTEXM, "startup.c"),
                                          os.path.join(HERE, "device", "device_test.c"),
                                          os.path.join(DEVICE, "hmac_sha256.c"), crt0],
                                   capture_output=True, text=True)
            if not failures.check(built.returncode == 0, cpu, f"the build fails:\n{built.stderr}"):
                continue
            obj = os.path.join(cwd, f"hmac_sha256-{cpu}.o")
            subprocess.run(gcc + ["-c", f"-I{DEVICE}", "-o", obj, os.path.join(DEVICE, "hmac_sha256.c")],
                           check=True)
            out = subprocess.run(["arm-none-eabi-size", obj], capture_output=True, text=True, check=True).stdout
            sizes[cpu] = sum(int(v) for v in out.splitlines()[1].split()[:2])
            programs.append(elf)
        for elf in programs:
            run = subprocess.run([sys.executable, os.path.join(HERE, "device_test.py"), "--oracle", args.oracle,
                                  "--program", elf, "--emulator", QEMU], capture_output=True, text=True)
            failures.check(run.returncode == 0, os.path.basename(elf),
                           f"device_test.py under QEMU:\n{run.stdout}{run.stderr[-3000:]}")
        verify_mac_sketch(failures, cwd)
    print("device/src/hmac_sha256.c at -Os: " + ", ".join(f"{cpu} {n:,} bytes" for cpu, n in sizes.items()))
    failures.finish()


if __name__ == "__main__":
    main()
