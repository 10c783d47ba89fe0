#!/usr/bin/env python3
"""Lists the drive commands the windows send outside a device job.

A drive command is a call of the library's drive procedures and vendor
commands (VP_*, VC_*, VA_*, the GDP bring-up) or of the volume calls that
reach a disk. A call counts as inside a job when it lies in the argument list
of a job start (RunDriveJob, RunPortJob, RunAndWait, RunPageJob, an auxiliary
window's jobs_.Run, JobList::Start and StartForWait, a ui::Job made directly),
or in a function whose every call site (or place its name is handed on, as a
callback) is inside a job, inside a drive procedure, or inside another such
function (however many calls deep). The rest is
printed by file and function: what still runs on a window's thread or on a
thread made by hand.

Usage: scripts/drive_calls_outside_jobs.py [repository root]
"""
import os
import re
import sys

ROOMS = [
    "lineforge/main_window", "lineforge/aux_windows", "lineforge/sorting_windows",
    "lineforge/power_board", "lineforge/settings_pages", "diskscope", "flashpush",
]
DRIVE_CALL = re.compile(
    r"\b(VP_\w+|VC_\w+|VA_\w+|GdpBringUp|RescanDiskLayout|DeleteDriveLayout|DismountDiskVolumes)\s*\(")
JOB_START = re.compile(
    r"\b(RunDriveJob|RunPortJob|RunAndWait|RunPageJob|StartForWait|ReadPage|jobs_\.Run|Drive(?=\s*\(\s*\")|DeviceJobs\(\)\.Start|jobs_\.Start|"
    r"make_unique<ui::Job>|make_unique<qd::ui::Job>|ui::Job\s+\w+|ui::Job>\()\s*\(?")
FUNC_DEF = re.compile(r"^(?!\s)(?!.*;\s*$)[\w:<>,*&\s]*?\b([A-Za-z_]\w*(?:::[A-Za-z_~]\w*)*)\s*\([^;{]*$|"
                      r"^(?!\s)[\w:<>,*&\s]*?\b([A-Za-z_]\w*(?:::[A-Za-z_~]\w*)*)\s*\([^;]*\)\s*(?:const\s*)?(?:override\s*)?\{")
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


def job_spans(code):
    spans = []
    for m in JOB_START.finditer(code):
        start = code.find("(", m.start())
        if start < 0:
            continue
        depth, i = 0, start
        while i < len(code):
            if code[i] == "(":
                depth += 1
            elif code[i] == ")":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        spans.append((start, i))
    return spans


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


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = {}
    for room in ROOMS:
        for dirpath, _, names in os.walk(os.path.join(root, room)):
            for name in sorted(names):
                if name.endswith(".cpp"):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        files[os.path.relpath(path, root)] = strip(f.read())

    def inside(spans, pos):
        return any(a <= pos <= b for a, b in spans)

    # Every drive call outside a job span, by enclosing function. A function
    # named as a drive command (a procedure the window unit defines) is a
    # drive command itself: its callers are checked instead.
    procedure = re.compile(r"^(VP_|VC_|VA_)")
    sites = {}  # (file, function) -> [line, ...]
    info = {}
    for path, code in files.items():
        spans, funcs = job_spans(code), functions(code)
        info[path] = (spans, funcs, {start for start, _ in funcs})
        for m in DRIVE_CALL.finditer(code):
            if inside(spans, m.start()):
                continue
            fn = enclosing(funcs, m.start())
            if procedure.match(fn.split("::")[-1]):
                continue
            sites.setdefault((path, fn), []).append(code.count("\n", 0, m.start()) + 1)

    def call_sites(fn):
        """Calls of fn, and its name passed on (a callback runs where it is
        handed over). A free function is never reached through . or ->."""
        short = fn.split("::")[-1]
        member = "::" in fn
        for p, code in files.items():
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
        calls = list(call_sites(fn))
        ok = bool(calls) and all(
            inside(info[p][0], pos) or procedure.match(c.split("::")[-1])
            or only_from_jobs(p, c, seen | {(path, fn)})
            for p, pos, c in calls)
        if not seen:
            memo[(path, fn)] = ok
        return ok

    reached_only_from_jobs = {(path, fn) for (path, fn) in sites if only_from_jobs(path, fn, frozenset())}

    outside = {k: v for k, v in sites.items() if k not in reached_only_from_jobs}
    print("Drive commands sent outside a device job (file: function: lines):")
    for (path, fn), lines in sorted(outside.items()):
        print(f"  {path}: {fn}: {', '.join(map(str, lines))}")
    if not outside:
        print("  none")
    print(f"Helpers reached only from jobs: {len(reached_only_from_jobs)}")
    for path, fn in sorted(reached_only_from_jobs):
        print(f"  {path}: {fn}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
