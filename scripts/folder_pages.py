#!/usr/bin/env python3
"""Writes docs/folders/<folder>.md: for each header of a folder, what its
opening comment says and the functions, classes and records it declares, so
a name leads to its file in one step. Run from the repository root after
adding or renaming headers; the pages are generated, edit the headers.

Usage: folder_pages.py [--check] [TREE]  (TREE: another tree, a test's;
default the repository). The folders that have a page are read from the
tree itself, never from a list of this script: every folder the layout
table of docs/architecture.md gives a floor (and that holds headers), every
room of such a folder on disk (a folder below it holding headers, such as
lineforge/run), and every folder whose cell in the table links to its page
(tests/support). So a new room, or a new folder in the table, needs its page.
--check writes nothing: it lists each page that would change, is missing or
belongs to no folder, each such folder without a title here, and a tree
without a layout table, and exits 1 when there is one."""
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import layout_table  # noqa: E402

# The title of each folder's page. Which folders have a page is not listed
# here: it follows the layout table of docs/architecture.md and the rooms on
# disk (see folders()); a folder there without a title is a fault.
TITLES = {
    "qdlib/platform": "Operating-system interfaces and their Linux backends",
    "qdlib/records": "Global records, per-port records and shared wire layouts",
    "qdlib/crypto": "Ciphers, digests and big numbers",
    "qdlib/image": "Firmware image files and packages",
    "qdlib/transport": "Pass-through, native NVMe, vendor channel, builders, standard commands",
    "qdlib/discovery": "Storage enumeration, USB hub walk, volumes, power-board link",
    "qdlib/settings": "INI engine, settings file sections, board/Para/TMC files, flash geometry",
    "qdlib/proc": "Drive procedures",
    "sorting": "Sorting results and bad-block remap tables",
    "sim": "The simulated world",
    "qdui": "The window toolkit",
    "portjob": "The port jobs of the three programs",
    "lineforge/run": "Lineforge: the run engine",
    "lineforge/settings_pages": "Lineforge: the settings pages and their mirror",
    "lineforge/sorting_windows": "Lineforge: the sorting windows",
    "lineforge/power_board": "Lineforge: the power board and its automatic run",
    "lineforge/aux_windows": "Lineforge: the auxiliary windows",
    "lineforge/main_window": "Lineforge: the main window and the program's entry",
    "diskscope": "Diskscope, the drive information utility",
    "flashpush": "Flashpush, the firmware updater",
    "utildiscovery": "Drive discovery of the utility programs",
    "testdata/imagegen": "The firmware image generator",
    "tests/support": "Shared test helpers",
}


def holds_headers(path):
    return any(path.glob("*.h"))


def folders(root):
    """The folders that have a page, in the layout table's order: each folder
    the table gives a floor that holds headers, each room of it on disk (a
    folder below it that holds headers: lineforge/run, ...), and each folder
    whose cell links to its page (tests/support). None when the tree has no
    layout table."""
    rows = layout_table.rows(root / "docs" / "architecture.md")
    if not rows:
        return None
    out = []
    for cells in rows:
        listed = [n.rstrip("/") for n in layout_table.names(cells[0]) if "<" not in n]
        for folder in listed:
            base = root / folder
            if not base.is_dir():
                continue
            if cells[2].isdigit():
                if holds_headers(base):
                    out.append(folder)
                rooms = []
                for dirpath, dirs, _ in os.walk(base):
                    dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
                    room = pathlib.Path(dirpath)
                    if room != base and holds_headers(room):
                        rooms.append(room.relative_to(root).as_posix())
                out += sorted(rooms)
            elif "](folders/" in cells[0]:
                out.append(folder)
    return list(dict.fromkeys(out))


DECL = re.compile(
    r"^(?:template\s*<[^>]*>\s*)?(?:inline\s+|constexpr\s+|static\s+|extern\s+|virtual\s+)*"
    r"[\w:<>,\*& ]+?[\s\*&](~?[A-Za-z_]\w*)\s*\(")
