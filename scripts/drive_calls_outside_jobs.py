#!/usr/bin/env python3
"""Lists the drive commands the programs send outside a device job, and fails
when there is one.

Searched: every source and header of the three programs (lineforge/ with all
its rooms, diskscope/, flashpush/) and of the window toolkit (qdui/), so a
new room is searched without editing a list.

A drive command is a call that reaches a drive:
- the library's drive procedures and commands (VP_*, VC_*, VA_*: every such
  name some source calls), the GDP bring-up GdpBringUp;
- every function declared in a header of the library folders below whose
  body reaches one (however many calls deep, through the folder's own
  helpers), with or without a prefix: the transport's own calls
  (ScsiCdbPassThrough, OpenPortNode, Windows10NVMeIdentify, ...), the
  utility discovery (ListUtilityDrives, ScanAndPairPorts, ...), the sorting
  readers, procedures without a prefix (QD_Calibration_Test);
- the storage interface itself (an open of a node, a SCSI or NVMe command
  through a handle);
- the volume calls that change or rescan a disk (DismountDiskVolumes,
  DismountVolume, DeleteDriveLayout, RescanDiskLayout).
A macro whose body holds a drive command (or such a macro) counts as that
command wherever it is used: the preprocessor puts the body there.
A call counts, and so does the command's address or name taken (&VC_STD_Flush,
a table of procedures, a callback handed on): the call through it runs where
the address was taken. A helper a program defines in a header is searched as
one defined in a source.

A call counts as inside a job when it lies in the argument list of a job
form. The job forms are the window toolkit's and the port job's
(JobList::RunAndWait, Start and StartForWait, a ui::Job made directly,
portjob::RunPortJob and PortJobWork), and every function or lambda of the
programs that hands a callable parameter only to job forms (RunDriveJob,
RunPageJob, ReadPage, an auxiliary window's jobs_.Run, the partition step's
jobs.run, ...), found here from their definitions. Work handed to a thread
of its own (QtConcurrent::run, std::thread, std::jthread, std::async,
QThread::create) is outside, even when handed over from inside a job: no
job's stop, list or join reaches it. A function whose every call site (or
place its name is handed on, as a callback) is inside a job, inside a drive
procedure, or inside another such function (however many calls deep) is
inside too. The rest is printed by file and function: what still runs on a
window's thread or on a thread made by hand.
portjob::RunOnPorts is no job form: it runs the work on its caller's thread,
so its caller must itself be reached only from jobs.

Usage: scripts/drive_calls_outside_jobs.py [tree]  (tree: another tree to
check, a test's; default the repository). Exits 1 when a drive command is
sent outside a job.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cxx_reader import CLASS_NAME, clean, close_of, definitions, macros  # noqa: E402
from folder_pages import names as declared_names  # noqa: E402

# The folders searched, whole: the three programs and the window toolkit.
PROGRAMS = ["lineforge", "diskscope", "flashpush", "qdui"]
# Library folders whose declared functions count as drive commands when they
# reach a drive.
LIBRARY = ["qdlib/transport", "qdlib/proc", "qdlib/discovery", "sorting", "utildiscovery"]
PREFIXED = re.compile(r"\b(?:VP|VC|VA)_\w+(?=\s*\()")
# Named as commands, but they send nothing (a bridge's block size).
SEND_NOTHING = {"VC_Bridge_VendorBlockBytes"}
NAMED_DRIVE = ["GdpBringUp"]
VOLUME_CALLS = ["DismountDiskVolumes", "DismountVolume", "DeleteDriveLayout", "RescanDiskLayout"]
# The storage interface (qdlib/platform/storage_io.h): an open of a node and
# the commands of a handle.
STORAGE = re.compile(r"\bstorage\s*->\s*Open\s*\(|(?:->|\.)\s*(?:Scsi|NvmeAdmin|NvmeIo)\s*\(")
# The job forms of the toolkit (qdui/job_list.h, qdui/job.h) and of the port
# job (portjob/port_job.h).
BASE_JOBS = [r"RunAndWait", r"StartForWait", r"(?<=\.|>)Start", r"make_unique<(?:qd::)?ui::Job>",
             r"(?:qd::)?ui::Job\s+\w+(?=\s*\()", r"RunPortJob", r"PortJobWork"]
# Work on a thread of its own: never a job.
OWN_THREAD = re.compile(r"\bQtConcurrent\s*::\s*\w+|\bstd\s*::\s*j?thread(?:\s+\w+)?(?=\s*[({])|"
                        r"\bstd\s*::\s*async|\bQThread\s*::\s*create")
LAMBDA_TO_NAME = re.compile(r"\b([A-Za-z_]\w*)\s*=\s*\[[^\]]*\]\s*\(")
# A lambda given a name: a variable or member it is stored in.
NAMED_LAMBDA = re.compile(r"\b([A-Za-z_]\w*)\s*=\s*\[")
NAMESPACE_OPEN = re.compile(r"\bnamespace\s+([\w:\s]+?)\s*\{")
# What may stand between a lambda's parameters and its body.
LAMBDA_TAIL = re.compile(r"\s*(?:(?:mutable|constexpr|noexcept)\s*)*(?:->[^{;]*)?")
CALLABLE_TYPE = re.compile(r"function<|\bWork\b|\bauto\b|&&")


def read_tree(root, folders, suffixes):
    """path -> text of each source below the folders (hidden folders
    and build trees left out)."""
    files = {}
    for folder in folders:
        for dirpath, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build"))
                             and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
            for name in sorted(names):
                if name.endswith(suffixes):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        files[os.path.relpath(path, root)] = f.read()
    return files


# A free reference to a name (see reference_regex).
FREE_NAME = re.compile(r"(?<![\w.>~])(?<!->)([A-Za-z_]\w*)\b(?!\s*::)")


def reference_regex(names):
    """A free reference to one of names (a call, its address, its name handed
    on; not a method reached through . or ->, not a scope before ::)."""
    return re.compile(r"(?<![\w.>~])(?<!->)(" + "|".join(names) + r")\b(?!\s*::)")


def drive_refs(code, start, end, refs):
    """Offsets of the drive references between start and end."""
    out = [m.start() for m in refs.finditer(code, start, end)]
    out += [m.start() for m in STORAGE.finditer(code, start, end)]
    return sorted(out)


def library_drive_calls(root, sources, procedures):
    """The functions the library folders declare whose bodies reach a drive."""
    declared = set()
    for path, text in read_tree(root, LIBRARY, (".h",)).items():
        declared.update(declared_names(text.splitlines()))
    classes = frozenset(n for code in sources.values() for n in CLASS_NAME.findall(code))
    uses = {}  # short name -> the names its definitions refer to; None: it reaches the storage itself
    for code in sources.values():
        for f in definitions(code, classes)[0]:
            body = code[f.body[0]:f.body[1] + 1]
            if STORAGE.search(body):
                uses[f.short] = None
            elif uses.get(f.short, set()) is not None:
                uses.setdefault(f.short, set()).update(m.group(1) for m in FREE_NAME.finditer(body))
    reach = {n for n, u in uses.items() if u is None}
    base = set(procedures)
    while True:
        grown = {n for n, u in uses.items() if n not in reach and u and ((u - {n}) & (base | reach))}
        if not grown:
            break
        reach |= grown
    return sorted(n for n in reach & declared if n not in base)


def lambda_body(code, bracket):
    """(open, close) of the body of the lambda whose capture list opens at
    bracket, or None."""
    i = close_of(code, bracket) + 1
    i = re.compile(r"\s*").match(code, i).end()
    if code.startswith("(", i):
        i = close_of(code, i) + 1
    body = code.find("{", i)
    if body < 0 or not LAMBDA_TAIL.fullmatch(code, i, body):
        return None
    return body, close_of(code, body)


def call_spans(code, forms):
    """(open, close) of the argument list of each call of one of forms."""
    spans = []
    for m in forms.finditer(code):
        start = code.find("(", m.end() - 1)
        brace = code.find("{", m.end() - 1)
        if 0 <= brace < start and not code[m.end():brace].strip():
            start = brace  # std::thread t{...}
        if start < 0:
            continue
        spans.append((start, close_of(code, start)))
    return spans


class Spans:
    """Where a file's code runs in a job: inside the innermost span holding
    it, a job form's arguments or a thread of its own."""

    def __init__(self, code, job_form):
        self.jobs = call_spans(code, job_form)
        self.own = call_spans(code, OWN_THREAD)

    def inside(self, pos):
        job = max((a for a, b in self.jobs if a <= pos <= b), default=-1)
        own = max((a for a, b in self.own if a <= pos <= b), default=-1)
        return job > own

    def in_job_form(self, pos):
        return any(a <= pos <= b for a, b in self.jobs)


