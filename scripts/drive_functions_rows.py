#!/usr/bin/env python3
"""Checks that every program function that talks to a drive has a fault-matrix row.

A program function talks to a drive when it calls one of the library's drive
procedures or commands directly: VP_*, VA_*, VC_* (the standard commands
VC_STD_*, the diagnostic firmware's VC_GDP_*, the bridges' firmware download
and commit VC_Bridge_*, ...) or the diagnostic firmware's bring-up
GdpBringUp. Every such function of Lineforge, Diskscope and Flashpush (their
.cpp files, lambdas counted in the function that holds them) must either be
called by a row of a fault matrix (tests/lineforge/fault_matrix_test.cpp,
tests/flashpush/fault_matrix_test.cpp, tests/proc/fault_matrix_test.cpp) or
be listed below with the reason it has none. A new drive-talking function
with neither fails the check, and so does a listed one that has gone or has
since got a row (its entry is then stale).

Usage: scripts/drive_functions_rows.py [tree] [--list]
  tree    another tree to check (a test's): its functions against its
          matrices, without the stale-entry check of this repository's table
  --list  prints every drive-talking function with its row or its reason
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_calls_outside_jobs import enclosing, functions, strip  # noqa: E402

PROGRAMS = ["lineforge", "diskscope", "flashpush"]
MATRICES = [
    "tests/lineforge/fault_matrix_test.cpp",
    "tests/flashpush/fault_matrix_test.cpp",
    "tests/proc/fault_matrix_test.cpp",
]
DRIVE_CALL = re.compile(r"\b(VP_\w+|VA_\w+|VC_\w+|GdpBringUp)\s*\(")
# A function named as a library procedure (one the program defines) is one.
PROCEDURE = re.compile(r"^(VP_|VC_|VA_)")

WINDOW = ("window handler: its drive work is library procedures with rows of their own, run in a "
          "device job; it adds no verdict of its own")
THROUGH = "one library procedure (or two) with rows of their own, whose verdict it passes on"
DISPLAY = "shows what each read returned; a read that fails shows as failed or blank, and no verdict rests on it"
FLOW = ("a run's flow of steps, each a library procedure with a row or a function with a row here; the "
        "flow's decisions are held by the run engine's tests (tests/lineforge/run_*)")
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
    # Lineforge's auxiliary and sorting windows.
    "TCheckFlashToolForm::EraseBlockButtonClick": WINDOW,
    "TCheckFlashToolForm::FormShow": WINDOW,
    "TCheckFlashToolForm::PageCommand": WINDOW,
    "TDeviceInfoForm::FlashIdPage": DISPLAY,
    "TDeviceInfoForm::FormShow": DISPLAY,
    "TDeviceInfoForm::SramPage": DISPLAY,
    "TDeviceInfoForm::UidPage": DISPLAY,
    "TSortMainForm::ParseSortingResult": WINDOW,
    "ReadSortResult": OPEN,
    "SortStatusPanel::GetRDTResult": WINDOW,
    "SortStatusPanel::PollingRDTClick": WINDOW,
    "SortStatusPanel::SORTStatusClick": WINDOW,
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


def drive_functions(root):
    found = {}  # key -> (path, line, calls)
    for program in PROGRAMS:
        for dirpath, _, names in os.walk(os.path.join(root, program)):
            for name in sorted(names):
                if not name.endswith(".cpp"):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    code = strip(f.read())
                funcs = functions(code)
                rel = os.path.relpath(path, root)
                for m in DRIVE_CALL.finditer(code):
                    fn = enclosing(funcs, m.start())
                    if fn == "?" or PROCEDURE.match(fn.split("::")[-1]):
                        continue
                    k = key_of(rel, fn)
                    line = code.count("\n", 0, m.start()) + 1
                    entry = found.setdefault(k, (rel, line, set()))
                    entry[2].add(m.group(1))
    return found


def matrix_codes(root):
    codes = {}
    for rel in MATRICES:
        path = os.path.join(root, rel)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                codes[rel] = strip(f.read())
    return codes


def row_of(fn, codes):
    """The matrix whose rows call fn (a method only where its class is
    named too: a free function of the same name is another function)."""
    parts = fn.split(" ")[0].split("::")
    call = re.compile(r"(?<![\w~])" + re.escape(parts[-1]) + r"\s*\(")
    for rel, code in codes.items():
        if call.search(code) and all(re.search(r"\b" + re.escape(c) + r"\b", code) for c in parts[:-1]):
            return rel
    return None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    listing = "--list" in sys.argv[1:]
    root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = drive_functions(root)
    codes = matrix_codes(root)
    rowed = {k: row_of(k, codes) for k in found}
    missing, stale, rows = [], [], []
    for k, (path, line, calls) in sorted(found.items()):
        if rowed[k]:
            rows.append((k, path, rowed[k]))
            if k in NO_ROW:
                stale.append(f"{k}: has a row in {rowed[k]}; its entry is stale")
        elif k not in NO_ROW:
            missing.append(f"{path}:{line}: {k} calls {', '.join(sorted(calls))} and has no fault-matrix row")
    # The table describes this repository: another tree (a test's) is not
    # held to it.
    if not args:
        for k in sorted(NO_ROW):
            if k not in found:
                stale.append(f"{k}: no such drive-talking function; its entry is stale")
    if listing:
        open_ones = [k for k in found if not rowed[k] and NO_ROW.get(k) == OPEN]
        print(f"Drive-talking program functions: {len(found)}, with a row: {len(rows)}, open: {len(open_ones)}")
        for k, path, matrix in rows:
            print(f"  row   {k} ({path}) in {matrix}")
        for k in sorted(NO_ROW):
            if k in found and not rowed[k]:
                print(f"  none  {k} ({found[k][0]}): {NO_ROW[k]}")
    for text in missing + stale:
        print(text)
    if missing:
        print("A drive-talking function needs a row in a fault matrix (docs/reliability.md), or, where a row "
              "would test nothing another row does not, an entry with its reason in NO_ROW of this script.")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main())
