#!/usr/bin/env python3
"""Checks that the service's folders are layers: every `#include "folder/file"`
in service/FOLDER/ names a folder that docs/DESIGN.md's folder map lets FOLDER use.

The map is the table under the heading "The folders" in docs/DESIGN.md, one row a
folder: | `folder/` | what it holds | `below/` `other/` | (the folders it may use;
"nothing" for none). A folder may always use itself. Reading the rules from the
document keeps the document true: a change of the rules is a change of the map.

    python3 tools/check_layers.py [ROOT]     # ROOT: the project (default: this file's parent's parent)

Prints one line per include that crosses the map, and exits 1 when there is any.
"""
import pathlib
import re
import sys


def read_map(design):
    text = design.read_text(encoding="utf-8")
    start = re.search(r"^#+ The folders\s*$", text, re.M)
    if not start:
        sys.exit("check_layers: docs/DESIGN.md has no section \"The folders\"")
    rules = {}
    for line in text[start.end():].splitlines():
        if line.startswith("#"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].startswith("`"):
            continue
        folder = cells[0].strip("`").rstrip("/")
        uses = set(re.findall(r"`([a-z_]+)/`", cells[-1]))
        rules[folder] = uses | {folder}
    if not rules:
        sys.exit("check_layers: the folder map in docs/DESIGN.md has no rows")
    return rules


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    service = root / "service"
    rules = read_map(root / "docs" / "DESIGN.md")
    include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
    faults = []
    for path in sorted(service.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        parts = path.relative_to(service).parts
        folder = parts[0] if len(parts) > 1 else "main.cpp"
        if folder not in rules:
            faults.append(f"{path.relative_to(root)}: its folder is not in docs/DESIGN.md's folder map")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = include.match(line)
            if m and m.group(1) in rules and m.group(1) not in rules[folder]:
                faults.append(f"{path.relative_to(root)}:{number}: {folder} may not use {m.group(1)}/")
    for fault in faults:
        print(fault)
    folders = sorted(f for f in rules if f != "main.cpp")
    missing = [f for f in folders if not (service / f).is_dir()]
    for f in missing:
        print(f"docs/DESIGN.md maps service/{f}/, which does not exist")
    if faults or missing:
        return 1
    print(f"check_layers: {len(folders)} folders, every include within the map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
