"""No branch and no memory address in device/src depends on a secret:
tests/device/constant_time.c, built by tests/cross (BOARD=host) with each
compiler given at -O2 and -Os, runs under valgrind's memcheck with the
states, the message and the received MAC marked undefined, and must draw
no report. The same program's control, a compare that stops at the first
difference, must draw one: otherwise the check could not see what it looks
for."""

import os
import subprocess

import harness
import stack_residue

REPORT = "depends on uninitialised value"


def main():
    args = harness.arguments(lambda p: (p.add_argument("--cc", action="append", required=True),
                                        p.add_argument("--valgrind", required=True)))
    failures = harness.Failures()
    with harness.scratch_dir() as cwd:
        for cc in dict.fromkeys(args.cc):
            for level in ("-O2", "-Os"):
                case = f"{os.path.basename(cc)} {level}"
                build = stack_residue.build_programs(failures, case, cwd, "host", "host", level, ["constant-time"],
                                                     [f"-DCMAKE_C_COMPILER={cc}"])
                if build is None:
                    continue
                memcheck = [args.valgrind, "-q", "--error-exitcode=99", os.path.join(build, "constant-time.elf")]
                run = subprocess.run(memcheck, capture_output=True, text=True, timeout=600)
                failures.check(run.returncode == 0 and REPORT not in run.stderr, case,
                               f"memcheck sees a secret-dependent branch or address:\n{run.stderr[-4000:]}")
                control = subprocess.run(memcheck + ["control"], capture_output=True, text=True, timeout=600)
                failures.check(control.returncode == 99 and REPORT in control.stderr, f"{case}, control",
                               "memcheck did not report the compare that stops early: the check cannot see")
    failures.finish()


if __name__ == "__main__":
    main()
