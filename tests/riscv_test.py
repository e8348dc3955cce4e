"""device/src on RV32, the core of the ESP32-C3/C6, GD32VF103 and CH32V
parts: tests/device/device_test.c and the device code built with Debian's
riscv64-unknown-elf-gcc and picolibc for RV32IMAC (-march=rv32imac
-mabi=ilp32, -Os), run through tests/device_test.py on QEMU's virt machine
(qemu-system-riscv32) with semihosting for standard input and output.
Prints the code size of device/src/hmac_sha256.c. QEMU counts no cycles.

The VerifyMac example, unchanged, built as a RISC-V Arduino core (the
ESP32-C3's) builds it, the sketch as C++ and the library as C, with the
stand-in core of tests/arduino-core, must print RFC 4231 case 2's MAC and
"verify 1 0".

Exits 77 (skipped) when the toolchain or QEMU is missing, except under
CI=true."""

import os
import re
import subprocess
import sys

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "device", "src")
CORE = os.path.join(HERE, "arduino-core")
EXAMPLE = os.path.join(HERE, "..", "device", "examples", "VerifyMac")
STDIO = os.path.join(HERE, "riscv", "semihost_stdio.c")
GCC = ["riscv64-unknown-elf-gcc", "-march=rv32imac", "-mabi=ilp32", "-Os", "-std=c99", "-pedantic", "-Wall",
       "-Wextra", "-Werror", "-ffunction-sections", "-fdata-sections", "--specs=picolibc.specs", f"-I{DEVICE}"]
# The virt machine's RAM starts at 0x80000000, where QEMU loads the
# program without firmware (-bios none); picolibc's linker script takes
# its layout from these symbols, and its semihosting start-up code ends
# the run with main's status.
LINK = ["--oslib=semihost", "--crt0=semihost", "-Wl,--defsym=__flash=0x80000000",
        "-Wl,--defsym=__flash_size=0x200000", "-Wl,--defsym=__ram=0x80200000", "-Wl,--defsym=__ram_size=0x200000",
        "-Wl,--defsym=__stack_size=0x10000"]
QEMU = ("qemu-system-riscv32 -M virt -nographic -monitor none -serial none -bios none "
        "-semihosting-config enable=on,target=native -kernel")


def verify_mac_sketch(failures, cwd):
    """VerifyMac as a RISC-V Arduino core builds it, run on QEMU. The
    stand-in core needs no C++ library, so the C driver links it."""
    case = "VerifyMac on rv32imac"
    gxx = ["riscv64-unknown-elf-g++", "-march=rv32imac", "-mabi=ilp32", "-Os", "--specs=picolibcpp.specs",
           "-std=gnu++17", "-fno-exceptions", "-fno-rtti", "-Wall", "-Wextra", "-Werror", f"-I{CORE}", f"-I{DEVICE}"]
    objects = []
    for compiler, source in ((GCC, os.path.join(DEVICE, "hmac_sha256.c")), (GCC, STDIO),
                             (gxx + ["-include", "Arduino.h", "-x", "c++"], os.path.join(EXAMPLE, "VerifyMac.ino")),
                             (gxx, os.path.join(CORE, "main.cpp"))):
        obj = os.path.join(cwd, os.path.basename(source) + ".o")
        built = subprocess.run(compiler + ["-c", "-o", obj, source], capture_output=True, text=True)
        if not failures.check(built.returncode == 0, case, f"{os.path.basename(source)} does not build:\n"
                              f"{built.stderr}"):
            return
        objects.append(obj)
    elf = os.path.join(cwd, "VerifyMac.elf")
    linked = subprocess.run(GCC + LINK + ["-o", elf] + objects, capture_output=True, text=True)
    if not failures.check(linked.returncode == 0, case, f"the link fails:\n{linked.stderr}"):
        return
    run = subprocess.run(QEMU.split() + [elf], capture_output=True, text=True, timeout=120)
    failures.equal(re.findall(r"^mac ([0-9a-f]+)$", run.stdout, re.M), [harness.RFC4231[1][2]], case, "MAC printed")
    failures.equal(re.findall(r"^verify (\d \d)$", run.stdout, re.M), ["1 0"], case, "verify printed")


def main():
    args = harness.arguments()
    harness.require_legs(("riscv",))
    failures = harness.Failures()
    with harness.scratch_dir() as cwd:
        elf = os.path.join(cwd, "device_test-rv32imac.elf")
        built = subprocess.run(GCC + LINK + ["-o", elf, os.path.join(HERE, "device", "device_test.c"),
                                             os.path.join(DEVICE, "hmac_sha256.c"),
                                             STDIO],
                               capture_output=True, text=True)
        if failures.check(built.returncode == 0, "rv32imac", f"the build fails:\n{built.stderr}"):
            run = subprocess.run([sys.executable, os.path.join(HERE, "device_test.py"), "--oracle", args.oracle,
                                  "--program", elf, "--emulator", QEMU], capture_output=True, text=True)
            failures.check(run.returncode == 0, "rv32imac",
                           f"device_test.py under QEMU:\n{run.stdout}{run.stderr[-3000:]}")
        verify_mac_sketch(failures, cwd)
        obj = os.path.join(cwd, "hmac_sha256.o")
        subprocess.run(GCC + ["-c", "-o", obj, os.path.join(DEVICE, "hmac_sha256.c")], check=True)
        out = subprocess.run(["riscv64-unknown-elf-size", obj], capture_output=True, text=True, check=True).stdout
        size = sum(int(v) for v in out.splitlines()[1].split()[:2])
    print(f"device/src/hmac_sha256.c at -Os: rv32imac {size:,} bytes")
    failures.finish()


if __name__ == "__main__":
    main()
