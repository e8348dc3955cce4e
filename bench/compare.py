"""Runs the benchmarks and prints ratios, which stay meaningful on a shared,
noisy machine where absolute times do not.

usage: python3 bench/compare.py [BUILD_DIR] [REPETITIONS]

The compression is timed next to OpenSSL limited to its integer-only code,
in one process per code placement (the sha2_bench_at_N builds, whose SHA_2
starts N bytes past a 64-byte line). Within a process each figure is the
fastest of the repetitions, taken in random interleaving: on a shared
machine other load only ever adds time, so the minimum is the steadiest
estimate of the code's own cost. Across placements the median is the
figure to quote, with its range and the best. OpenSSL's hardware path and
the whole runs are timed in each placement's process too, for context, and
given as the range over them.

The figures, with the date, the machine and the compiler, go to
BUILD_DIR/figures/<BUILD_DIR's name>.json, from which scripts/figures
writes the README's table."""

import glob
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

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


def compiler_version(build):
    """The version of the C++ compiler the build folder was configured with."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        compiler = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", f.read(), re.M).group(1)
    out = subprocess.run([compiler, "--version"], capture_output=True, text=True, check=True).stdout
    return re.search(r"\d+\.\d+\.\d+", out).group(0)


def machine():
    with open("/proc/cpuinfo") as f:
        info = f.read()
    model = re.search(r"^model name\s*:\s*(.*)$", info, re.M)
    name = model.group(1).strip() if model else platform.processor()
    virtual = " under virtualisation" if re.search(r"^flags\s*:.*\bhypervisor\b", info, re.M) else ""
    return f"{name}{virtual}, {os.cpu_count()} cores"


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    integer_env = dict(os.environ, OPENSSL_ia32cap=INTEGER_ONLY)
    hw_env = {k: v for k, v in os.environ.items() if k != "OPENSSL_ia32cap"}

    ratios, hardware, runs = {}, {}, {}
    for binary in placements(build):
        offset = int(re.search(r"_at_(\d+)$", binary).group(1))
        t = fastest(binary, integer_env, "BM_SHA_2|BM_OpenSSL|run", repetitions)
        hw = fastest(binary, hw_env, "OpenSSL", repetitions)
        ratios[offset] = t["BM_SHA_2"] / t["BM_OpenSSL_SHA256_Transform"]
        hardware[offset] = t["BM_SHA_2"] / hw["BM_OpenSSL_SHA256_Transform"]
        runs[offset] = t["BM_tool_run"] / t["BM_floor_run"]
        print(f"entry offset {offset}: SHA_2 {t['BM_SHA_2']:.0f} ns, OpenSSL integer "
              f"{t['BM_OpenSSL_SHA256_Transform']:.0f} ns, hardware {hw['BM_OpenSSL_SHA256_Transform']:.0f} ns "
              f"per block; run {t['BM_tool_run'] / 1e3:.0f} us, floor {t['BM_floor_run'] / 1e3:.0f} us")

    values = sorted(ratios.values())
    figures = {"date": time.strftime("%Y-%m-%d", time.gmtime()), "machine": machine(),
               "compiler": compiler_version(build), "repetitions": repetitions, "placements": len(values),
               "integer": statistics.median(values), "integer_low": values[0], "integer_high": values[-1],
               "hardware_low": min(hardware.values()), "hardware_high": max(hardware.values()),
               "run_low": min(runs.values()), "run_high": max(runs.values())}
    print(f"machine: {figures['machine']}; fastest of {repetitions} repetitions per placement")
    print("| measure | ratio |")
    print("|---|---|")
    print(f"| SHA_2 / OpenSSL integer-only, per 64-byte block, median of {len(values)} placements (range) "
          f"| {figures['integer']:.3f} ({values[0]:.3f}-{values[-1]:.3f}) |")
    print(f"| SHA_2 / OpenSSL with SHA-NI and SIMD (context) | {figures['hardware_low']:.2f}-"
          f"{figures['hardware_high']:.2f} |")
    print(f"| whole scripted run / floor program | {figures['run_low']:.3f}-{figures['run_high']:.3f} |")
    folder = os.path.join(build, "figures")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, os.path.basename(os.path.abspath(build)) + ".json")
    with open(path, "w") as f:
        json.dump(figures, f, indent=1, sort_keys=True)
        f.write("\n")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
