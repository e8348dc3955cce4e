"""device/src on ARM Cortex-M: tests/device/device_test.c and the device code
built with Debian's arm-none-eabi-gcc and newlib for a Cortex-M3 and a
Cortex-M0 (-Os), run through tests/device_test.py on QEMU's MPS2 AN385
board with semihosting for standard input and output. Prints the code size
of device/src/hmac_sha256.c for both. QEMU counts no cycles.

Exits 77 (skipped) when the toolchain or QEMU is missing, except under
CI=true."""

import os
import subprocess
import sys

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "device", "src")
CORTEXM = os.path.join(HERE, "cortexm")
PACKAGES = "gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm"
CPUS = ("cortex-m3", "cortex-m0")
FLAGS = ["-mthumb", "-Os", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-ffunction-sections",
         "-fdata-sections"]
# The AN385's Cortex-M3 runs Thumb code for the M0 as well. Semihosting
# carries standard input and output; a chardev= there would take stdin away.
QEMU = ("qemu-system-arm -M mps2-an385 -nographic -monitor none -serial none "
        "-semihosting-config enable=on,target=native -kernel")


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
    print("device/src/hmac_sha256.c at -Os: " + ", ".join(f"{cpu} {n:,} bytes" for cpu, n in sizes.items()))
    failures.finish()


if __name__ == "__main__":
    main()
