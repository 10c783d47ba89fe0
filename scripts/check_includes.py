#!/usr/bin/env python3
"""Holds the source folders to their floors. The floors are declared once, in
the layout table of docs/architecture.md (columns folder, library, floor);
this check reads them there and fails on:

- an include of a folder on the same or a higher floor (a folder uses only
  the floors below its own; a program's entry, main.cpp, may also use the
  libraries its executable links);
- a folder's CMakeLists.txt whose DEPS differ from the folders it includes
  (each library links what it uses, and nothing it does not);
- a cycle of includes between files;
- a system header for devices, sockets, memory maps, processes or the
  display server (xcb, Xlib) outside qdlib/platform, in any of its forms (<QProcess>, <QtCore/QProcess>, or a
  whole Qt module such as <QtCore>, which brings QProcess with it).

An include is judged by the file it names: a quoted include is looked up
beside the including file first, as the compiler does ("../x/y.h" and
"port_context.h" name files of their folder's neighbours), then from the
root; an angle include that names a project header is judged like a quoted
one.

Usage: check_includes.py [ROOT]  (ROOT defaults to the repository). Prints
each fault and a count; exits 1 when there is one."""
import pathlib
import posixpath
import re
import sys

ROOT = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
MAP = ROOT / "docs" / "architecture.md"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# System headers only the platform layer may include.
FORBIDDEN = [
    (re.compile(r"^(linux|scsi)/"), "device"),
    (re.compile(r"^sys/ioctl\.h$"), "device"),
    (re.compile(r"^(libudev\.h|hidapi.*|termios\.h)$"), "device"),
    (re.compile(r"^(sys/socket\.h|sys/un\.h|netdb\.h)$|^(netinet|arpa)/"), "socket"),
    (re.compile(r"^(QLocalSocket|QLocalServer|QTcpSocket|QTcpServer|QUdpSocket|QtNetwork)(/.*)?$"), "socket"),
    (re.compile(r"^sys/mman\.h$"), "memory map"),
    (re.compile(r"^(spawn\.h|sys/wait\.h|QProcess)$"), "process"),
    (re.compile(r"^(xcb|X11)/"), "display server"),
]
PLATFORM = "qdlib/platform"
# <QtCore/QProcess>, <QtNetwork/qlocalsocket.h>: the class behind a module's folder.
QT_MODULE_PATH = re.compile(r"^Qt[A-Za-z]+/(.+)$")
# <QtCore>, <QtWidgets>: a whole module, which includes QtCore and so QProcess.
QT_WHOLE_MODULE = re.compile(r"^Qt[A-Za-z]+$")
QT_CLASS_OF_FILE = {"qprocess.h": "QProcess", "qlocalsocket.h": "QLocalSocket",
                    "qlocalserver.h": "QLocalServer", "qtcpsocket.h": "QTcpSocket",
                    "qtcpserver.h": "QTcpServer", "qudpsocket.h": "QUdpSocket"}


def forbidden(name):
    """(what, form) of a system header only the platform may include, else None."""
    forms = [name]
    m = QT_MODULE_PATH.match(name)
    if m:
        forms.append(QT_CLASS_OF_FILE.get(m.group(1).lower(), m.group(1)))
    for form in forms:
        for pattern, what in FORBIDDEN:
            if pattern.search(form):
                return what
    if QT_WHOLE_MODULE.match(name):
        return "process"
    return None


def resolve(rel, kind, name, folders):
    """The root-relative path an include names, or None for a system header."""
    if kind == '"':
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(rel), name))
        if name.startswith(("./", "../")) or (ROOT / beside).is_file():
            return None if beside.startswith("../") else beside
    name = posixpath.normpath(name)
    if kind == "<" and not (folder_of(name, folders) and (ROOT / name).is_file()):
        return None
    return name


def strip_link(cell):
    m = re.search(r"`([^`]+)`", cell)
    return m.group(1) if m else cell.strip()


