"""The stack-residue check of tests/stack_residue.py on the host: the device
code built with the given C compiler at -O0, -O2 and -Os (and with the
sanitizers' flags when given, as the asan preset builds), run natively.
After finish, verify and an update from a deeper frame the stack below the
caller holds no word of the states, of the MAC or of any compression's
working variables; a build without the wipes, as control, must leave some;
the wipe reaches as deep as the library and at most 32 bytes deeper (a
build without the stack wipe's stores gives the library's depth). Prints
the depths.

The programs are linked with -z now, as the tool's hardened build is: with
lazy binding, the first call through a PLT entry (memcpy, memset) runs the
dynamic linker's resolver, which saves the vector registers on the stack,
and those may hold state words a memcpy just moved. That copy is the
program's linking, not the library's; the library cannot wipe it."""

import os
import shlex
import subprocess

import harness
import stack_residue as stack_residue_check

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "device", "src")
HOST = os.path.join(HERE, "device", "host")
LEVELS = ("-O0", "-O2", "-Os")


def main():
    args = harness.arguments(lambda p: (p.add_argument("--cc", required=True),
                                        p.add_argument("--cflags", default="", help="extra flags, split like a shell")))
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()
    sources = [os.path.join(DEVICE, "hmac_sha256.c")]
    depths = []
    with harness.scratch_dir() as cwd:
        mac, words = stack_residue_check.make_case(oracle, cwd, 1691)
        controls = {kind: stack_residue_check.control_sources(os.path.join(cwd, kind), kind)
                    for kind in ("control", "depth")}
        for level in LEVELS:
            reached = {}
            for kind in ("", "control", "depth"):
                case = f"host stack residue, {os.path.basename(args.cc)} {level}{', ' + kind if kind else ''}"
                exe = os.path.join(cwd, "residue")
                library = controls[kind] if kind else sources
                built = subprocess.run([args.cc, level, "-std=c99", "-Wall", "-Wextra", "-Werror", "-Wl,-z,now"] +
                                       shlex.split(args.cflags) + [f"-I{cwd}", f"-I{HOST}", f"-I{DEVICE}", "-o", exe,
                                       stack_residue_check.PROGRAM] + library, capture_output=True, text=True)
                if not failures.check(built.returncode == 0, case, f"the build fails:\n{built.stderr}"):
                    continue
                run = subprocess.run([exe], capture_output=True, text=True, timeout=60)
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
    print(f"stack below the caller of finish and verify, {os.path.basename(args.cc)} {args.cflags}: "
          + "; ".join(depths))
    failures.finish()


if __name__ == "__main__":
    main()
