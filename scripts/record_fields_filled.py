#!/usr/bin/env python3
"""Checks that every field of the shared records that product code reads is
written by product code.

The shared records are the global records the device library declares in
qdlib/records (`extern TYPE Name;`: AP_INIState, AP_FlashSet, AP_Instance,
AP_RDT_PARA_MAP, ...) with the record types their fields hold. For every
field the check finds where the code names it (`.field`, `->field`,
`&TYPE::field`, `offsetof(TYPE, field)`) and sorts each use into a write or
a read:
  - a write: an assignment to it (`=`, `+=`, ..., `++`, `--`, also through
    an index or a member of it), its address taken (`&x.field`, a member
    pointer), a member pointer or offset in a table, the first argument of a
    filler (memcpy, memset, CopyText, snprintf, std::fill, ...) or the last
    of std::copy / std::copy_n, or an array field handed bare to a function
    that is not a known reader (it may fill it);
  - a read: every other use.
Product code is every folder but the tests, the test data, the simulated
world (it stands in for drives; it fills no host record) and the scripts.
A field that product code reads and that no product code writes fails the
check (whether only tests write it or nothing does), unless it stands in
scripts/record_fields_without_writer.txt with its reason. An entry of that
list whose field product code now writes, or reads no longer, or that names
no field, is stale and fails the check too.

Usage: scripts/record_fields_filled.py [tree] [--list]
  tree    another tree to check (a test's), with its own list
  --list  prints every field with its product writers and readers
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cxx_reader import IDENT, clean, close_of  # noqa: E402

RECORDS = "qdlib/records"
GLOBALS = {}  # global name: record type, as qdlib/records declares them
LIST = "scripts/record_fields_without_writer.txt"
NOT_PRODUCT = {"tests", "testdata", "sim", "scripts", "docs", "build", ".git"}
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc")

EXTERN = re.compile(r"\bextern\s+(?:const\s+)?(" + IDENT + r")\s+(" + IDENT + r")\s*[\[;]")
STRUCT = re.compile(r"\b(?:struct|union)\s+(" + IDENT + r")\s*(?::[^{;]*)?\{")
ASSIGN_AFTER = re.compile(r"\s*(?:=(?!=)|\+=|-=|\*=|/=|%=|&=|\|=|\^=|<<=|>>=|\+\+|--)")
# Functions whose first argument they fill; std::copy and copy_n fill their last.
FILL_FIRST = {"memcpy", "memset", "memmove", "CopyText", "strcpy", "strncpy", "strcat", "strncat", "snprintf",
              "sprintf", "vsnprintf", "fill", "fill_n", "iota", "swap"}
FILL_LAST = {"copy", "copy_n", "copy_backward", "transform"}
# Functions that take the field by reference to fill it later (the settings
# file's and the settings pages' tables of keys and controls).
BINDERS = {"F", "FLD", "offsetof", "swap", "exchange"}
# Functions that only read an array handed to them.
READERS = {"DebugTrace", "DebugTraceToFile", "printf", "fprintf", "strlen", "strnlen", "strcmp", "strncmp",
           "memcmp", "strchr", "strstr", "string", "string_view", "fromLatin1", "fromUtf8", "fromLocal8Bit",
           "size", "sizeof", "begin", "end", "cbegin", "cend", "data", "Format", "atoi", "strtol", "strtoul",
           "find", "equal", "count", "any_of", "all_of", "none_of", "max_element", "min_element", "stoi",
           "TextOf", "SafeText", "QString", "QByteArray", "QLatin1String", "ToHex", "Escape", "isdigit"}


def product_files(root):
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        top = rel.split(os.sep)[0]
        if top in NOT_PRODUCT or (rel != "." and top.startswith(".")):
            dirs[:] = []
            continue
        for name in sorted(files):
            if name.endswith(SOURCE_EXT):
                yield os.path.join(base, name)


def test_files(root):
    for folder in ("tests",):
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if name.endswith(SOURCE_EXT):
                    yield os.path.join(base, name)


def line_of(code, at):
    return code.count("\n", 0, at) + 1


def members(body):
    """(name, offset in body, is array) of the data members of a struct body."""
    out = []
    start = 0
    i = 0
    while i < len(body):
        c = body[i]
        if c in "({[":
            i = close_of(body, i) + 1
            continue
        if c == ";":
            out.extend(declarators(body[start:i], start))
            start = i + 1
        i += 1
    return out


def top_level_commas(text, opens, closes):
    """The offsets of the commas of text outside the brackets opens/closes."""
    depth = 0
    for k, ch in enumerate(text):
        if ch in opens:
            depth += 1
        elif ch in closes:
            depth -= 1
        elif ch == "," and depth == 0:
            yield k


def declarators(stmt, base):
    text = stmt.strip()
    if not text or re.match(r"(?:using|typedef|static|friend|enum|template|constexpr|static_assert|public|private"
                            r"|protected)\b", text):
        return []
    if text.startswith(("struct", "union")) and "{" in text:
        return []
    if "(" in re.sub(r"\[[^\]]*\]|\{[^}]*\}|=.*", "", text, flags=re.S):
        return []  # a method or a constructor
    out = []
    # Split the declarators at commas outside brackets.
    parts, last = [], 0
    for k in top_level_commas(stmt, "<([{", ">)]}"):
        parts.append((last, stmt[last:k]))
        last = k + 1
    parts.append((last, stmt[last:]))
    for off, part in parts:
        head = re.split(r"=|\{", part, maxsplit=1)[0]
        head = re.sub(r":\s*\d+\s*$", "", head)  # a bit-field
        array = "[" in head or re.search(r"\bstd::(?:array|vector|string)\b", head) is not None
        head = re.sub(r"\[[^\]]*\]", "", head).rstrip()
        m = re.search(r"(" + IDENT + r")\s*$", head)
        if m:
            out.append((m.group(1), base + off + m.start(1), array))
    return out


def records(root):
    """{type: (file, code, body start, [(field, offset, array)])} of the shared records."""
    folder = os.path.join(root, RECORDS)
    structs, globals_ = {}, {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".h"):
            continue
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8", errors="replace") as f:
            code = clean(f.read())
        for m in EXTERN.finditer(code):
            globals_[m.group(2)] = m.group(1)
        for m in STRUCT.finditer(code):
            open_at = m.end() - 1
            body = code[open_at + 1:close_of(code, open_at)]
            structs[m.group(1)] = (os.path.relpath(path, root), code, open_at + 1, members(body))
    global GLOBALS
    GLOBALS = dict(globals_)
    # The records of the globals and, in turn, the record types their fields hold.
    chosen, todo = {}, [t for t in sorted(set(globals_.values())) if t in structs]
    while todo:
        t = todo.pop()
        if t in chosen:
            continue
        chosen[t] = structs[t]
        rel, code, start, fields = structs[t]
        for field, at, _ in fields:
            decl = code[code.rfind(";", 0, start + at) + 1:start + at]
            for other in re.findall(IDENT, decl):
                if other in structs and other not in chosen:
                    todo.append(other)
    return chosen


def expression_start(code, i):
    """Start of the object expression that ends just before offset i (the . or ->)."""
    j = i
    while j > 0:
        c = code[j - 1]
        if c.isalnum() or c in "_.":
            j -= 1
        elif c == ">" and j >= 2 and code[j - 2] == "-":
            j -= 2
        elif c == ":" and j >= 2 and code[j - 2] == ":":
            j -= 2
        elif c in ")]":
            depth, k = 0, j - 1
            while k >= 0:
                if code[k] in ")]":
                    depth += 1
                elif code[k] in "([":
                    depth -= 1
                    if depth == 0:
                        break
                k -= 1
            j = k
        else:
            break
    return j


def expression_end(code, i):
    """End of the access chain starting at i (indexes and further members)."""
    n = len(code)
    while True:
        k = i
        while k < n and code[k] in " \t\n":
            k += 1
        if k < n and code[k] == "[":
            i = close_of(code, k) + 1
        elif code.startswith(".", k) and not code.startswith("..", k):
            m = re.match(r"\.\s*" + IDENT, code[k:])
            if not m:
                return i
            i = k + m.end()
        elif code.startswith("->", k):
            m = re.match(r"->\s*" + IDENT, code[k:])
            if not m:
                return i
            i = k + m.end()
        else:
            return i


def enclosing_call(code, start, end):
    """(callee, argument index, argument is exactly code[start:end], is last argument) or None."""
    depth, k = 0, start - 1
    index = 0
    while k >= 0:
        c = code[k]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                break
            depth -= 1
        elif c == "," and depth == 0:
            index += 1
        elif c == ";" and depth == 0:
            return None
        k -= 1
    if k < 0 or code[k] != "(":
        return None
    m = re.search(r"(" + IDENT + r")\s*(?:<[^<>()]*>)?\s*$", code[max(0, k - 200):k])
    callee = m.group(1) if m else ""
    close = close_of(code, k)
    comma = code.rfind(",", k, start)
    before = code[(comma if comma >= 0 else k) + 1:start].strip()
    rest = code[end:close]
    # The argument ends at the next comma outside brackets; none: it is the last.
    after_arg, last = rest, True
    for n in top_level_commas(rest, "([{", ")]}"):
        after_arg, last = rest[:n], False
        break
    # Bare when nothing but the field (or its address) stands in the argument.
    bare = before in ("", "&") and after_arg.strip() == ""
    return callee, index, bare, last


BINDING = re.compile(r"\s*(?:auto|[\w:]+(?:<[^;=]*>)?)\s*([&*])\s*" + IDENT + r"\s*=")


def enclosing_brace(code, start):
    """The bracket that holds offset start, or ''."""
    depth, k = 0, start - 1
    while k >= 0:
        c = code[k]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                return c
            depth -= 1
        elif c == ";" and depth == 0:
            return ""
        k -= 1
    return ""


def classify(code, dot, name_end, array):
    """'write' or 'read' for the use of a field whose name ends at name_end
    and whose member operator starts at dot."""
    end = expression_end(code, name_end)
    if ASSIGN_AFTER.match(code, end):
        return "write"
    # An element of an array field is a value like any other.
    decays = array and "[" not in code[name_end:end]
    start = expression_start(code, dot)
    before = code[:start].rstrip()
    if before.endswith("&") and not before.endswith("&&"):
        return "write"
    if before.endswith(("++", "--")):
        return "write"
    # Bound to a reference (or, an array, to a pointer) that is not const.
    head = code[max(code.rfind(c, 0, start) for c in ";{}") + 1:start]
    m = BINDING.match(head)
    if m and not re.search(r"\bconst\b", head[:m.end()]) and (m.group(1) == "&" or decays):
        return "write"
    # An array in a table of bindings ({"key", record.field}).
    k = start - 1
    while k >= 0 and code[k] in " \t\n":
        k -= 1
    if decays and k >= 0 and code[k] in "{," and enclosing_brace(code, start) == "{":
        return "write"
    call = enclosing_call(code, start, end)
    if call:
        callee, index, bare, last = call
        if callee in FILL_FIRST and index == 0:
            return "write"
        if callee in FILL_LAST and last:
            return "write"
        if callee in BINDERS and bare:
            return "write"
        if decays and bare and callee not in READERS and callee not in FILL_FIRST | FILL_LAST:
            return "write"
    return "read"


DECLARED = r"\b((?:\w+\s*::\s*)*\w+)(?:<[^;(){}]*?>)?\s*(?:const\s*)?[&*]*\s*\bNAME\b\s*(=|;|\(|\{|,|\)|\[)"
NOT_TYPES = {"return", "const", "else", "case", "goto", "delete", "new", "throw", "sizeof", "if", "while"}


def root_type(code, start, dot, globals_, cache):
    """The type of the object a field is taken from, when the object is one
    name (a global, a variable or a parameter of the file) whose declaration
    the file shows; None when unknown."""
    obj = code[start:dot].strip()
    m = re.fullmatch(r"(" + IDENT + r")\s*(?:\[[^\]]*\])*", obj)
    if not m:
        return None
    name = m.group(1)
    if name in globals_:
        return globals_[name]
    if name not in cache:
        cache[name] = list(re.finditer(DECLARED.replace("NAME", re.escape(name)), code))
    found = None
    for d in cache[name]:
        if d.end() > start:
            break
        found = d
    if not found:
        return None
    t = re.sub(r"\s", "", found.group(1)).split("::")[-1]
    if t in NOT_TYPES:
        return None
    if t == "auto" and found.group(2) == "=":
        init = re.match(r"\s*&?\s*(" + IDENT + r")\s*(?:\[[^\]]*\])*\s*[;,)]", code[found.end():])
        return globals_.get(init.group(1)) if init else None
    return t


def uses(root, files, fields, recs, globals_):
    """{field: {"write": [(file, line)], "read": [...]}} over the files.
    A use on an object of a type the file declares counts only when that
    type is a record holding the field (a same-named field of another
    structure is not the record's)."""
    names = {f for f, _ in fields}
    arrays = {f for f, a in fields if a}
    holders = {}
    for t, (_, _, _, members_) in recs.items():
        for f, _, _ in members_:
            holders.setdefault(f, set()).add(t)
    out = {f: {"write": [], "read": []} for f in names}
    access = re.compile(r"(\.|->)\s*(" + IDENT + r")\b")
    pointer = re.compile(r"&\s*" + IDENT + r"\s*::\s*(" + IDENT + r")\b")
    offset = re.compile(r"\boffsetof\s*\(\s*" + IDENT + r"\s*,\s*(" + IDENT + r")")
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            code = clean(f.read())
        rel = os.path.relpath(path, root)
        cache = {}
        for m in access.finditer(code):
            name = m.group(2)
            if name not in names:
                continue
            if code[m.end():].lstrip().startswith("("):
                continue  # a method of that name
            t = root_type(code, expression_start(code, m.start()), m.start(), globals_, cache)
            if t is not None and t not in holders[name]:
                continue
            kind = classify(code, m.start(), m.end(), name in arrays)
            out[name][kind].append((rel, line_of(code, m.start())))
        for rx in (pointer, offset):
            for m in rx.finditer(code):
                if m.group(1) in names:
                    out[m.group(1)]["write"].append((rel, line_of(code, m.start())))
    return out


def read_list(root):
    entries = {}
    path = os.path.join(root, LIST)
    if not os.path.exists(path):
        return entries, path
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip() if line.lstrip().startswith("#") else line.strip()
            if not text:
                continue
            key, _, reason = text.partition(" ")
            entries[key] = (n, reason.strip())
    return entries, path


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    listing = "--list" in argv
    root = os.path.abspath(args[0]) if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    recs = records(root)
    fields = {}
    for t, (rel, code, start, members_) in recs.items():
        for name, at, array in members_:
            fields.setdefault(name, []).append((t, rel, line_of(code, start + at), array))
    pairs = [(f, any(a for _, _, _, a in where)) for f, where in fields.items()]
    product = uses(root, list(product_files(root)), pairs, recs, GLOBALS)
    tests = uses(root, list(test_files(root)), pairs, recs, GLOBALS)
    listed, list_path = read_list(root)
    faults = []
    for name in sorted(fields):
        for t, rel, line, _ in fields[name]:
            w, r = product[name]["write"], product[name]["read"]
            key = t + "::" + name
            if listing:
                print("%s: writers %s; readers %s" % (key, ", ".join("%s:%d" % u for u in w[:3]) or "none",
                                                      ", ".join("%s:%d" % u for u in r[:3]) or "none"))
            if r and not w and key not in listed:
                by_tests = tests[name]["write"]
                who = ("written only by tests (%s:%d)" % by_tests[0]) if by_tests else "written by no product code"
                faults.append("%s:%d: %s is read (%s:%d) and %s" % (rel, line, key, r[0][0], r[0][1], who))
    for key, (n, reason) in sorted(listed.items(), key=lambda kv: kv[1][0]):
        t, _, name = key.partition("::")
        if name not in fields or all(t != ft for ft, _, _, _ in fields[name]):
            faults.append("%s:%d: %s names no field of the shared records" % (os.path.relpath(list_path, root), n,
                                                                              key))
        elif product[name]["write"]:
            faults.append("%s:%d: %s is written by %s:%d now: its entry is stale" %
                          ((os.path.relpath(list_path, root), n, key) + product[name]["write"][0]))
        elif not product[name]["read"]:
            faults.append("%s:%d: %s is read by no product code now: its entry is stale" %
                          (os.path.relpath(list_path, root), n, key))
        elif not reason:
            faults.append("%s:%d: %s stands without its reason" % (os.path.relpath(list_path, root), n, key))
    for f in faults:
        print(f)
    print("Record field faults: %d; fields listed with their reasons: %d" % (len(faults), len(listed)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
