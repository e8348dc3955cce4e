"""device/ as the CMake project a firmware or host build uses:

- built alone with a C compiler and no C++ one (CXX names none), installed
  into a scratch prefix: the library, the header, the package
  configuration with its version and the pkg-config file are there;
- a project outside the tree finds it with find_package at its version
  and at an earlier minor one, and fails to at a later or an earlier major
  version; what it finds links as hmac_prehash::device;
- pkg-config --cflags --libs builds a host program against it;
- a firmware project adds device/ with add_subdirectory and cross-compiles
  it for a Cortex-M3 with its own toolchain file: it links with no
  stack-protector, fortify or GOT symbol and with the ARMv7-M assembly,
  and runs on QEMU's MPS2 AN385; so it does with a toolchain file that
  gives the CPU flags for C alone, as vendor files do. The same project
  built with host flags, as control, must show their symbols.

Each program prints RFC 4231 case 2's MAC and "verify 1 0". Exits 77
(skipped) when a tool is missing, except under CI=true."""

import glob
import os
import re
import subprocess

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.abspath(os.path.join(HERE, "..", "device"))
KEYDATA = os.path.join(DEVICE, "examples", "VerifyMac")
FIXTURES = os.path.join(HERE, "cmake")
EXPECTED = f"mac {harness.RFC4231[1][2]}\nverify 1 0\n"
QEMU = ["qemu-system-arm", "-M", "mps2-an385", "-nographic", "-monitor", "none", "-serial", "none",
        "-semihosting-config", "enable=on,target=native", "-kernel"]
# What host hardening would make a firmware build need: the stack
# protector's guard and handler, glibc's fortified calls, a GOT.
HOST_SYMBOLS = re.compile(r"\b(__stack_chk_\w+|__\w+_chk|_GLOBAL_OFFSET_TABLE_)\b")
# The firmware builds: case, toolchain file.
FIRMWARE = [
    ("add_subdirectory, cortex-m3", os.path.join(harness.TOOLCHAINS, "cortex-m3.cmake")),
    ("add_subdirectory, cortex-m3, C flags only in the toolchain file", os.path.join(FIXTURES, "firmware", "c-flags-only.cmake")),
]
# The assembly's routine, defined in the firmware when the .S file was
# assembled for the CPU the C was compiled for.
ASSEMBLY = re.compile(r"^[0-9a-f]+ T hmac_sha256_compress_armv7m$", re.M)


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kwargs)


def built(failures, case, steps):
    """Runs each command of steps in turn; false at the first that fails."""
    for cmd, kwargs in steps:
        proc = run(cmd, **kwargs)
        if not failures.check(proc.returncode == 0, case, f"{' '.join(cmd)} fails:\n{proc.stdout[-2000:]}"
                              f"{proc.stderr[-3000:]}"):
            return False
    return True


def version():
    with open(os.path.join(DEVICE, "library.properties")) as f:
        return re.search(r"^version=(\S+)$", f.read(), re.M).group(1)


def install(failures, cc, cwd):
    """Builds and installs device/ alone; returns the prefix or None."""
    build, prefix = os.path.join(cwd, "build"), os.path.join(cwd, "prefix")
    env = dict(os.environ, CC=cc, CXX="/nonexistent/c++")
    if not built(failures, "install", [
            (["cmake", "-S", DEVICE, "-B", build, "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_INSTALL_PREFIX={prefix}"],
             {"env": env}),
            (["cmake", "--build", build], {}),
            (["cmake", "--install", build], {})]):
        return None
    for pattern in ("lib*/libhmac-prehash-device.a", "include/hmac-prehash/hmac_sha256.h",
                    "include/hmac-prehash/hmac_sha256_keydata.h",
                    "lib*/cmake/hmac-prehash-device/hmac-prehash-device-config.cmake",
                    "lib*/cmake/hmac-prehash-device/hmac-prehash-device-config-version.cmake",
                    "lib*/pkgconfig/hmac-prehash-device.pc"):
        failures.check(glob.glob(os.path.join(prefix, pattern)), "install", f"no {pattern} in the prefix")
    return prefix


def find_package_cases():
    """(version asked for, whether the installed one is to be found, what
    it is): the package promises the same major version and no other."""
    major, minor = (int(v) for v in version().split(".")[:2])
    cases = [(version(), True, "the installed version"), (f"{major + 1}", False, "a later major version")]
    if minor > 0:
        cases.append((f"{major}.0", True, "an earlier minor version"))
    if major > 0:
        cases.append((f"{major - 1}.5", False, "an earlier major version"))
    return cases


