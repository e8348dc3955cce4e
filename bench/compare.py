"""Runs the benchmarks and prints ratios, which stay meaningful on a shared,
noisy machine where absolute times do not.

usage: python3 bench/compare.py [BUILD_DIR] [REPETITIONS]

The compression and the whole runs are timed in one process with OpenSSL
limited to its integer-only code; OpenSSL's hardware paths are timed in a
second process, for context. Each figure is the fastest of the repetitions,
taken in random interleaving: on a shared machine other load only ever adds
time, so the minimum is the steadiest estimate of the code's own cost."""

import json
import os
import platform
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


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    binary = os.path.join(build, "bench", "sha2_bench")
    integer = fastest(binary, dict(os.environ, OPENSSL_ia32cap=INTEGER_ONLY), ".", repetitions)
    hw_env = {k: v for k, v in os.environ.items() if k != "OPENSSL_ia32cap"}
    hardware = fastest(binary, hw_env, "OpenSSL", repetitions)

    sha2 = integer["BM_SHA_2"]
    ossl_int = integer["BM_OpenSSL_SHA256_Transform"]
    ossl_hw = hardware["BM_OpenSSL_SHA256_Transform"]
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")),
               platform.processor())
    print(f"machine: {cpu}, {os.cpu_count()} cores; fastest of {repetitions} repetitions")
    print(f"| measure | ratio |")
    print(f"|---|---|")
    print(f"| SHA_2 / OpenSSL integer-only, per 64-byte block | {sha2 / ossl_int:.2f} |")
    print(f"| SHA_2 / OpenSSL with SHA-NI and SIMD (context) | {sha2 / ossl_hw:.2f} |")
    print(f"| whole scripted run / floor program | {integer['BM_tool_run'] / integer['BM_floor_run']:.3f} |")
    print(f"(SHA_2 {sha2:.0f} ns, OpenSSL integer {ossl_int:.0f} ns, hardware {ossl_hw:.0f} ns per block; "
          f"run {integer['BM_tool_run'] / 1e3:.0f} us, floor {integer['BM_floor_run'] / 1e3:.0f} us)")


if __name__ == "__main__":
    main()
