"""A small reader of C++ sources, shared by the code's own checks
(drive_calls_outside_jobs.py, drive_functions_rows.py): enough of the
language to blank comments and strings, find where each function's body
begins and ends (free functions, methods in and out of their class, lambdas
held by a variable), what lies outside every function, and the bodies of
macros."""
import re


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


DIGIT_SEPARATOR = re.compile(r"(?<![\w'])\d[\w.]*(?:'[0-9A-Za-z]+)+")
PREPROCESSOR = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
IDENT = r"[A-Za-z_]\w*"
NAME_BEFORE_PAREN = re.compile(r"((?:" + IDENT + r"\s*::\s*)*~?(?:operator\s*[^\s(]+|" + IDENT + r"))\s*$")
NAMESPACE = re.compile(r"^(?:inline\s+)?namespace\b\s*([\w:\s]*)$")
EXTERN_C = re.compile(r"^extern\s*\"\s*\"$")
CLASS = re.compile(r"^(?:template\s*<.*>\s*)?(?:class|struct|union)\b(?:\s+(" + IDENT + r"))?[^(=]*$", re.S)
ENUM = re.compile(r"^enum\b")
CLASS_NAME = re.compile(r"(?<!enum )\b(?:class|struct|union)\s+(" + IDENT + r")")
NOT_NAMES = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignas", "alignof", "noexcept",
             "static_assert", "requires", "__attribute__", "catch", "throw", "new", "delete"}


def clean(text):
    """Comments, strings, preprocessor lines and digit separators blanked (offsets kept)."""
    text = DIGIT_SEPARATOR.sub(lambda m: m.group(0).replace("'", "0"), text)
    code = strip(text)
    return PREPROCESSOR.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), code)


DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(" + IDENT + r")(\([^)\n]*\))?((?:[^\n]*\\\n)*[^\n]*)", re.M)


def macros(text):
    """(name, body) of each #define of a source: the body with comments and
    strings blanked and continued lines joined. clean() blanks these lines,
    so a check that must see what a macro puts where it is used reads them
    here."""
    code = strip(text)
    return [(m.group(1), m.group(3).replace("\\\n", " ")) for m in DEFINE.finditer(code)]


def close_of(code, i):
    """Offset of the bracket closing the one at i (len(code) when unclosed)."""
    pairs = {"(": ")", "{": "}", "[": "]", "<": ">"}
    opening, closing = code[i], pairs[code[i]]
    depth = 0
    for j in range(i, len(code)):
        if code[j] == opening:
            depth += 1
        elif code[j] == closing:
            depth -= 1
            if depth == 0:
                return j
    return len(code)


def top_level(text, chars):
    """Offsets of chars in text outside (), [], {} and template brackets."""
    out, depth, angle = [], 0, 0
    for i, c in enumerate(text):
        if c in chars and depth == 0 and angle == 0:
            out.append(i)
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" and depth == 0 and re.search(r"\w\s*$", text[:i]) and not text[i + 1:i + 2] in "<=":
            angle += 1
        elif c == ">" and depth == 0 and angle > 0 and text[i - 1] != "-":
            angle -= 1
    return out