def find_package_consumer(failures, cc, cwd, prefix):
    source = os.path.join(FIXTURES, "installed")
    for wanted, finds, what in find_package_cases():
        case = f"find_package at version {wanted}, {what}"
        build = os.path.join(cwd, f"installed-{wanted}")
        configure = run(["cmake", "-S", source, "-B", build, f"-DCMAKE_C_COMPILER={cc}",
                         f"-DCMAKE_PREFIX_PATH={prefix}", f"-DWANTED_VERSION={wanted}", f"-DKEYDATA_DIR={KEYDATA}"])
        if not finds:
            failures.check(configure.returncode != 0 and "hmac-prehash-device" in configure.stderr, case,
                           f"version {version()} is found")
            continue
        if not failures.check(configure.returncode == 0, case, f"configure fails:\n{configure.stderr[-3000:]}"):
            continue
        if built(failures, case, [(["cmake", "--build", build], {})]):
            out = run([os.path.join(build, "consumer")])
            failures.equal(out.stdout, EXPECTED, case, "the program's output")


def pkg_config_consumer(failures, cc, cwd, prefix):
    case = "pkg-config"
    env = dict(os.environ, PKG_CONFIG_PATH=os.pathsep.join(glob.glob(os.path.join(prefix, "lib*", "pkgconfig"))))
    flags = run(["pkg-config", "--cflags", "--libs", "hmac-prehash-device"], env=env)
    if not failures.check(flags.returncode == 0, case, f"pkg-config fails:\n{flags.stderr}"):
        return
    failures.equal(run(["pkg-config", "--modversion", "hmac-prehash-device"], env=env).stdout.strip(), version(),
                   case, "--modversion")
    exe = os.path.join(cwd, "pkg-config-consumer")
    source = os.path.join(FIXTURES, "consumer.c")
    if built(failures, case, [([cc, "-std=c99", "-Wall", "-Werror", f"-I{KEYDATA}", "-o", exe, source]
                               + flags.stdout.split(), {})]):
        failures.equal(run([exe]).stdout, EXPECTED, case, "the program's output")


def firmware(cwd, name, extra_flags, toolchain=os.path.join(harness.TOOLCHAINS, "cortex-m3.cmake")):
    """The firmware project, configured; returns its build folder and the
    configure step's result."""
    build = os.path.join(cwd, name)
    configure = ["cmake", "-S", os.path.join(FIXTURES, "firmware"), "-B", build,
                 f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=MinSizeRel",
                 f"-DDEVICE_DIR={DEVICE}", f"-DKEYDATA_DIR={KEYDATA}"]
    if extra_flags:
        # On top of the toolchain file's flags, which a -DCMAKE_C_FLAGS replaces.
        configure.append(f"-DCMAKE_C_FLAGS=-mcpu=cortex-m3 -mthumb {extra_flags}")
    return build, run(configure)


def undefined_in_library(build):
    archive = glob.glob(os.path.join(build, "hmac-prehash-device", "libhmac-prehash-device.a"))
    if not archive:
        return None
    return run(["arm-none-eabi-nm", "-u", archive[0]]).stdout


def cross_build(failures, cwd):
    for i, (case, toolchain) in enumerate(FIRMWARE):
        build, configure = firmware(cwd, f"firmware-{i}", "", toolchain)
        if not failures.check(configure.returncode == 0, case, f"configure fails:\n{configure.stderr[-3000:]}"):
            continue
        if not built(failures, case, [(["cmake", "--build", build], {})]):
            continue
        elf = os.path.join(build, "firmware.elf")
        symbols = run(["arm-none-eabi-nm", elf]).stdout
        failures.equal(sorted(set(HOST_SYMBOLS.findall(symbols + (undefined_in_library(build) or "")))), [], case,
                       "symbols of host hardening")
        failures.check(ASSEMBLY.search(symbols), case, "the firmware has no hmac_sha256_compress_armv7m")
        out = run(QEMU + [elf])
        failures.equal(out.stdout, EXPECTED, case, "the program's output under QEMU")

    # The control: the same library built with host hardening flags must
    # show their symbols to the same search.
    case = "control: host flags"
    build, configure = firmware(cwd, "firmware-host-flags",
                                "-fstack-protector-strong -fPIC -D_FORTIFY_SOURCE=2 -O2")
    if failures.check(configure.returncode == 0, case, f"configure fails:\n{configure.stderr[-3000:]}"):
        run(["cmake", "--build", build, "--target", "hmac-sha256-device"])
        failures.check(HOST_SYMBOLS.search(undefined_in_library(build) or ""), case,
                       "the search finds no stack-protector or GOT symbol in a library built with them")


def main():
    args = harness.arguments(lambda p: p.add_argument("--cc", required=True))
    harness.require_legs(("arm",))
    failures = harness.Failures()
    with harness.scratch_dir() as cwd:
        prefix = install(failures, args.cc, cwd)
        if prefix:
            find_package_consumer(failures, args.cc, cwd, prefix)
            pkg_config_consumer(failures, args.cc, cwd, prefix)
        cross_build(failures, cwd)
    failures.finish()


if __name__ == "__main__":
    main()
