"""Runs a black-box test against a build of the tool for another platform:
a Windows .exe under Wine, or an s390x (big-endian) binary under qemu-s390x.

  foreign.py wine-setup PREFIX      makes a fresh Wine prefix and keeps its
                                    server running for the test run
  foreign.py wine-cleanup PREFIX    stops the server, removes the prefix
  foreign.py run windows|s390x PREFIX DRIVER ARGS...
                                    runs DRIVER (dialogue_test.py, ...) with
                                    the emulator filled in

A missing emulator or build makes the test skipped (status 77), and failed
under CI=true."""

import os
import shutil
import subprocess
import sys

import harness

HERE = os.path.dirname(os.path.abspath(__file__))


def quiet(cmd, env):
    subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=600)


def wine_env(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")


def require(platform, tool):
    """Ends the test as skipped, or failed under CI=true, when the emulator
    or the build is missing."""
    harness.require_legs((platform,))
    if not os.path.exists(tool):
        harness.skip_or_fail(f"the {platform} tests need {tool}; build it with 'cmake --workflow --preset {platform}'")


def main():
    action = sys.argv[1]
    if action == "wine-setup":
        prefix = sys.argv[2]
        if not shutil.which("wine"):
            return
        shutil.rmtree(prefix, ignore_errors=True)
        env = wine_env(prefix)
        os.makedirs(prefix)
        # A server and helper processes started here, with their output
        # going nowhere, are shared by every run of the tests; started by a
        # test they would hold its pipes open until they exit, and a server
        # started anew for each test costs seconds. The persistent server
        # comes first: one asked for after wineboot's would find that one
        # still running, and end.
        #
        # The server that made the prefix is ended, with its processes, and
        # a new one serves the tests: the first is left with two service
        # managers and no RpcSs, so that once wineboot's desktop process has
        # ended (in under a minute) a console session cannot start another,
        # and its console's handling of the first key typed waits for one
        # (seconds, or for good).
        def persistent_server():
            subprocess.Popen(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True).wait(timeout=60)
        persistent_server()
        quiet(["wineboot", "-i"], env)
        quiet(["wineserver", "-k"], env)
        quiet(["wineserver", "-w"], env)
        persistent_server()
        quiet(["wine", "cmd", "/c", "exit"], env)
        if subprocess.run(["pgrep", "-f", "wineserver"], stdout=subprocess.DEVNULL).returncode != 0:
            sys.exit("the Wine server did not stay running")
    elif action == "wine-cleanup":
        prefix = sys.argv[2]
        if shutil.which("wineserver"):
            quiet(["wineserver", "-k"], wine_env(prefix))
        shutil.rmtree(prefix, ignore_errors=True)
    elif action == "run":
        platform, prefix, driver, rest = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
        tool = rest[rest.index("--tool") + 1]
        require(platform, tool)
        if platform == "windows":
            emulator = f"env WINEPREFIX={prefix} WINEDEBUG=-all wine"
            extra = ["--windows"]
        else:
            emulator, extra = "qemu-s390x", []
        sys.exit(subprocess.run([sys.executable, os.path.join(HERE, driver), f"--emulator={emulator}"] +
                                extra + rest).returncode)
    else:
        sys.exit(f"unknown action {action}")


if __name__ == "__main__":
    main()