def split_args(text):
    """The top-level comma-separated parts of a bracket's inside."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text + ","):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    return [p for p in parts if p] if any(parts) else []


def arity(params):
    """(fewest, most) arguments a parameter list takes (most None: variadic)."""
    ps = [p for p in split_args(params) if p != "void"]
    if ps and ps[-1].endswith("..."):
        return len([p for p in ps[:-1] if "=" not in p]), None
    return len([p for p in ps if "=" not in p]), len(ps)


class Function:
    """One function definition of a source."""

    def __init__(self, name, classes, namespaces, local, params, body):
        self.name = name            # as the table names it: Class::Method, or the free function's name
        self.classes = classes      # the classes it is a member of, outermost first
        self.namespaces = namespaces
        self.local = local          # static or in an unnamed namespace
        self.params = params
        self.body = body            # (open, close) of its body
        self.short = name.split("::")[-1]


def definitions(code, class_names=frozenset()):
    """Every function defined in a cleaned source (free functions, methods in
    and out of their class, lambdas held by a variable outside any function),
    the spans of code outside any function and the functions declared:
    (functions, outside, declared) where outside holds (start, end, name) of
    each namespace-level statement, name being what it declares when known,
    and declared (name, parameters) of each declaration."""
    funcs, outside, declared = [], [], []
    stack = []  # (kind, name): namespace, anon, class, other
    head = 0
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c == ";":
            outside.append((head, i, declared_name(code[head:i])))
            f = function_head(code, head, i)
            if f and f[0] == "function":
                classes = [s[1] for s in stack if s[0] == "class"]
                declared.append(("::".join(classes + [f[1]]), f[2]))
            head = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            head = i + 1
        elif c == "{" and code.count("(", head, i) > code.count(")", head, i):
            # A braced argument (a default {}) of a declaration's parameters.
            i = close_of(code, i) + 1
            continue
        elif c == "{":
            text = code[head:i].strip()
            flat = re.sub(r"\s+", " ", text)
            namespaces = [s[1] for s in stack if s[0] == "namespace" and s[1]]
            classes = [s[1] for s in stack if s[0] == "class"]
            anon = any(s[0] == "anon" for s in stack)
            m = NAMESPACE.match(flat)
            if m or EXTERN_C.match(flat):
                name = m.group(1).strip() if m else ""
                stack.append(("namespace" if name else "anon" if m else "extern", name))
                head = i + 1
            elif ENUM.match(flat) or (CLASS.match(flat) and "=" not in flat):
                kind = "other" if ENUM.match(flat) else "class"
                stack.append((kind, CLASS.match(flat).group(1) or "" if kind == "class" else ""))
                head = i + 1
            else:
                f = function_head(code, head, i)
                if f and f[0] == "init":
                    # A member's braced initializer in a constructor's list.
                    i = close_of(code, i) + 1
                    continue
                close = close_of(code, i)
                if f:
                    kind, name, params, static = f
                    parts = name.split("::")
                    own = [p for p in parts[:-1] if p in class_names]
                    spaces = [p for p in parts[:-1] if p not in class_names]
                    qual = "::".join(classes + own + [parts[-1]])
                    funcs.append(Function(qual, classes + own, namespaces + spaces, anon or static, params, (i, close)))
                else:
                    outside.append((head, close, declared_name(text)))
                # Whatever follows the body up to its ';' (a variable's
                # initializer ends there) belongs to the namespace level.
                i = close + 1
                head = i
                continue
        i += 1
    return funcs, outside, declared


def declared_name(text):
    """The name a namespace-level statement declares (a variable, a function
    declared), or ''."""
    text = text.strip()
    if not text or text.startswith(("using", "typedef", "friend", "template")) and "(" not in text:
        return ""
    eq = top_level(text, "=")
    before = text[:eq[0]] if eq else text
    parens = top_level(before, "(")
    if parens:
        before = before[:parens[0]]
    before = re.sub(r"\[[^\]]*\]\s*$", "", before.strip())
    before = re.sub(r"\{.*$", "", before, flags=re.S)
    m = re.search(r"(" + IDENT + r")\s*$", before)
    return m.group(1) if m else ""


def function_head(code, head, brace):
    """What the text from head to the brace at `brace` opens: ("function",
    name, params, static), ("lambda", variable, params, static) for a lambda
    held by a variable, ("init", ...) for a member's braced initializer in a
    constructor's list, or None."""
    text = code[head:brace]
    # Attributes and types computed from an expression are no parameter lists.
    for m in reversed(list(re.finditer(r"\b(?:__attribute__|decltype|alignas)\s*\(", text))):
        end = close_of(text, m.end() - 1)
        text = text[:m.start()] + re.sub(r"[^\n]", " ", text[m.start():end + 1]) + text[end + 1:]
    static = re.match(r"\s*(?:template\s*<[^{]*>\s*)?(?:\[\[[^\]]*\]\]\s*)?(?:inline\s+|constexpr\s+)*static\b",
                      text) is not None
    eqs = top_level(text, "=")
    opens = top_level(text, "(")
    if eqs and (not opens or eqs[0] < opens[0]) and "operator" not in text[:eqs[0]]:
        lam = re.match(r"\s*\[[^\]]*\]\s*(\()?", text[eqs[0] + 1:])
        if not lam:
            return None
        name = declared_name(text[:eqs[0]])
        params = ""
        if lam.group(1):
            p = eqs[0] + 1 + lam.end(1) - 1
            params = text[p + 1:close_of(text, p)]
        return ("lambda", name, params, static) if name else None
    if not opens:
        return None
    m = NAME_BEFORE_PAREN.search(text[:opens[0]])
    if not m:
        return None
    name = re.sub(r"\s+", "", m.group(1))
    if name.split("::")[-1] in NOT_NAMES or not re.search(r"\w", text[:m.start(1)] + name):
        return None
    after = text[close_of(text, opens[0]) + 1:]
    colon = re.search(r"(?<!:):(?!:)", after)
    if colon and re.search(r"[\w>]\s*$", after):
        return ("init", name, "", static)
    return ("function", name, text[opens[0] + 1:close_of(text, opens[0])], static)
