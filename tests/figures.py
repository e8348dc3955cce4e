"""What a test measured, handed to scripts/figures: a test that measures
figures (cycles, sizes, stack depths) collects them as name -> number and
writes them to FOLDER/<test>.json, the folder given with --figures (ctest
gives build/<preset>/figures). scripts/figures writes the figures of the
pages under doc/, library.properties and the assembly's comments from
these files, and its --check, the figures test, names each one written
there that differs."""

import json
import os


def record(folder, test, figures, failures):
    """Prints the figures and writes them for scripts/figures, only when
    every check of the test passed: a failed run leaves no file, so no
    figure comes from a broken build."""
    # Names become identifiers, for the templates of scripts/figures.
    figures = {name.replace("-", "_"): value for name, value in figures.items()}
    for name, value in sorted(figures.items()):
        print(f"figure {test}.{name} {value}")
    if not folder:
        return
    path = os.path.join(folder, f"{test}.json")
    if os.path.exists(path):
        os.remove(path)
    if failures.messages:
        return
    os.makedirs(folder, exist_ok=True)
    with open(path + ".new", "w") as f:
        json.dump(figures, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(path + ".new", path)