def read_floors():
    """folder -> (floor, [libraries]) from the layout table's rows that carry a floor."""
    floors = {}
    in_table = False
    for line in MAP.read_text(encoding="utf-8").splitlines():
        if line.startswith("| folder | library | floor |"):
            in_table = True
            continue
        if in_table:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 3 or not cells[2].isdigit():
                continue
            libs = re.findall(r"`([^`]+)`", cells[1])
            floors[strip_link(cells[0])] = (int(cells[2]), libs)
    return floors


def folder_of(path, folders):
    best = None
    for f in folders:
        if (path == f or path.startswith(f + "/")) and (best is None or len(f) > len(best)):
            best = f
    return best


def cmake_deps(folder):
    """(library deps, executable-only links) of a folder's CMakeLists.txt."""
    text = (ROOT / folder / "CMakeLists.txt").read_text(encoding="utf-8")
    text = re.sub(r"#[^\n]*", "", text)
    deps, exe = set(), set()
    m = re.search(r"qd_(?:library|program)\(([^)]*)\)", text)
    if m:
        words = m.group(1).split()
        if "DEPS" in words:
            for w in words[words.index("DEPS") + 1:]:
                if w in ("ROOMS", "EXE"):
                    break
                deps.add(w)
    # What the folder's executables link beside the library.
    for t in re.finditer(r"target_link_libraries\(\S+\s+(?:PRIVATE|PUBLIC)\s+([^)]*)\)", text):
        exe.update(t.group(1).split())
    return deps, exe


def main():
    floors = read_floors()
    if not floors:
        print(f"{MAP}: no layout table with a floor column")
        return 1
    folders = list(floors)
    lib_folder = {lib: f for f, (_, libs) in floors.items() for lib in libs}
    faults = []
    graph = {}
    used = {f: set() for f in folders}
    for f in folders:
        for path in sorted((ROOT / f).rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            rel = path.relative_to(ROOT).as_posix()
            if folder_of(rel, folders) != f:
                continue
            entry = path.name == "main.cpp" or "/ctl/" in rel or "/cli/" in rel
            graph.setdefault(rel, set())
            for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, written = m.groups()
                if kind == "<" and f != PLATFORM:
                    what = forbidden(written)
                    if what:
                        faults.append(f"{rel}:{n}: {what} header <{written}> outside {PLATFORM}")
                        continue
                name = resolve(rel, kind, written, folders)
                if name is None:
                    continue
                target = folder_of(name, folders)
                if target is None:
                    continue
                if (ROOT / name).is_file():
                    graph[rel].add(name)
                if target == f:
                    continue
                if not entry:
                    used[f].add(target)
                if floors[target][0] >= floors[f][0]:
                    shown = name if written == name else f"{written} = {name}"
                    faults.append(f"{rel}:{n}: {f} (floor {floors[f][0]}) includes {shown} "
                                  f"({target}, floor {floors[target][0]})")
                elif entry:
                    deps, exe = cmake_deps(f)
                    if not any(lib_folder.get(d) == target for d in deps | exe):
                        faults.append(f"{rel}:{n}: the program's entry uses {target}, which it does not link")
    for f in folders:
        if not (ROOT / f / "CMakeLists.txt").is_file():
            continue
        deps, _ = cmake_deps(f)
        linked = {lib_folder[d] for d in deps if d in lib_folder}
        for t in sorted(used[f] - linked):
            faults.append(f"{f}/CMakeLists.txt: uses {t} but does not link {floors[t][1][0]}")
        for t in sorted(linked - used[f]):
            faults.append(f"{f}/CMakeLists.txt: links {floors[t][1][0]} but uses nothing of {t}")
    faults += cycles(graph)
    for line in faults:
        print(line)
    print(f"include faults: {len(faults)}")
    return 1 if faults else 0


def cycles(graph):
    """One line per cycle of includes between files (strongly connected parts)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]
    sys.setrecursionlimit(100000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1 or v in graph.get(v, ()):
                out.append("include cycle: " + " -> ".join(sorted(part)))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


if __name__ == "__main__":
    sys.exit(main())