def hands_only_to_jobs(code, body_open, body_close, callables, spans):
    """True when the body uses a callable parameter, and every callable
    parameter it uses only inside job spans (one called on the caller's
    thread makes no job form)."""
    used = False
    for name in callables:
        uses = [m.start() for m in re.finditer(r"(?<![\w.>])" + re.escape(name) + r"\b",
                                               code[body_open:body_close + 1])]
        if any(not spans.inside(body_open + u) for u in uses):
            return False
        used = used or bool(uses)
    return used


def param_names(params):
    """(type text, name) of each parameter of a parameter list's inside."""
    out, depth, start = [], 0, 0
    for i, c in enumerate(params + ","):
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "," and depth == 0:
            text = params[start:i].split("=")[0].strip()
            m = re.search(r"([A-Za-z_]\w*)\s*$", text)
            if m:
                out.append((text[:m.start()], m.group(1)))
            start = i + 1
    return out


def derived_job_forms(files, parsed):
    """Names of the programs' functions and lambdas that hand a callable
    parameter only to job forms (themselves job forms), to a fixed point."""
    forms = set()
    while True:
        regex = re.compile(r"\b(?:" + "|".join(BASE_JOBS + [re.escape(f) for f in sorted(forms)]) + r")\s*\(")
        found = set()
        for path, code in files.items():
            spans = Spans(code, regex)
            for f in parsed[path][0]:
                callables = [n for t, n in param_names(f.params) if CALLABLE_TYPE.search(t)]
                if callables and hands_only_to_jobs(code, f.body[0], f.body[1], callables, spans):
                    found.add(f.short)
            # Lambdas given a name inside a function (a member or variable called later).
            for m in LAMBDA_TO_NAME.finditer(code):
                paren = m.end() - 1
                close = close_of(code, paren)
                body = code.find("{", close)
                if body < 0:
                    continue
                callables = [n for t, n in param_names(code[paren + 1:close]) if CALLABLE_TYPE.search(t)]
                if callables and hands_only_to_jobs(code, body, close_of(code, body), callables, spans):
                    found.add(m.group(1))
        if found <= forms:
            return sorted(forms)
        forms |= found


