#!/usr/bin/env python3
"""Lists the drive commands the windows send outside a device job, and fails
when there is one.

A drive command is a call that reaches a drive:
- the library's drive procedures and commands (VP_*, VC_*, VA_*, the GDP
  bring-up GdpBringUp);
- every function declared in a header of the library folders below whose
  body reaches one (however many calls deep, through the folder's own
  helpers): the utility discovery (ListUtilityDrives, ScanAndPairPorts, ...),
  the sorting readers, procedures without a prefix (QD_Calibration_Test);
- the volume calls that change or rescan a disk (DismountDiskVolumes,
  DismountVolume, DeleteDriveLayout, RescanDiskLayout).

A call counts as inside a job when it lies in the argument list of a job
form. The job forms are the window toolkit's and the port job's
(JobList::RunAndWait, Start and StartForWait, a ui::Job made directly,
portjob::RunPortJob and PortJobWork), and every function or lambda of the
programs that hands a callable parameter only to job forms (RunDriveJob,
RunPageJob, ReadPage, an auxiliary window's jobs_.Run, the partition step's
jobs.run, ...), found here from their definitions. A function whose every
call site (or place its name is handed on, as a callback) is inside a job,
inside a drive procedure, or inside another such function (however many
calls deep) is inside too. The rest is printed by file and function: what
still runs on a window's thread or on a thread made by hand.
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
from folder_pages import names as declared_names  # noqa: E402

ROOMS = [
    "lineforge/main_window", "lineforge/aux_windows", "lineforge/sorting_windows",
    "lineforge/power_board", "lineforge/settings_pages", "diskscope", "flashpush",
]
# Library folders whose declared functions count as drive commands when they
# reach a drive.
LIBRARY = ["qdlib/proc", "qdlib/discovery", "sorting", "utildiscovery"]
BASE_DRIVE = r"VP_\w+|VC_\w+|VA_\w+|GdpBringUp"
VOLUME_CALLS = ["DismountDiskVolumes", "DismountVolume", "DeleteDriveLayout", "RescanDiskLayout"]
# The job forms of the toolkit (qdui/job_list.h, qdui/job.h) and of the port
# job (portjob/port_job.h).
BASE_JOBS = [r"RunAndWait", r"StartForWait", r"(?<=\.|>)Start", r"make_unique<(?:qd::)?ui::Job>",
             r"(?:qd::)?ui::Job\s+\w+(?=\s*\()", r"RunPortJob", r"PortJobWork"]
FUNC_DEF = re.compile(r"^(?!\s)(?!.*;\s*$)[\w:<>,*&\s]*?\b([A-Za-z_]\w*(?:::[A-Za-z_~]\w*)*)\s*\([^;{]*$|"
                      r"^(?!\s)[\w:<>,*&\s]*?\b([A-Za-z_]\w*(?:::[A-Za-z_~]\w*)*)\s*\([^;]*\)\s*(?:const\s*)?(?:override\s*)?\{")
LAMBDA_TO_NAME = re.compile(r"\b([A-Za-z_]\w*)\s*=\s*\[[^\]]*\]\s*\(")
CALLABLE_TYPE = re.compile(r"function<|\bWork\b|\bauto\b|&&")
KEYWORDS = {"if", "for", "while", "switch", "return", "namespace", "static_assert"}


def strip(text):
    """Comments and string literals blanked (offsets kept)."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out[i:j] = " " * (j - i)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out[i:j] = [c if c == "\n" else " " for c in text[i:j]]
            i = j
        elif text[i] in "\"'":
            q = text[i]
            j = i + 1
            while j < n and text[j] != q:
                j += 2 if text[j] == "\\" else 1
            out[i + 1:j] = " " * (j - i - 1)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching(code, i):
    """Offset of the bracket closing the one at i (len(code) when unclosed)."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    open_c, close_c = code[i], pairs[code[i]]
    depth = 0
    while i < len(code):
        if code[i] == open_c:
            depth += 1
        elif code[i] == close_c:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return len(code)


def functions(code):
    """(start offset, name) of each function definition at column 0."""
    out = []
    offset = 0
    for line in code.splitlines(keepends=True):
        m = FUNC_DEF.match(line)
        if m:
            name = m.group(1) or m.group(2)
            if name and name.split("::")[-1] not in KEYWORDS:
                out.append((offset, name))
        offset += len(line)
    return out


def enclosing(funcs, pos):
    name = "?"
    for start, n in funcs:
        if start > pos:
            break
        name = n
    return name


def read_tree(root, folders, suffixes):
    files = {}
    for folder in folders:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith(suffixes):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        files[os.path.relpath(path, root)] = f.read()
    return files


def call_regex(names):
    """A free call of one of names (not a method reached through . or ->)."""
    return re.compile(r"(?<![\w.>~])(?<!->)(" + "|".join(names) + r")\s*\(")


def library_drive_calls(root):
    """The functions the library folders declare whose bodies reach a drive."""
    sources = read_tree(root, LIBRARY, (".cpp",))
    headers = read_tree(root, LIBRARY, (".h",))
    declared = set()
    for text in headers.values():
        declared.update(declared_names(text.splitlines()))
    bodies = {}  # short name -> the bodies of its definitions
    for code in (strip(t) for t in sources.values()):
        for start, name in functions(code):
            short = name.split("::")[-1]
            body = body_of(code, start, short)
            if body:
                bodies[short] = bodies.get(short, "") + code[body[0]:body[1] + 1]
    reach = set()
    while True:
        known = call_regex([BASE_DRIVE] + [re.escape(n) for n in sorted(reach)])
        grown = {n for n, body in bodies.items()
                 if n not in reach and any(m.group(1) != n for m in known.finditer(body))}
        if not grown:
            break
        reach |= grown
    return sorted(n for n in reach & declared if not re.fullmatch(BASE_DRIVE, n))


def body_of(code, start, short):
    """(open, close) of the body of the definition of short starting at start;
    None for a declaration."""
    paren = code.find("(", code.find(short, start) + len(short))
    if paren < 0:
        return None
    close = matching(code, paren)
    body, semi = code.find("{", close), code.find(";", close)
    if body < 0 or 0 <= semi < body:
        return None
    return body, matching(code, body)


def params(code, open_paren):
    """(type text, name) of each parameter of the list opening at open_paren."""
    close = matching(code, open_paren)
    inner = code[open_paren + 1:close]
    out, depth, start = [], 0, 0
    for i, c in enumerate(inner + ","):
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "," and depth == 0:
            text = inner[start:i].split("=")[0].strip()
            m = re.search(r"([A-Za-z_]\w*)\s*$", text)
            if m:
                out.append((text[:m.start()], m.group(1)))
            start = i + 1
    return out, close


def job_spans(code, forms):
    spans = []
    for m in forms.finditer(code):
        start = code.find("(", m.end() - 1)
        if start < 0:
            continue
        spans.append((start, matching(code, start)))
    return spans


def inside(spans, pos):
    return any(a <= pos <= b for a, b in spans)


def hands_only_to_jobs(code, body_open, callables, spans):
    """True when the body uses a callable parameter, and every callable
    parameter it uses only inside job spans (one called on the caller's
    thread makes no job form)."""
    body_close = matching(code, body_open)
    used = False
    for name in callables:
        uses = [m.start() for m in re.finditer(r"(?<![\w.>])" + re.escape(name) + r"\b",
                                               code[body_open:body_close + 1])]
        if any(not inside(spans, body_open + u) for u in uses):
            return False
        used = used or bool(uses)
    return used


def derived_job_forms(files):
    """Names of the programs' functions and lambdas that hand a callable
    parameter only to job forms (themselves job forms), to a fixed point."""
    forms = set()
    while True:
        regex = re.compile(r"\b(?:" + "|".join(BASE_JOBS + [re.escape(f) for f in sorted(forms)]) + r")\s*\(")
        found = set()
        for code in files.values():
            spans = job_spans(code, regex)
            # Function definitions.
            for start, name in functions(code):
                short = name.split("::")[-1]
                body = body_of(code, start, short)
                if not body:
                    continue
                ps, _ = params(code, code.find("(", code.find(short, start) + len(short)))
                callables = [n for t, n in ps if CALLABLE_TYPE.search(t)]
                if callables and hands_only_to_jobs(code, body[0], callables, spans):
                    found.add(short)
            # Lambdas given a name (a member or variable called later).
            for m in LAMBDA_TO_NAME.finditer(code):
                ps, close = params(code, m.end() - 1)
                body = code.find("{", close)
                if body < 0:
                    continue
                callables = [n for t, n in ps if CALLABLE_TYPE.search(t)]
                if callables and hands_only_to_jobs(code, body, callables, spans):
                    found.add(m.group(1))
        if found <= forms:
            return sorted(forms)
        forms |= found


def main():
    root = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    files = {p: strip(t) for p, t in read_tree(root, ROOMS, (".cpp",)).items()}
    drive_names = [BASE_DRIVE] + library_drive_calls(root) + VOLUME_CALLS
    drive_call = call_regex(drive_names)
    is_drive_name = re.compile(r"^(?:" + "|".join(drive_names) + r")$")
    derived = derived_job_forms(files)
    job_form = re.compile(r"\b(?:" + "|".join(BASE_JOBS + [re.escape(f) for f in derived]) + r")\s*\(")

    # Every drive call outside a job span, by enclosing function. A function
    # named as a drive command (a procedure the window unit defines) is a
    # drive command itself: its callers are checked instead.
    sites = {}  # (file, function) -> [line, ...]
    info = {}
    for path, code in files.items():
        spans, funcs = job_spans(code, job_form), functions(code)
        info[path] = (spans, funcs, {start for start, _ in funcs})
        for m in drive_call.finditer(code):
            if inside(spans, m.start()):
                continue
            fn = enclosing(funcs, m.start())
            if is_drive_name.match(fn.split("::")[-1]):
                continue
            sites.setdefault((path, fn), []).append(code.count("\n", 0, m.start()) + 1)

    def program(path):
        return path.split("/")[0]

    def call_sites(path, fn):
        """Calls of fn, and its name passed on (a callback runs where it is
        handed over), in its own program. A free function is never reached
        through . or ->."""
        short = fn.split("::")[-1]
        member = "::" in fn
        for p, code in files.items():
            if program(p) != program(path):
                continue
            spans, funcs, starts = info[p]
            for m in re.finditer(r"(?<![\w~])" + re.escape(short) + r"\b", code):
                line_start = code.rfind("\n", 0, m.start()) + 1
                if line_start in starts:
                    continue  # its definition (or another's of that name)
                before = code[line_start:m.start()].rstrip()
                if not member and (before.endswith(".") or before.endswith("->")):
                    continue  # a method of that name
                yield p, m.start(), enclosing(funcs, m.start())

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
            inside(info[p][0], pos) or is_drive_name.match(c.split("::")[-1])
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
            if inside(info[p][0], pos) or is_drive_name.match(c.split("::")[-1]) or only_from_jobs(p, c, frozenset()):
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
