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
  display server (xcb, Xlib) outside qdlib/platform, in every spelling a compiler accepts: a Qt header is
  judged by the installed Qt headers it brings in, so <QProcess>,
  <QtCore/QProcess>, <qprocess.h>, <QtCore/qprocess.h>,
  <QProcessEnvironment>, a whole module such as <QtCore> or <QtWidgets>
  (which bring QProcess with them) and any header of QtNetwork all count;
  other names are judged as the compiler finds them ("sys/../linux/fs.h",
  "x86_64-linux-gnu/sys/ioctl.h", a quoted system header);
- an include the check cannot read (a name made by a macro);
- a folder that holds sources and that the layout table does not list
  (an unlisted folder would be checked against nothing).

An include is judged by the file it names: a quoted include is looked up
beside the including file first, as the compiler does ("../x/y.h" and
"port_context.h" name files of their folder's neighbours), then from the
root; an angle include that names a project header is judged like a quoted
one.

Usage: check_includes.py [ROOT]  (ROOT defaults to the repository). Prints
each fault and a count; exits 1 when there is one. QD_QT_HEADERS names the
Qt include root to judge Qt headers by (default: the installed Qt 6; empty:
none, the names alone)."""
import glob
import os
import pathlib
import posixpath
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout_table  # noqa: E402

ROOT = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
MAP = ROOT / "docs" / "architecture.md"
INCLUDE = re.compile(r'^\s*#\s*(?:include|include_next|import)\s*([<"])([^>"]+)[>"]')
COMPUTED = re.compile(r'^\s*#\s*(?:include|include_next|import)\b\s*(?![<"\s])(.+)$')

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
# A multiarch folder of /usr/include, as in <x86_64-linux-gnu/sys/ioctl.h>.
MULTIARCH = re.compile(r"^[\w.]+-linux-gnu/")
# Qt headers: where the compiler finds them (the include root and each
# module's folder), and which of them only the platform may bring in.
# QD_QT_HEADERS names the include root instead ("" for none: the names alone).
QT_ROOTS = [pathlib.Path(p) for p in (os.environ["QD_QT_HEADERS"].split(os.pathsep) if "QD_QT_HEADERS" in os.environ
                                      else sorted(glob.glob("/usr/include/*/qt6")) + ["/usr/include/qt6"])
            if p and pathlib.Path(p).is_dir()]
QT_FORBIDDEN = {"qprocess.h": "process", "qlocalsocket.h": "socket", "qlocalserver.h": "socket"}
QT_FORBIDDEN_MODULES = {"QtNetwork": "socket"}
# Without installed Qt headers, the names alone.
QT_CLASS_OF_FILE = {"qprocess.h": "QProcess", "qprocessenvironment": "QProcess", "qlocalsocket.h": "QLocalSocket",
                    "qlocalserver.h": "QLocalServer", "qtcpsocket.h": "QTcpSocket",
                    "qtcpserver.h": "QTcpServer", "qudpsocket.h": "QUdpSocket"}
# <QtCore/QProcess>, <QtNetwork/qlocalsocket.h>: the class behind a module's folder.
QT_MODULE_PATH = re.compile(r"^Qt[A-Za-z]+/(.+)$")
# <QtCore>, <QtWidgets>: a whole module, which includes QtCore and so QProcess.
QT_WHOLE_MODULE = re.compile(r"^(?:Qt[A-Za-z]+/)?Qt[A-Za-z]+(?:Depends)?$")


def qt_file(name, beside=None):
    """The installed Qt header an include names, or None."""
    for folder in ([beside] if beside else []):
        if (folder / name).is_file():
            return (folder / name).resolve()
    for root in QT_ROOTS:
        for folder in [root] + sorted(d for d in root.iterdir() if d.is_dir()):
            if (folder / name).is_file():
                return (folder / name).resolve()
    return None


_qt_reach = {}


def qt_forbidden(path):
    """What forbidden Qt header the installed header at path brings in, with
    everything it includes, or None."""
    if path in _qt_reach:
        return _qt_reach[path]
    _qt_reach[path] = None  # a cycle brings nothing new
    what = QT_FORBIDDEN.get(path.name.lower()) or QT_FORBIDDEN_MODULES.get(path.parent.name)
    if not what:
        text = path.read_text(encoding="utf-8", errors="replace")
        for line in text.splitlines():
            m = INCLUDE.match(line)
            if not m:
                continue
            inner = qt_file(m.group(2), path.parent if m.group(1) == '"' else None)
            if inner and (what := qt_forbidden(inner)):
                break
    _qt_reach[path] = what
    return what


def forbidden(name):
    """(what, form) of a system header only the platform may include, else None."""
    name = MULTIARCH.sub("", posixpath.normpath(name))
    if QT_ROOTS:
        found = qt_file(name)
        if found:
            return qt_forbidden(found)
    forms = [name, posixpath.basename(name)]
    m = QT_MODULE_PATH.match(name)
    if m:
        forms.append(m.group(1))
    forms += [QT_CLASS_OF_FILE[f.lower()] for f in list(forms) if f.lower() in QT_CLASS_OF_FILE]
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
    """(folder -> (floor, [libraries]) of the layout table's rows that carry a
    floor, patterns of the folders it lists without one)."""
    floors, unchecked = {}, []
    for cells in layout_table.rows(MAP):
        if not cells[2].isdigit():
            # Listed without a floor (tests, benchmarks): not checked.
            for name in layout_table.names(cells[0]) or [cells[0]]:
                unchecked.append(re.compile(re.escape(name).replace(re.escape("<folder>"), "[^/]+")
                                            + r"(?:/|$)"))
            continue
        libs = layout_table.names(cells[1])
        floors[strip_link(cells[0])] = (int(cells[2]), libs)
    return floors, unchecked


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


SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".c", ".inc")


def source_folders():
    """Every folder of the tree that holds a source (hidden folders and build
    trees left out)."""
    out = set()
    for dirpath, dirs, names in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build"))
                         and not (pathlib.Path(dirpath) / d / "CMakeCache.txt").exists())
        if any(n.endswith(SOURCE_SUFFIXES) for n in names):
            out.add(pathlib.Path(dirpath).relative_to(ROOT).as_posix())
    return out


def lines_of(path):
    """(number, line) of each logical line: a line ending in a backslash goes
    on with the next, as the compiler reads it."""
    held, start = "", 0
    for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        if not held:
            start = n
        if line.endswith("\\"):
            held += line[:-1]
            continue
        yield start, held + line
        held = ""
    if held:
        yield start, held


def main():
    floors, unchecked = read_floors()
    if not floors:
        print(f"{MAP}: no layout table with a floor column")
        return 1
    folders = list(floors)
    lib_folder = {lib: f for f, (_, libs) in floors.items() for lib in libs}
    faults = []
    for d in sorted(source_folders()):
        if d != "." and folder_of(d, folders) is None and not any(u.match(d) for u in unchecked):
            faults.append(f"{d}: holds sources, and the layout table gives it no floor")
    graph = {}
    used = {f: set() for f in folders}
    for f in folders:
        for path in sorted((ROOT / f).rglob("*")):
            if not path.name.endswith(SOURCE_SUFFIXES) or not path.is_file():
                continue
            rel = path.relative_to(ROOT).as_posix()
            if folder_of(rel, folders) != f:
                continue
            entry = path.name == "main.cpp" or "/ctl/" in rel or "/cli/" in rel
            graph.setdefault(rel, set())
            for n, line in lines_of(path):
                computed = COMPUTED.match(line)
                if computed:
                    faults.append(f"{rel}:{n}: an include the check cannot read: {computed.group(1).strip()}")
                    continue
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, written = m.groups()
                name = resolve(rel, kind, written, folders)
                target = folder_of(name, folders) if name else None
                if target is None:
                    # A system header, however it is written.
                    what = forbidden(written) if f != PLATFORM else None
                    if what:
                        shown = f"<{written}>" if kind == "<" else f'"{written}"'
                        faults.append(f"{rel}:{n}: {what} header {shown} outside {PLATFORM}")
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
