"""Every relative link in README.md and doc/*.md leads somewhere: the file
exists, and a #fragment names a heading of the page it points to (as the
repository's web view makes anchors of headings).

usage: doc_links_test.py"""

import glob
import os
import re

import harness

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)
CODE = re.compile(r"`[^`]*`")


def prose(path):
    with open(path) as f:
        return FENCE.sub("", f.read())


def anchors(path):
    """The fragments a page's headings give: lower case, punctuation but
    hyphens dropped, blanks made hyphens."""
    names = []
    for heading in re.findall(r"^#+ (.*)$", prose(path), re.M):
        names.append(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return names


def main():
    failures = harness.Failures()
    pages = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "doc", "*.md")))
    for page in pages:
        name = os.path.relpath(page, ROOT)
        for target in LINK.findall(CODE.sub("", prose(page))):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not failures.check(os.path.exists(resolved), name, f"{target}: no such file"):
                continue
            if fragment:
                failures.check(resolved.endswith(".md") and fragment in anchors(resolved), name,
                               f"{target}: no heading of {os.path.relpath(resolved, ROOT)} gives #{fragment}")
    failures.finish()


if __name__ == "__main__":
    main()