TYPE = re.compile(r"^(?:class|struct|enum(?:\s+class)?)\s+([A-Za-z_]\w*)\s*(?:final\s*)?[:{]")
GLOBAL = re.compile(r"^extern\s+[\w:<>, ]+?\s\**([A-Za-z_]\w*)\s*[\[;]")
SKIP = {"if", "for", "while", "switch", "return", "sizeof", "static_assert", "defined", "Q_OBJECT", "operator"}


def opening_comment(lines):
    out = []
    for line in lines:
        s = line.strip()
        if s.startswith("//"):
            text = s.lstrip("/").strip()
            if not text and out:
                break  # the first paragraph is enough
            if text:
                out.append(text)
        elif s.startswith("#pragma") and not out:
            continue
        else:
            break
    return " ".join(out)


def names(lines):
    found = []
    depth = 0
    for line in lines:
        s = line.rstrip()
        # Only declarations at namespace level (not inside a class body or function).
        if depth == 0 or (depth == 1 and s.startswith("    ") and not s.startswith("     ")):
            stripped = s.strip()
            if depth == 0 and not stripped.startswith("//"):
                for rx in (TYPE, GLOBAL, DECL):
                    m = rx.match(stripped)
                    if m and m.group(1) not in SKIP:
                        found.append(m.group(1))
                        break
        depth += s.count("{") - s.count("}")
        if s.startswith("namespace") or s.startswith("} // namespace") or s.startswith('extern "C"'):
            depth = 0
    seen, unique = set(), []
    for n in found:
        if n not in seen:
            seen.add(n)
            unique.append(n)
    return unique


def page(root, folder, title):
    base = root / folder
    headers = sorted(base.glob("*.h"))
    sources = sorted(p for p in base.glob("*.cpp") if not p.with_suffix(".h").exists())
    out = [f"# `{folder}`: {title}", "",
           "Generated by `scripts/folder_pages.py` from the headers' opening comments and",
           "declarations; the sources beside each header implement it.", ""]
    out += ["| file | what it holds | declares |", "|---|---|---|"]
    for h in headers:
        lines = h.read_text(errors="replace").splitlines()
        what = opening_comment(lines).replace("|", "\\|") or "(no opening comment)"
        decl = ", ".join(f"`{n}`" for n in names(lines)) or ""
        out.append(f"| [`{h.name}`](../../{folder}/{h.name}) | {what} | {decl} |")
    for c in sources:
        lines = c.read_text(errors="replace").splitlines()
        what = opening_comment(lines).replace("|", "\\|") or "(implementation only)"
        out.append(f"| [`{c.name}`](../../{folder}/{c.name}) | {what} | |")
    return "\n".join(out) + "\n"


def pages(root):
    out = {}
    index = ["# Folder pages", "", "One page per folder: each header, what it holds and every name it declares.", ""]
    for folder in folders(root) or []:
        title = TITLES.get(folder, folder)
        name = folder.replace("/", "_") + ".md"
        out[name] = page(root, folder, title)
        index.append(f"- [`{folder}`]({name}): {title}")
    out["README.md"] = "\n".join(index) + "\n"
    return out


def title_faults(root):
    listed = folders(root)
    if listed is None:
        return [("docs/architecture.md", "no layout table in")]
    return [(f, "folder without a title in scripts/folder_pages.py:") for f in listed if f not in TITLES]


def main(argv):
    trees = [a for a in argv if not a.startswith("--")]
    root = pathlib.Path(trees[0]).resolve() if trees else ROOT
    target = root / "docs" / "folders"
    wanted = pages(root)
    if "--check" in argv:
        # The tests run this: a page that would change is stale.
        faults = [(n, "missing folder page") if not (target / n).is_file() else (n, "stale folder page")
                  for n, text in wanted.items()
                  if not (target / n).is_file() or (target / n).read_text() != text]
        faults += [(p.name, "folder page of no folder") for p in target.glob("*.md") if p.name not in wanted]
        for n, what in sorted(faults):
            print(f"{what}: docs/folders/{n} (run scripts/folder_pages.py)")
        for n, what in title_faults(root):
            print(f"{what} {n}")
        return 1 if faults or title_faults(root) else 0
    for n, what in title_faults(root):
        print(f"{what} {n}", file=sys.stderr)
    target.mkdir(exist_ok=True)
    for n, text in wanted.items():
        (target / n).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
