#!/usr/bin/env python3
"""Checks that the includes of the library's sources point one way down.

Every `#include "..."` line of a file under src/ names either the public header kelvor.h or a
header of a folder of src/. A folder may include its own headers and those of the folders listed
for it below, and nothing else; docs/ARCHITECTURE.md explains the order. A folder that is not in
the table, or an include that names no known folder, is an error too, so a new folder gets its
place here before it is used.

Usage: check_layers.py SOURCE_ROOT   (exit status 0 when every include is allowed, 1 otherwise)
"""

import pathlib
import re
import sys

# Bottom to top. Each folder with the folders below it that it may include.
ALLOWED = {
    "base": set(),
    "visa": {"base"},
    "visa/builtin": {"base", "visa"},
    "record": set(),
    "models": {"base", "record"},
    "session": {"base", "visa", "record", "models"},
    "config": {"base", "visa", "record", "models", "session"},
    "switching": {"base", "visa", "record", "models", "session", "config"},
    "diag": {"base", "visa", "record", "models", "session", "config", "switching"},
}

# The public header, which includes nothing of ours: every folder but the ground one may use it.
PUBLIC_HEADER = "kelvor.h"
WITHOUT_PUBLIC_HEADER = {"base"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(relative_path):
    """The layer a path under src/ belongs to: the longest folder of the table that holds it."""
    parts = pathlib.PurePosixPath(relative_path).parts[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in ALLOWED:
            return candidate
    return None


def check(source_root):
    src = pathlib.Path(source_root) / "src"
    problems = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".hpp", ".cpp", ".c"))
    for path in files:
        relative = path.relative_to(src).as_posix()
        layer = folder_of(relative)
        if layer is None:
            problems.append(f"src/{relative}: folder not in the layer table of {__file__}")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            where = f"src/{relative}:{number}: #include \"{target}\""
            if target == PUBLIC_HEADER:
                if layer in WITHOUT_PUBLIC_HEADER:
                    problems.append(f"{where}: {layer}/ includes nothing of ours")
                continue
            target_layer = folder_of(target)
            if target_layer is None or not (src / target).is_file():
                problems.append(f"{where}: not a header of a known folder of src/")
            elif target_layer != layer and target_layer not in ALLOWED[layer]:
                problems.append(f"{where}: {layer}/ may not include {target_layer}/ "
                                f"(allowed: {', '.join(sorted(ALLOWED[layer])) or 'nothing'})")
    return files, problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    files, problems = check(sys.argv[1])
    if not files:
        print(f"no sources under {sys.argv[1]}/src", file=sys.stderr)
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) point up or out of the layers (docs/ARCHITECTURE.md)")
        return 1
    print(f"{len(files)} files: every include points down or stays in its folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
