"""The stack-residue check of tests/stack_residue.py on the host: the device
code built with the given C compiler at -O0, -O2 and -Os by tests/cross
(BOARD=host), run natively. After finish, verify and an update from a
deeper frame the stack below the caller holds no word of the states, of the
MAC or of any compression's working variables; a build without the wipes,
as control, must leave some; the wipe reaches as deep as the library and at
most 32 bytes deeper (a build without the stack wipe's stores gives the
library's depth). Prints the depths. The programs are linked with -z now,
as the tool's hardened build is (tests/cross/CMakeLists.txt says why)."""

import os
import subprocess

import harness
import stack_residue as stack_residue_check

LEVELS = ("-O0", "-O2", "-Os")


def main():
    args = harness.arguments(lambda p: p.add_argument("--cc", required=True))
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()
    compiler = os.path.basename(args.cc)
    depths = []
    with harness.scratch_dir() as cwd:
        mac, words = stack_residue_check.make_case(oracle, cwd, 1691)
        for level in LEVELS:
            build = stack_residue_check.build_programs(
                failures, f"host stack residue, {compiler} {level}", cwd, "host", "host", level,
                ["residue", "residue-control", "residue-depth"], [f"-DCMAKE_C_COMPILER={args.cc}"])
            if build is None:
                continue
            reached = {}
            for kind in ("", "control", "depth"):
                case = f"host stack residue, {compiler} {level}{', ' + kind if kind else ''}"
                run = subprocess.run([os.path.join(build, f"residue{'-' + kind if kind else ''}.elf")],
                                     capture_output=True, text=True, timeout=60)
                failures.equal(run.returncode, 0, case, f"exit status ({run.stderr[-2000:]})")
                result = stack_residue_check.parse(run.stdout)
                if kind == "depth":
                    reached[kind] = stack_residue_check.depth(result.get("after-verify", b""))
                else:
                    reached[kind] = stack_residue_check.check(failures, case, result, mac, words, kind == "control",
                                                              False)
            library, wipe = reached.get("depth", 0), reached.get("", 0)
            stack_residue_check.wipe_covers(failures, f"host stack residue, {level}", library, wipe, 16)
            depths.append(f"{level} library {library}, wipe {wipe}")
    print(f"stack below the caller of finish and verify, {compiler}: " + "; ".join(depths))
    failures.finish()


if __name__ == "__main__":
    main()
