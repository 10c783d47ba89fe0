#!/usr/bin/env python3
"""Checks that every program function that talks to a drive has a fault-matrix row.

A function talks to a drive when it names one of the library's drive
functions: a procedure or command VP_*, VA_*, VC_* (the standard commands
VC_STD_*, the diagnostic firmware's VC_GDP_*, the bridges' firmware download
and commit VC_Bridge_*, ...), or a function of the library folders (qdlib/,
sorting/, utildiscovery/) that reaches one however many calls deep and can be
called from another file (the bring-up GdpBringUp, rdt::ReadResultPage,
ListUtilityDrives, ...). A call counts, and so does the function's address
or name handed on (&VC_STD_GetLogPage). Every such function of every folder
but the lower library (qdlib/), the simulated world and the tests: the three
programs, the sorting and discovery folders and whatever folder joins them;
.cpp files and headers (inline functions and methods defined in their
class); a lambda counted in the function that holds it, a lambda held by a
variable outside any function under that variable's name, and any other
drive call outside a function under the name of what it initialises. Each
must either be called by a row of a fault matrix
(tests/lineforge/fault_matrix_test.cpp, tests/flashpush/fault_matrix_test.cpp,
tests/proc/fault_matrix_test.cpp) or be listed below with the reason it has
none. A new drive-talking function with neither fails the check, and so does
a listed one that has gone or has since got a row (its entry is then stale).

A row calls a function when a matrix calls it by its name in its namespace
(not a method of that name, not the matrix's own function of that name) with
a number of arguments that fits it and no other function of that name, or,
for a method, on a variable the matrix declares of its class. Functions that
share a name (overloads, or same-named functions of two files) are told
apart in the table: "name(parameters)" within a file, "name [file]" across.

Usage: scripts/drive_functions_rows.py [tree] [--list]
  tree    another tree to check (a test's): its functions against its
          matrices alone, without this repository's table
  --list  prints every drive-talking function with its row or its reason
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cxx_reader import (IDENT, CLASS_NAME, arity, clean, close_of, definitions,  # noqa: E402
                        split_args)

# The library: its functions that reach a drive are what a checked function
# calls. Not checked here: qdlib (the procedure matrix's own), the simulated
# world, the tests and the tools.
LIBRARY = ["qdlib", "sorting", "utildiscovery"]
NOT_CHECKED = {"qdlib", "sim", "tests", "testdata", "scripts", "docs"}
MATRICES = [
    "tests/lineforge/fault_matrix_test.cpp",
    "tests/flashpush/fault_matrix_test.cpp",
    "tests/proc/fault_matrix_test.cpp",
]
PREFIXED = re.compile(r"\b(?:VP|VC|VA)_\w+")
# Named as commands, but they send nothing (a bridge's block size).
SEND_NOTHING = {"VC_Bridge_VendorBlockBytes"}
# A function named as a library procedure (one a program defines) is one:
# its callers are checked instead.
PROCEDURE = re.compile(r"^(VP_|VC_|VA_)")

WINDOW = ("window handler: its drive work is library procedures with rows of their own, run in a "
          "device job; it adds no verdict of its own")
THROUGH = "one library procedure (or two) with rows of their own, whose verdict it passes on"
DISPLAY = "shows what each read returned; a read that fails shows as failed or blank, and no verdict rests on it"
FLOW = ("a run's flow of steps, each a library procedure with a row or a function with a row here; the "
        "flow's decisions are held by the run engine's tests (tests/lineforge/run_*)")
SCAN = ("the port scan: a port whose drive does not answer its probe is left unmarked (no drive there to work on); "
        "it writes nothing to a drive, and every step after it asks the drive again")
DEVICE_LIST = ("a device list: a drive whose reads fail is listed without what they would have given, or not at all; "
               "no verdict rests on it (an update and each information page ask the drive again)")
# Not reviewed by a row yet: several commands and a decision of its own.
# Its procedures have rows; the function's own handling of their failures
# is held by its program's tests only. docs/reliability.md lists them.
OPEN = "open: no row yet (several commands and a decision of its own)"


def reached_by(row):
    return f"its commands run inside the row of {row}"


# Drive-talking functions without a row of their own, each with the reason.
# A reviewer adds an entry only where a row would test nothing the rows
# named here do not, or marks it OPEN.
NO_ROW = {
    # Diskscope: the information pages, shown as read.
    "TMainForm::GetSSDInfo (diskscope)": DISPLAY,
    "TMainForm::ShowEraseCount (diskscope)": DISPLAY,
    "TMainForm::ShowFWParamInfo (diskscope)": DISPLAY,
    "TMainForm::ShowSMARTInfo (diskscope)": DISPLAY,
    "TMainForm::ShowSSDInfo (diskscope)": DISPLAY,
    "TMainForm::UpdateInfo (diskscope)": DISPLAY,
    "ReadInfoPage": reached_by("Diskscope's system-area readers (the table pages, the PSID page)"),
    "SysVendorRead": reached_by("Diskscope's system-area readers (the table pages, the PSID page)"),
    # Flashpush.
    "ReadFwRevision": DISPLAY + " (the revision shown after an update its row has judged)",
    "VmdUpdate": reached_by("UpdateFirmware (the RST/VMD transport)"),
    "BridgeUpdate": reached_by("UpdateFirmware (the three bridge transports)"),
    # Flashpush's and Diskscope's device lists (utildiscovery).
    "GetQDDevice": DEVICE_LIST,
    "TMainForm::GetQDDevice (diskscope)": DEVICE_LIST,
    "ListUtilityDrives": DEVICE_LIST,
    "BinNameOf": DEVICE_LIST + " (the bin-name cell of a bridged drive's row)",
    # The port scan of the three programs (utildiscovery).
    "GetQDChipConnectedNum [utildiscovery/utility_discovery.cpp]": SCAN,
    "ScanAndPairPorts": SCAN,
    "PairPortsWithDisks": SCAN,
    "PairPort": SCAN,
    "SelectNativeCommandMode": "the native command-mode probe: a refused Identify chooses the other mode, in which "
                               "the drive is asked again",
    # The sorting folder's readers, inside the rows of the procedures that
    # call them (tests/proc/fault_matrix_test.cpp).
    "ReadResultPage": THROUGH,
    "PollUntilDone": reached_by("VP_ScanResultBlock and VP_ScanRDTStatus"),
    "Grade": reached_by("GetDeviceSortResult"),
    "GetDeviceSortResult_ForDornik": reached_by("CheckSortingResults (grading)") + " (GetDeviceSortResult's "
                                     "grading, the MES log written from it)",
    "PortPageReader::Read": reached_by("ParseSortingResult"),
    "PortPageReader::ReadOld": reached_by("SaveSortingResult"),
    "SortingLog::Run": reached_by("SaveSortingLog"),
    "SortingLog::ReadDie": reached_by("SaveSortingLog"),
    "SortingLog::ReadDirectory": reached_by("SaveSortingLog"),
    "ReadLoaderPage": reached_by("ReadStoredIdentity"),
    "ReadDefectList": reached_by("EraseAllItem (bad-block count)") + " and VP_PROC_Preformat's",
    "WriteInheritedList": reached_by("VP_InheritLatterBB") + " and VP_InheritRDT's",
    # Lineforge's auxiliary and sorting windows.
    "TCheckFlashToolForm::EraseBlockButtonClick": WINDOW,
    "TCheckFlashToolForm::FormShow": WINDOW,
    "TCheckFlashToolForm::PageCommand": WINDOW,
    "TDeviceInfoForm::FlashIdPage": DISPLAY,
    "TDeviceInfoForm::FormShow": DISPLAY,
    "TDeviceInfoForm::SramPage": DISPLAY,
    "TDeviceInfoForm::UidPage": DISPLAY,
    "TSortMainForm::ParseSortingResult": WINDOW,
    "SortStatusPanel::GetRDTResult": WINDOW,
    "SortStatusPanel::PollingRDTClick": WINDOW,
    "SortStatusPanel::SORTStatusClick": WINDOW,
    "TNandSweepResultForm::FormShow": WINDOW,
    "TZediVOForm::Check_Pcie_Loop_Back": reached_by("GdpBringUp (loop-back)") + " and VP_Pcie_LoopBack's",
    # Lineforge's main window.
    "JumpPortToLoader": THROUGH,
    "CheckNtfs": reached_by("StartPartitionPort"),
    "TMainForm::CalibrationButtonClick": WINDOW,
    "TMainForm::DramTool1Click": WINDOW,
    "TMainForm::EraseCodeBlockClick": WINDOW,
    "TMainForm::JumpToSystemClick": WINDOW,
    "TMainForm::NandSweepTestClick": WINDOW,
    "TMainForm::ReadChipIDButtonClick": reached_by("ReadChipIdWords") + " (its bring-up: GdpBringUp's)",
    "TMainForm::Test2SpeedButtonClick": WINDOW,
    "AutoDetection::ApplyPart": THROUGH,
    "AutoDetection::CheckPmu": THROUGH,
    "AutoDetection::ReadModule": OPEN,
    "TMainForm::DrawSlot": DISPLAY,
    "TMainForm::SORTButtonClick": WINDOW,
    "FindSortSerial": DISPLAY + " (the serial number the SORT window shows)",
    "TMainForm::EnumUSBDevice": "window handler: runs the port scan in a device job (see GetQDChipConnectedNum)",
    "GetQDChipConnectedNum [lineforge/main_window/device_scan.cpp]": SCAN + "; each answered drive's set-up has "
                                                                      "the row of SetUpAnsweredDrive",
    # Lineforge's run.
    "RunMptSortFlow": FLOW,
    "PortWorker::RunFlow": FLOW,
    "CheckIdemaCapacity": THROUGH,
    "ClearSmartInfo": THROUGH,
    "EraseData": THROUGH,
    "RunMdiFlow": FLOW,
    "RunQcFlow": FLOW,
    "WritePortLogData": DISPLAY + " (the capacity written into the port's log)",
    "RWTestPass": reached_by("RWTestPercentageWithProgress (I/O)"),
}


def key_of(path, fn):
    """The table's name of a function: its own name, with the program for
    names two programs define (Diskscope's TMainForm)."""
    return f"{fn} (diskscope)" if path.startswith("diskscope") and fn.startswith("TMainForm::") else fn


def read_sources(root, folders):
    out = {}
    for folder in folders:
        for dirpath, dirs, names in os.walk(os.path.join(root, folder)):
            # Hidden folders and build trees (a CMake cache) hold no sources.
            dirs[:] = sorted(d for d in dirs
                             if not d.startswith(".") and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        out[os.path.relpath(path, root)] = clean(f.read())
    return out


def checked_folders(root):
    """Every folder of the tree but the library below, the simulated world,
    the tests, the tools and build folders."""
    return sorted(d for d in os.listdir(root)
                  if os.path.isdir(os.path.join(root, d)) and d not in NOT_CHECKED
                  and not d.startswith((".", "build")) and not os.path.exists(os.path.join(root, d, "CMakeCache.txt")))


REFERENCE = re.compile(r"(?<![\w.~])(?<!->)(" + IDENT + r")\b(?!\s*::)")


class Tree:
    """The parsed sources of a tree: which names reach a drive, and where."""

    def __init__(self, root):
        lib = read_sources(root, [f for f in LIBRARY if os.path.isdir(os.path.join(root, f))])
        checked = read_sources(root, checked_folders(root))
        self.code = {**lib, **checked}
        self.checked = sorted(checked)
        classes = set()
        for code in self.code.values():
            classes.update(CLASS_NAME.findall(code))
        self.classes = frozenset(classes)
        self.parsed = {p: definitions(c, self.classes) for p, c in self.code.items()}
        # The library's procedures and commands by their prefix: names some
        # file calls or declares as a function (not the VC_* constants).
        self.prefixed = set()
        for code in self.code.values():
            self.prefixed.update(m.group(0) for m in re.finditer(PREFIXED.pattern + r"(?=\s*\()", code))
        self.prefixed -= SEND_NOTHING
        self.free = {p: {f.short for f in funcs if not f.classes} for p, (funcs, _, _) in self.parsed.items()}
        # Default arguments stand in the declarations.
        self.declared = {}
        for _, _, declared in self.parsed.values():
            for name, params in declared:
                parts = name.split("::")
                self.declared.setdefault((parts[-1], tuple(parts[-2:-1])), []).append(params)
        self.reaching, self.public = self.library_reach(lib)

    def library_reach(self, lib):
        """(path, name) of every free function of the library that reaches a
        drive, and the names of those another file can call."""
        reach, public = set(), set()
        while True:
            grown = False
            for path in lib:
                for f in self.parsed[path][0]:
                    if f.classes or (path, f.short) in reach or PROCEDURE.match(f.short):
                        continue
                    if self.drive_refs(path, f.short, f.body[0], f.body[1], reach, public):
                        reach.add((path, f.short))
                        if not f.local:
                            public.add(f.short)
                        grown = True
            if not grown:
                return reach, public

    def drive_refs(self, path, own, start, end, reach=None, public=None):
        """(offset, name) of each name between start and end that reaches a
        drive: a library procedure, or a library function (this file's own
        of that name when it has one)."""
        reach = self.reaching if reach is None else reach
        public = self.public if public is None else public
        code = self.code[path]
        out = []
        for m in REFERENCE.finditer(code, start, end):
            name = m.group(1)
            if name == own:
                continue
            if name in self.prefixed:
                out.append((m.start(), name))
            elif name in self.free[path] if path in self.free else False:
                if (path, name) in reach:
                    out.append((m.start(), name))
            elif name in public:
                out.append((m.start(), name))
        return out

    def drive_functions(self):
        """key -> (path, line, names, Function or None) of every checked
        function (or namespace-level statement) that reaches a drive."""
        defs = {}  # table name -> [(path, Function)]
        for path in self.checked:
            for f in self.parsed[path][0]:
                defs.setdefault(key_of(path, f.name), []).append((path, f))
        found = {}
        code_of = self.code
        for path in self.checked:
            funcs, outside, _ = self.parsed[path]
            for f in funcs:
                if PROCEDURE.match(f.short):
                    continue
                refs = self.drive_refs(path, f.short, f.body[0], f.body[1])
                if refs:
                    key = self.distinct(key_of(path, f.name), path, f, defs)
                    found[key] = (path, code_of[path].count("\n", 0, refs[0][0]) + 1, {r[1] for r in refs}, f)
            for start, end, name in outside:
                if re.match(r"\s*(?:using|typedef|friend)\b", code_of[path][start:end]):
                    continue
                refs = [r for r in self.drive_refs(path, "", start, end) if r[1] != name]
                if refs:
                    key = name or f"(outside any function in {path})"
                    line = code_of[path].count("\n", 0, refs[0][0]) + 1
                    entry = found.setdefault(key, (path, line, set(), None))
                    entry[2].update(r[1] for r in refs)
        return found

    @staticmethod
    def distinct(key, path, f, defs):
        """The table name of one of several functions of a name: with its
        parameters when its file defines others of that name, with its file
        when other files do."""
        same = defs[key]
        if len(same) == 1:
            return key
        name, _, program = key.partition(" ")
        if sum(1 for p, _ in same if p == path) > 1:
            name += "(" + re.sub(r"\s+", " ", f.params.strip()) + ")"
        if any(p != path for p, _ in same):
            name += f" [{path}]"
        return f"{name} {program}" if program else name

    def fits(self, f, args):
        """Whether f takes that many arguments (defaults from its declarations
        too)."""
        lo, hi = arity(f.params)
        for params in self.declared.get((f.short, tuple(f.classes[-1:])), []):
            dlo, dhi = arity(params)
            if dhi == hi:
                lo = min(lo, dlo)
        return lo <= len(args) and (hi is None or len(args) <= hi)

    def candidates(self, f):
        """The functions a call of f's name could be: every one of that name
        (and class) another file can call."""
        out = []
        for path in self.checked:
            for g in self.parsed[path][0]:
                if g.short == f.short and g.classes[-1:] == f.classes[-1:] and not g.local:
                    out.append(g)
        return out




class Matrix:
    def __init__(self, path, code, classes):
        self.path = path
        self.code = code
        funcs, _, _ = definitions(code, classes)
        self.own = {g.short for g in funcs} | set(re.findall(r"\bauto\s+(" + IDENT + r")\s*=\s*\[", code))

    def variables_of(self, cls):
        c = r"(?:" + IDENT + r"\s*::\s*)*" + re.escape(cls)
        found = re.findall(r"\b" + c + r"\s*(?:const\s*)?[&*]*\s*(" + IDENT + r")\s*[;=({,)]", self.code)
        found += re.findall(r"<\s*" + c + r"\s*>\s*(" + IDENT + r")\b", self.code)
        return set(found)

    def calls(self, f):
        """The argument lists of the matrix's calls that can be of f."""
        if f.classes:
            cls = f.classes[-1]
            objects = "|".join(re.escape(v) for v in sorted(self.variables_of(cls)))
            before = r"(?:\b" + re.escape(cls) + r"\s*::\s*" + (r"|\b(?:" + objects + r")\s*(?:\.|->)\s*" if objects else "") + ")"
            rx = re.compile(before + re.escape(f.short) + r"\s*\(")
        else:
            rx = re.compile(r"(?<![\w~.])(?<!->)((?:" + IDENT + r"\s*::\s*)*)" + re.escape(f.short) + r"\s*\(")
        for m in rx.finditer(self.code):
            if not f.classes:
                quals = [q for q in re.split(r"\s*::\s*", m.group(1).strip()) if q] if m.group(1) else []
                spaces = [s for n in f.namespaces for s in n.split("::")]
                if m.group(1) and (quals != spaces[len(spaces) - len(quals):] or len(quals) > len(spaces)):
                    continue
                if not m.group(1) and f.short in self.own:
                    continue
            paren = m.end() - 1
            yield split_args(self.code[paren + 1:close_of(self.code, paren)])


def row_of(tree, f, matrices):
    """The matrix with a call of f (of f alone among the functions of its
    name), or None."""
    if f is None or f.local:
        return None
    others = tree.candidates(f)
    for matrix in matrices:
        for args in matrix.calls(f):
            fitting = [g for g in others if tree.fits(g, args)]
            if fitting == [f]:
                return matrix.path
    return None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    listing = "--list" in sys.argv[1:]
    root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tree = Tree(root)
    found = tree.drive_functions()
    matrices = []
    for rel in MATRICES:
        path = os.path.join(root, rel)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                matrices.append(Matrix(rel, clean(f.read()), tree.classes))
    # The table describes this repository: another tree (a test's) is
    # judged by its matrices alone.
    table = {} if args else NO_ROW
    rowed = {k: row_of(tree, v[3], matrices) for k, v in found.items()}
    missing, stale, rows = [], [], []
    for k, (path, line, calls, _) in sorted(found.items()):
        if rowed[k]:
            rows.append((k, path, rowed[k]))
            if k in table:
                stale.append(f"{k}: has a row in {rowed[k]}; its entry is stale")
        elif k not in table:
            missing.append(f"{path}:{line}: {k} calls {', '.join(sorted(calls))} and has no fault-matrix row")
    for k in sorted(table):
        if k not in found:
            stale.append(f"{k}: no such drive-talking function; its entry is stale")
    if listing:
        open_ones = [k for k in found if not rowed[k] and table.get(k) == OPEN]
        print(f"Drive-talking program functions: {len(found)}, with a row: {len(rows)}, open: {len(open_ones)}")
        for k, path, matrix in rows:
            print(f"  row   {k} ({path}) in {matrix}")
        for k in sorted(table):
            if k in found and not rowed[k]:
                print(f"  none  {k} ({found[k][0]}): {table[k]}")
    for text in missing + stale:
        print(text)
    if missing:
        print("A drive-talking function needs a row in a fault matrix (docs/reliability.md), or, where a row "
              "would test nothing another row does not, an entry with its reason in NO_ROW of this script.")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main())
