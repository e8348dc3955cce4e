"""No branch and no memory address in device/src depends on a secret:
tests/device/constant_time.c, built with gcc and clang at -O2 and -Os, runs
under valgrind's memcheck with the states, the message and the received MAC
marked undefined, and must draw no report. The same program's control, a
compare that stops at the first difference, must draw one: otherwise the
check could not see what it looks for."""

import os
import subprocess
import sys

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "device", "src")
SOURCES = [os.path.join(HERE, "device", "constant_time.c"), os.path.join(DEVICE, "hmac_sha256.c")]
# valgrind 3.19 reads clang 14's DWARF 5 badly; -gdwarf-4 keeps the reports
# pointing at source lines.
FLAGS = ["-g", "-gdwarf-4", "-std=c99", "-Wall", "-Wextra", "-Werror", f"-I{DEVICE}"]
REPORT = "depends on uninitialised value"


def main():
    args = harness.arguments(lambda p: (p.add_argument("--cc", action="append", required=True),
                                        p.add_argument("--valgrind", required=True)))
    failures = harness.Failures()
    with harness.scratch_dir() as cwd:
        for cc in dict.fromkeys(args.cc):
            for level in ("-O2", "-Os"):
                case = f"{os.path.basename(cc)} {level}"
                exe = os.path.join(cwd, f"constant_time-{os.path.basename(cc)}{level}")
                built = subprocess.run([cc, level] + FLAGS + ["-o", exe] + SOURCES, capture_output=True, text=True)
                if not failures.check(built.returncode == 0, case, f"the build fails:\n{built.stderr}"):
                    continue
                memcheck = [args.valgrind, "-q", "--error-exitcode=99", exe]
                run = subprocess.run(memcheck, capture_output=True, text=True, timeout=600)
                failures.check(run.returncode == 0 and REPORT not in run.stderr, case,
                               f"memcheck sees a secret-dependent branch or address:\n{run.stderr[-4000:]}")
                control = subprocess.run(memcheck + ["control"], capture_output=True, text=True, timeout=600)
                failures.check(control.returncode == 99 and REPORT in control.stderr, f"{case}, control",
                               "memcheck did not report the compare that stops early: the check cannot see")
    failures.finish()


if __name__ == "__main__":
    main()
