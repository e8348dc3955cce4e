"""A key line of any size costs what a short one costs: lines of hundreds of
MiB, made on the fly and fed through a pipe, must leave the tool's peak
memory where a short session leaves it, and get the right messages."""

import os
import subprocess
import threading

import harness

MIB = 1 << 20
LONG = 300 * MIB
CHUNK = b"x" * MIB
# Room for allocator and stream buffer noise; a line held whole would need
# hundreds of MiB more.
SLACK_KIB = 8 * 1024


def feed(pipe, head, size, tail):
    try:
        pipe.write(head)
        left = size
        while left:
            n = min(left, len(CHUNK))
            pipe.write(CHUNK[:n])
            left -= n
        pipe.write(tail)
    except BrokenPipeError:
        pass
    finally:
        try:
            pipe.close()
        except BrokenPipeError:
            pass


def run_streamed(args, head, size, tail, cwd):
    """Runs the tool with head, size bytes of 'x' and tail as standard input;
    returns (stdout, status, peak resident KiB)."""
    proc = subprocess.Popen(harness.tool_command(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=cwd)
    writer = threading.Thread(target=feed, args=(proc.stdin, head, size, tail))
    writer.start()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    writer.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return out, proc.returncode, usage.ru_maxrss


def main():
    args = harness.arguments()
    failures = harness.Failures()
    ending = [harness.PAUSE] + harness.MENU

    def expected(prompt, message):
        lines = harness.BANNER + harness.MENU + [prompt, message] + ending
        return "".join(line + "\n" for line in lines).encode()

    with harness.scratch_dir() as cwd:
        _, _, baseline = run_streamed(args, b"a\n", 40, b"\nq\n", cwd)
        cases = [
            ("text line of 300 MiB", b"a\n", LONG, b"\nq\n", expected(harness.ASCII_PROMPT, harness.TOO_LONG)),
            ("text line of 300 MiB ending the input", b"a\n", LONG, b"",
             expected(harness.ASCII_PROMPT, harness.TOO_LONG)),
            ("hex line of 300 MiB and one digit", b"h\n", LONG + 1, b"\nq\n",
             expected(harness.HEX_PROMPT, harness.ODD)),
            ("hex line of 256 MiB", b"h\n", 256 * MIB, b"\nq\n", expected(harness.HEX_PROMPT, harness.TOO_LONG)),
        ]
        for case, head, size, tail, output in cases:
            out, status, peak = run_streamed(args, head, size, tail, cwd)
            failures.equal(out, output, case, "standard output")
            failures.equal(status, 0, case, "exit status")
            failures.check(peak <= baseline + SLACK_KIB, case,
                           f"peak resident memory {peak} KiB, a short session takes {baseline} KiB")
            failures.equal(harness.listing(cwd), [], case, "files in the folder")
    failures.finish()


if __name__ == "__main__":
    main()
