#!/usr/bin/env bash
# Prints every pair of files, and every pair of folders, of host/, src/, sim/ and testserver/
# that include each other, and fails when there is one. A file is a header with its source
# (run.h and run.cpp are one); it includes another when either of its two does. A folder is
# where a file sits (its subfolders are folders of their own); it includes another when one of
# its files does.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - "$@" <<'PY'
import os, re, sys

roots = ["host", "src", "sim", "testserver"]
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
edges = set()
for root in roots:
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for target in include.findall(f.read()):
                    if target.split("/")[0] in roots and os.path.isfile(target):
                        edges.add((os.path.splitext(path)[0], os.path.splitext(target)[0]))
edges = {(a, b) for a, b in edges if a != b}
folders = {(os.path.dirname(a), os.path.dirname(b)) for a, b in edges if os.path.dirname(a) != os.path.dirname(b)}
found = 0
for kind, pairs in (("files", edges), ("folders", folders)):
    for a, b in sorted(pairs):
        if a < b and (b, a) in pairs:
            print("include pair (%s): %s <-> %s" % (kind, a, b))
            found += 1
if found:
    print("include pairs: %d; each pair of files or folders should include one way only" % found)
    sys.exit(1)
print("include pairs: none among %d includes" % len(edges))
PY
