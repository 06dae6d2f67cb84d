#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The documents a user reads hold together.
  docs_test.py links ROOT   every Markdown link to a file or a heading leads somewhere
  docs_test.py codes ROOT   vorn-cmd(1)'s ERRORS has every code of the link's table"""
import os
import re
import sys


def slug(heading):
    """A heading's anchor as GitHub makes it."""
    text = re.sub(r"[`*_]|\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found, counts, fenced = set(), {}, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.lstrip().startswith("```"):
                fenced = not fenced
            elif not fenced and re.match(r"#{1,6} ", line):
                base = slug(line.lstrip("#"))
                n = counts.get(base, 0)
                counts[base] = n + 1
                found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def markdown_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "node_modules")]
        for name in files:
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def check_links(root):
    broken = []
    for path in markdown_files(root):
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"(?m)^\s*```.*?^\s*```", "", f.read(), flags=re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue  # another site's: not this check's
            file_part, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            if not os.path.exists(where):
                broken.append("%s: %s: no such file" % (os.path.relpath(path, root), target))
            elif anchor and where.endswith(".md") and anchor not in anchors(where):
                broken.append("%s: %s: no such heading" % (os.path.relpath(path, root), target))
    return broken


def check_codes(root):
    with open(os.path.join(root, "link/include/vorn/codes.h")) as f:
        codes = re.findall(r"X\((-\d+),", f.read())
    with open(os.path.join(root, "doc/vorn-cmd.1.in")) as f:
        page = f.read()
    errors = page.partition(".SH ERRORS")[2].partition("\n.SH ")[0]
    return ["vorn-cmd(1) ERRORS has no %s" % code for code in codes
            if ".B " + code.replace("-", "\\-") not in errors]


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("links", "codes"):
        print(__doc__)
        return 2
    wrong = (check_links if sys.argv[1] == "links" else check_codes)(sys.argv[2])
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
