"""The figures written in the pages under doc/, device/library.properties
and the assembly's header comments against what the tests measured
(scripts/figures --check over FOLDER, which the tests that measure
figures have just filled). Its control: the same check over a copy of those
files in which the first figure of every place is changed, and a figure
is typed outside every place, must name each of them, at its line. The
benchmarks' places are left out of the control, as the check leaves them
out.

usage: figures_test.py FOLDER"""

import os
import shutil
import subprocess
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "scripts", "figures")


def load_script():
    module = types.ModuleType("figures_script")
    module.__file__ = SCRIPT
    with open(SCRIPT) as f:
        exec(compile(f.read(), SCRIPT, "exec"), module.__dict__)
    return module


def planted(script, root):
    """Changes the first figure of every deterministic place under root;
    returns what the check must then say of each: "path:line: expression"."""
    expected = []
    for path, template in script.PLACES:
        regex, fields = script.parse(template)
        if set().union(*(script.sources_of(e) for e, _, _ in fields)) & script.NOISY:
            continue
        with open(os.path.join(root, path)) as f:
            text = f.read()
        match = regex.search(text)
        if match is None:
            continue
        # A digit more, or a letter before a text: still a figure's shape.
        figure = match.group(1)
        changed = figure + "9" if figure[-1].isdigit() else "x" + figure
        text = text[:match.start(1)] + changed + text[match.end(1):]
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
        expected.append(f"{path}:{script.line_of(text, match.start(1))}: {fields[0][0]}: written {changed},")
    # And a figure typed by hand outside every place.
    path = script.PLACES[0][0]
    with open(os.path.join(root, path), "a") as f:
        f.write("\nA hand-typed 12,345 cycles.\n")
    with open(os.path.join(root, path)) as f:
        expected.append(f"{path}:{f.read().count(chr(10))}: 12,345: a figure in no place")
    return expected


def main():
    folder = sys.argv[1]
    check = subprocess.run([sys.executable, SCRIPT, "--check", folder], capture_output=True, text=True)
    sys.stdout.write(check.stdout + check.stderr)
    if check.returncode != 0:
        sys.exit(check.returncode)

    script = load_script()
    with tempfile.TemporaryDirectory() as root:
        for path in sorted({path for path, _ in script.PLACES}):
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            shutil.copy(os.path.join(script.ROOT, path), os.path.join(root, path))
        expected = planted(script, root)
        control = subprocess.run([sys.executable, SCRIPT, "--check", "--root", root, folder], capture_output=True,
                                 text=True)
    unseen = [e for e in expected if e not in control.stderr]
    if control.returncode != 1 or unseen or not expected:
        print(f"FAIL [control: a figure changed in every place]: status {control.returncode}; not named:\n  "
              + "\n  ".join(unseen) + f"\n{control.stderr}", file=sys.stderr)
        sys.exit(1)
    print(f"control: each of the {len(expected)} figures changed was named")


if __name__ == "__main__":
    main()