class Classes:
    """The classes of a tree for the reader: every qualifier of a definition
    that no source opens as a namespace (a test's tree declares few of its
    classes)."""

    def __init__(self, sources):
        self.namespaces = {n for code in sources for m in NAMESPACE_OPEN.finditer(code)
                           for n in re.split(r"\s*::\s*", m.group(1))} | {"std"}

    def __contains__(self, name):
        return name not in self.namespaces


def drive_macros(texts, names):
    """The macros whose bodies reach a drive: a drive reference, or another
    such macro, however many deep. The preprocessor puts the body where the
    macro is used, so a use counts as the call it hides."""
    defined = [d for text in texts for d in macros(text)]
    found = set()
    while True:
        refs = reference_regex(names + sorted(found))
        grown = {n for n, body in defined if n not in found and (refs.search(body) or STORAGE.search(body))}
        if not grown:
            return sorted(found)
        found |= grown


def program(path):
    return path.split("/")[0]


def main():
    root = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    texts = read_tree(root, PROGRAMS + LIBRARY, (".cpp", ".h"))
    files = {p: clean(t) for p, t in texts.items() if program(p) in PROGRAMS}
    library = {p: clean(t) for p, t in texts.items() if p not in files}
    procedures = sorted({m.group(0) for code in list(files.values()) + list(library.values())
                         for m in PREFIXED.finditer(code)} - SEND_NOTHING) + NAMED_DRIVE
    drive_names = procedures + library_drive_calls(root, library, procedures) + VOLUME_CALLS
    drive_names += drive_macros(texts.values(), drive_names)
    refs = reference_regex(drive_names)
    is_drive_name = re.compile(r"^(?:" + "|".join(drive_names) + r")$")
    classes = Classes(files.values())
    parsed = {p: definitions(code, classes) for p, code in files.items()}
    derived = derived_job_forms(files, parsed)
    job_form = re.compile(r"\b(?:" + "|".join(BASE_JOBS + [re.escape(f) for f in derived]) + r")\s*\(")

    # Where each file's code lies: (open, close, name, kind) of each
    # function's body; of each lambda given a name (a member or variable
    # called later: its body runs where that name is called, not where it is
    # made); and of each namespace-level statement that holds a drive
    # reference (a table of procedures, a variable's initializer), under what
    # it declares.
    info, lambdas = {}, {}  # lambdas: name -> where it may be called (None: its program)
    for path, code in files.items():
        funcs, outside, _ = parsed[path]
        bodies = [(f.body[0], f.body[1], f.name, "function") for f in funcs]
        functions_here = [(f.body[0], f.body[1], f.name) for f in funcs]
        for m in NAMED_LAMBDA.finditer(code):
            body = lambda_body(code, m.end() - 1)
            before = code[:m.start()].rstrip()
            holder = max(((a, b, n) for a, b, n in functions_here if a <= m.start() <= b), default=None)
            if not body or not holder or before.endswith((".", "->")):
                continue  # a field of a value handed on: it runs where the value goes
            # A variable declared here is called in the function that holds
            # it; a member of the holder's class wherever the class is named.
            declared = re.search(r"[\w>&*]$", before) is not None and not re.search(r"\breturn$", before)
            cls = holder[2].split("::")[:-1]
            name = m.group(1) if declared or not cls else "::".join(cls + [m.group(1)])
            bodies.append((body[0], body[1], name, "lambda"))
            lambdas.setdefault(name, set()).add(None if name != m.group(1) else (path, holder[:2]))
        for start, end, name in outside:
            if re.match(r"\s*(?:using|typedef|friend)\b", code[start:end]):
                continue
            if name and any(m.group(1) != name for m in refs.finditer(code, start, end)):
                bodies.append((start, end, name, "statement"))
        info[path] = (Spans(code, job_form), sorted(bodies), outside)

    def enclosing(path, pos):
        """The innermost function, named lambda or statement holding pos,
        else '?'."""
        best = None
        for a, b, name, _ in info[path][1]:
            if a <= pos <= b and (best is None or a >= best[0]):
                best = (a, name)
        return best[1] if best else "?"

    def declares(path, pos, short):
        """Whether the name at pos is what its statement outside every
        function declares (a member, a variable, a function's declaration)."""
        return any(a <= pos <= b and name == short for a, b, name in info[path][2])

    # Every drive reference outside a job span, by enclosing function. A
    # function named as a drive command (a procedure the program defines) is
    # a drive command itself: its callers are checked instead. Outside every
    # function and statement that holds one, a reference is a declaration.
    sites = {}  # (file, function) -> [line, ...]
    for path, code in files.items():
        spans = info[path][0]
        for pos in drive_refs(code, 0, len(code), refs):
            if spans.inside(pos):
                continue
            fn = enclosing(path, pos)
            if fn == "?" or is_drive_name.match(fn.split("::")[-1]):
                continue
            sites.setdefault((path, fn), []).append(code.count("\n", 0, pos) + 1)

    cached = {}

    def call_sites(path, fn):
        if (path, fn) not in cached:
            cached[(path, fn)] = list(find_call_sites(path, fn))
        return cached[(path, fn)]

    def find_call_sites(path, fn):
        """Calls of fn, and its name or address handed on (a callback runs
        where it is handed over), in its own program. A free function is never
        reached through . or ->; a method only where its class is named; a
        named lambda wherever its name is."""
        parts = fn.split("::")
        short, cls = parts[-1], parts[-2] if len(parts) > 1 else None
        lam = fn in lambdas
        scopes = lambdas.get(fn, set())
        member = lam and None in scopes  # reached through its object, as a method
        for p, code in files.items():
            if program(p) != program(path):
                continue
            if cls and p != path and not re.search(r"\b" + re.escape(cls) + r"\b", code):
                continue
            for m in re.finditer(r"(?<![\w~])" + re.escape(short) + r"\b(?!\s*::)", code):
                if lam and not member and not any(sp == p and a <= m.start() <= b for sp, (a, b) in scopes):
                    continue  # a variable of another function
                at = enclosing(p, m.start())
                if at == fn:
                    continue  # a call of itself: no new way in
                if lam and NAMED_LAMBDA.match(code, m.start()):
                    continue  # where it is made
                before = code[code.rfind("\n", 0, m.start()) + 1:m.start()].rstrip()
                if not cls and (before.endswith(".") or before.endswith("->")):
                    continue  # a method of that name
                if at == "?" and not info[p][0].inside(m.start()):
                    # Outside every function: its definition or declaration.
                    if declares(p, m.start(), short) or before.endswith("::") \
                            or re.match(r"\w+\s*\(", code[m.start():]):
                        continue
                yield p, m.start(), at

    # Helpers reached only from jobs are inside: every call lies in a job, in
    # a drive procedure (whose own calls are checked), or in a function that
    # is itself reached only so, however many calls deep. A function with no
    # call found (a slot connected elsewhere) counts as outside.
    memo = {}

    def only_from_jobs(path, fn, seen):
        if fn == "?" or (path, fn) in seen:
            return False
        if (path, fn) in memo:
            return memo[(path, fn)]
        calls = list(call_sites(path, fn))
        ok = bool(calls) and all(
            info[p][0].inside(pos) or is_drive_name.match(c.split("::")[-1])
            or only_from_jobs(p, c, seen | {(path, fn)})
            for p, pos, c in calls)
        if not seen:
            memo[(path, fn)] = ok
        return ok

    reached_only_from_jobs = {(path, fn) for (path, fn) in sites if only_from_jobs(path, fn, frozenset())}

    outside = {k: v for k, v in sites.items() if k not in reached_only_from_jobs}
    print("Drive commands sent outside a device job (file: function: lines; "
          "then where it is called outside a job):")
    for (path, fn), lines in sorted(outside.items()):
        print(f"  {path}: {fn}: {', '.join(map(str, lines))}")
        for p, pos, c in call_sites(path, fn):
            if info[p][0].inside(pos) or is_drive_name.match(c.split("::")[-1]) or only_from_jobs(p, c, frozenset()):
                continue
            print(f"    from {p}: {c}: {files[p].count(chr(10), 0, pos) + 1}")
    if not outside:
        print("  none")
    print(f"Helpers reached only from jobs: {len(reached_only_from_jobs)}")
    for path, fn in sorted(reached_only_from_jobs):
        print(f"  {path}: {fn}")
    print(f"Job forms of the programs: {', '.join(derived) or 'none'}")
    return 1 if outside else 0


if __name__ == "__main__":
    sys.exit(main())
