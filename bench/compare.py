"""Runs the benchmarks and prints ratios, which stay meaningful on a shared,
noisy machine where absolute times do not.

usage: python3 bench/compare.py [BUILD_DIR] [REPETITIONS]

The compression is timed next to OpenSSL limited to its integer-only code,
in one process per code placement (the sha2_bench_at_N builds, whose SHA_2
starts N bytes past a 64-byte line). Within a process each figure is the
fastest of the repetitions, taken in random interleaving: on a shared
machine other load only ever adds time, so the minimum is the steadiest
estimate of the code's own cost. Across placements the median is the
figure to quote, with its range and the best. OpenSSL's hardware paths and
the whole runs are timed once, for context."""

import glob
import json
import os
import platform
import re
import statistics
import subprocess
import sys

INTEGER_ONLY = "~0x20000000000:~0x20000128"


def fastest(binary, env, filt, repetitions):
    out = subprocess.run([binary, f"--benchmark_filter={filt}", f"--benchmark_repetitions={repetitions}",
                          "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2",
                          "--benchmark_format=json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            name = b["run_name"].split("/")[0]
            t = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            result[name] = min(result.get(name, t), t)
    return result


def placements(build):
    found = glob.glob(os.path.join(build, "bench", "sha2_bench_at_*"))
    if not found:
        sys.exit(f"no sha2_bench_at_* programs in {build}/bench: build with cmake --workflow --preset bench")
    return sorted(found, key=lambda p: int(re.search(r"_at_(\d+)$", p).group(1)))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    integer_env = dict(os.environ, OPENSSL_ia32cap=INTEGER_ONLY)
    hw_env = {k: v for k, v in os.environ.items() if k != "OPENSSL_ia32cap"}

    ratios = {}
    for binary in placements(build):
        offset = int(re.search(r"_at_(\d+)$", binary).group(1))
        t = fastest(binary, integer_env, "BM_SHA_2|BM_OpenSSL", repetitions)
        ratios[offset] = (t["BM_SHA_2"] / t["BM_OpenSSL_SHA256_Transform"], t)
    plain = os.path.join(build, "bench", "sha2_bench")
    runs = fastest(plain, integer_env, "BM_SHA_2|BM_OpenSSL|run", repetitions)
    hardware = fastest(plain, hw_env, "OpenSSL", repetitions)

    values = sorted(r for r, _ in ratios.values())
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")),
               platform.processor())
    print(f"machine: {cpu}, {os.cpu_count()} cores; fastest of {repetitions} repetitions per placement")
    print("SHA_2 / OpenSSL integer-only at entry offsets "
          + ", ".join(f"{o}: {r:.3f}" for o, (r, _) in sorted(ratios.items())))
    print("| measure | ratio |")
    print("|---|---|")
    print(f"| SHA_2 / OpenSSL integer-only, per 64-byte block, median of {len(values)} placements "
          f"(range; best) | {statistics.median(values):.3f} ({values[0]:.3f}-{values[-1]:.3f}; "
          f"best {values[0]:.3f}) |")
    print(f"| SHA_2 / OpenSSL with SHA-NI and SIMD (context) | "
          f"{runs['BM_SHA_2'] / hardware['BM_OpenSSL_SHA256_Transform']:.2f} |")
    print(f"| whole scripted run / floor program | {runs['BM_tool_run'] / runs['BM_floor_run']:.3f} |")
    print(f"(SHA_2 {runs['BM_SHA_2']:.0f} ns, OpenSSL integer {runs['BM_OpenSSL_SHA256_Transform']:.0f} ns, "
          f"hardware {hardware['BM_OpenSSL_SHA256_Transform']:.0f} ns per block; "
          f"run {runs['BM_tool_run'] / 1e3:.0f} us, floor {runs['BM_floor_run'] / 1e3:.0f} us)")


if __name__ == "__main__":
    main()
