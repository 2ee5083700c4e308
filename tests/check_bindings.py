#!/usr/bin/env python3
"""Holds what the bindings, the tool and the packaging write again to the one
list of host functions (src/host_functions.h, printed by LIST_PROGRAM) and to
include/sqlr.h's constants:

- the Debian symbols template lists every host function with the version it
  came in;
- the Python package's and the Python example host's ctypes declarations,
  the Node package's koffi declarations, the koffi and P/Invoke declarations
  of the README and docs/API.md and the Mono host's have the list's types,
  and a package loads a function as optional exactly when it came after the
  oldest library the package loads;
- every function a package calls is declared;
- the error-name tables (Python's CODE_NAMES and classes, Node's CODES and
  its ErrorCode type) name each SQLR_ERR_* code at its value;
- every constant a binding names after the header's (PAGE_MORE for
  SQLR_PAGE_MORE) has the header's value, each page option a binding uses
  has the version it came in, the same in both, and the tool names only the
  header's constants, its exit codes one per SQLR_ERR_* code.

    check_bindings.py LIST_PROGRAM SOURCE_DIR
"""

import ast
import ctypes
import glob
import importlib
import os
import re
import subprocess
import sys

list_program, top = sys.argv[1], sys.argv[2]
failures = []
notes = []


def fail(message):
    failures.append(message)


def read(rel):
    with open(os.path.join(top, rel), encoding="utf-8") as f:
        return f.read()


def version_text(number):
    return "%d.%d.%d" % (number // 10000, number // 100 % 100, number % 100)


# --- the list and the header ---------------------------------------------

def run_list(*args):
    return subprocess.run([list_program, *args], check=True, capture_output=True,
                          text=True).stdout.splitlines()


since = {}
for line in run_list():
    name, clears, version, _fuzz = line.split()
    if clears != "internal":
        since[name] = int(version)


def norm_type(t):
    return re.sub(r"\s*\*", " *", " ".join(t.split()))


def split_params(params):
    """[(type, name)] of a parameter list such as "(const char *path, int32_t n)"."""
    inner = params.strip()[1:-1].strip()
    if inner == "void":
        return []
    out = []
    for p in inner.split(","):
        m = re.fullmatch(r"\s*(.*?)\s*\b(\w+)\s*", p)
        out.append((norm_type(m.group(1)), m.group(2)))
    return out


types = {}
for line in run_list("--types"):
    name, ret, params = line.split("\t")
    types[name] = (norm_type(ret), split_params(params))

header = read("include/sqlr.h")
constants = {m.group(1): int(m.group(2))
             for m in re.finditer(r"^#define (SQLR_\w+) (-?\d+)\b", header, re.M)}
# The codes are the block that follows SQLR_OK (SQLR_ERR_CAP is a size).
codes_block = re.search(r"^#define SQLR_OK 0\b.*?\n\n", header, re.M | re.S).group(0)
error_codes = {int(v): k for k, v in re.findall(r"^#define (SQLR_ERR_\w+) (\d+)", codes_block, re.M)}
page_flags = {k: v for k, v in constants.items() if k.startswith("SQLR_PAGE_")}
library_version = constants["SQLR_VERSION_NUMBER"]
first_params_version = since["sqlr_query_params"]

# --- the Debian symbols template ------------------------------------------

template = {}
for line in read("cmake/libsqlr0.symbols").splitlines():
    m = re.fullmatch(r" (sqlr_\w+)@Base (\S+)", line)
    if m:
        template[m.group(1)] = m.group(2)
for name in sorted(set(since) - set(template)):
    fail("cmake/libsqlr0.symbols lacks %s (since %s): a later release would stamp it with "
         "its own version" % (name, version_text(since[name])))
for name in sorted(set(template) - set(since)):
    fail("cmake/libsqlr0.symbols lists %s, which the list does not have" % name)
for name in sorted(set(template) & set(since)):
    if template[name] != version_text(since[name]):
        fail("cmake/libsqlr0.symbols: %s from %s, the list says %s"
             % (name, template[name], version_text(since[name])))

# --- the constants a binding names after the header's ----------------------


def check_constants(where, values):
    """values: name -> value as the binding writes it."""
    for name, value in sorted(values.items()):
        ours = constants.get("SQLR_" + name)
        if ours is not None and value != ours:
            fail("%s: %s = %r, include/sqlr.h has SQLR_%s %d" % (where, name, value, name, ours))
        if name.startswith("PAGE_") and ours is None:
            fail("%s: %s is no page option of include/sqlr.h" % (where, name))


def check_flag_since(where, flag_since):
    for flag, version in sorted(flag_since.items()):
        names = [k for k, v in page_flags.items() if v == flag]
        if not names:
            fail("%s: page option %d is not in include/sqlr.h" % (where, flag))
            continue
        if not first_params_version <= version <= library_version:
            fail("%s: %s since %d, outside %d (sqlr_query_params) .. %d (this version)"
                 % (where, names[0], version, first_params_version, library_version))


def python_constants(tree):
    out = {}
    for node in tree.body:
        if not isinstance(node, ast.Assign) or len(node.targets) != 1:
            continue
        target, value = node.targets[0], node.value
        pairs = []
        if isinstance(target, ast.Name):
            pairs = [(target, value)]
        elif isinstance(target, ast.Tuple) and isinstance(value, ast.Tuple):
            pairs = list(zip(target.elts, value.elts))
        for t, v in pairs:
            if (isinstance(t, ast.Name) and isinstance(v, ast.Constant)
                    and type(v.value) is int):
                out[t.id] = v.value
    return out


# --- ctypes declarations ---------------------------------------------------

CTYPES_RESULT = {"void": {None}, "int32_t": {ctypes.c_int32}, "uint32_t": {ctypes.c_uint32},
                 # an owned text must reach sqlr_free_string: never c_char_p, which copies it
                 "char *": {ctypes.c_void_p}, "const char *": {ctypes.c_char_p}}
CTYPES_PARAM = {"int32_t": {ctypes.c_int32}, "uint32_t": {ctypes.c_uint32},
                "char *": {ctypes.c_void_p}, "const char *": {ctypes.c_char_p},
                "const unsigned char *": {ctypes.c_char_p, ctypes.c_void_p}}


def ctypes_declarations(tree):
    """(name, result, arguments, optional or None) of every tuple in the
    source that begins with a "sqlr_..." string, resolving the aliases it
    assigns from ctypes."""
    aliases = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            t, v = node.targets[0], node.value
            pairs = (zip(t.elts, v.elts) if isinstance(t, ast.Tuple) and isinstance(v, ast.Tuple)
                     else [(t, v)])
            for a, b in pairs:
                if (isinstance(a, ast.Name) and isinstance(b, ast.Attribute)
                        and isinstance(b.value, ast.Name) and b.value.id == "ctypes"):
                    aliases[a.id] = getattr(ctypes, b.attr)

    def resolve(node):
        if isinstance(node, ast.Constant) and node.value is None:
            return None
        if isinstance(node, ast.Name) and node.id in aliases:
            return aliases[node.id]
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) \
                and node.value.id == "ctypes":
            return getattr(ctypes, node.attr)
        raise ValueError("line %d: a type that is not ctypes'" % node.lineno)

    out = []
    for node in ast.walk(tree):
        if (isinstance(node, ast.Tuple) and len(node.elts) in (3, 4)
                and isinstance(node.elts[0], ast.Constant)
                and str(node.elts[0].value).startswith("sqlr_")
                and isinstance(node.elts[2], ast.List)):
            optional = None
            if len(node.elts) == 4:
                optional = node.elts[3].value
            out.append((node.elts[0].value, resolve(node.elts[1]),
                        [resolve(e) for e in node.elts[2].elts], optional))
    return out


def type_name(t):
    return "None" if t is None else "ctypes." + t.__name__


def check_ctypes(where, decls, oldest):
    for name, result, args, optional in decls:
        if name not in types:
            fail("%s declares %s, which the list does not have" % (where, name))
            continue
        ret, params = types[name]
        if result not in CTYPES_RESULT[ret]:
            fail("%s: %s returns %s, the list says %s" % (where, name, type_name(result), ret))
        if len(args) != len(params):
            fail("%s: %s takes %d arguments, the list %d" % (where, name, len(args), len(params)))
        for i, (arg, (ctype, pname)) in enumerate(zip(args, params)):
            if arg not in CTYPES_PARAM[ctype]:
                fail("%s: %s argument %d (%s) is %s, the list says %s"
                     % (where, name, i + 1, pname, type_name(arg), ctype))
        if optional is not None and optional != (since[name] > oldest):
            fail("%s: %s (since %d) is %s, but the oldest library the package loads is %d"
                 % (where, name, since[name], "optional" if optional else "required", oldest))


def missing_note(where, declared):
    lacks = [n for n in types if n not in declared]
    if lacks:
        notes.append("%s declares no %s (it calls none of them)" % (where, ", ".join(lacks)))


# --- the Python package ---------------------------------------------------

sys.path.insert(0, os.path.join(top, "bindings", "python"))
sys.dont_write_bytecode = True
py_native = importlib.import_module("sqlr._native")
py_errors = importlib.import_module("sqlr._errors")
PY = "bindings/python/sqlr/_native.py"

py_tree = ast.parse(read(PY))
py_decls = ctypes_declarations(py_tree)
check_ctypes(PY, py_decls, py_native.OLDEST_LIBRARY)
py_declared = {d[0] for d in py_decls}
required = [since[n] for n, _, _, opt in py_decls if not opt and n in since]
if required and py_native.OLDEST_LIBRARY != max(required):
    fail("%s: OLDEST_LIBRARY %d, but the functions it requires came up to %d"
         % (PY, py_native.OLDEST_LIBRARY, max(required)))
missing_note(PY, py_declared)

# Native sets each function as an attribute named without the prefix.
package_text = "".join(read(os.path.relpath(p, top)) for p in
                       sorted(glob.glob(os.path.join(top, "bindings/python/sqlr/*.py"))))
for name in types:
    short = name[len("sqlr_"):]
    if name not in py_declared and re.search(r"\b(lib|self|_lib)\.%s\(" % short, package_text):
        fail("the Python package calls %s without declaring it in %s" % (name, PY))

check_constants(PY, python_constants(py_tree))
py_flag_names = {k for k in python_constants(py_tree) if k.startswith("PAGE_")}
py_flags = {getattr(py_native, k) for k in py_flag_names}
if set(py_native.PAGE_FLAG_SINCE) != py_flags:
    fail("%s: PAGE_FLAG_SINCE covers %s, the package names %s"
         % (PY, sorted(py_native.PAGE_FLAG_SINCE), sorted(py_flags)))
check_flag_since(PY, py_native.PAGE_FLAG_SINCE)
if py_native.MAX_TIME_LIMIT_MS != constants["SQLR_OP_TIMEOUT_SECS"] * 1000:
    fail("%s: MAX_TIME_LIMIT_MS %d, not SQLR_OP_TIMEOUT_SECS seconds"
         % (PY, py_native.MAX_TIME_LIMIT_MS))

PE = "bindings/python/sqlr/_errors.py"
if py_errors.CODE_NAMES != error_codes:
    fail("%s: CODE_NAMES %s differs from include/sqlr.h's %s"
         % (PE, py_errors.CODE_NAMES, error_codes))
if sorted(py_errors._BY_CODE) != sorted(error_codes):
    fail("%s: classes for codes %s, include/sqlr.h has %s"
         % (PE, sorted(py_errors._BY_CODE), sorted(error_codes)))
if py_errors.Error.code != constants["SQLR_ERR_OTHER"]:
    fail("%s: Error.code %d is not SQLR_ERR_OTHER" % (PE, py_errors.Error.code))

# --- the Python example host ----------------------------------------------

EX = "examples/sqlr_demo.py"
ex_tree = ast.parse(read(EX))
ex_decls = ctypes_declarations(ex_tree)
check_ctypes(EX, ex_decls, 0)
check_constants(EX, python_constants(ex_tree))

# --- the Node package ------------------------------------------------------

KOFFI_RESULT = {
    # SqlrText is the packages' disposable string, which koffi frees through
    # sqlr_free_string; void * is the pointer itself, for the host to free.
    # Never a const char *: koffi would copy the text and lose the pointer.
    "char *": {"SqlrText", "void *"},
}
KOFFI_PARAM = {"char *": {"void *"}, "const unsigned char *": {"const uint8_t *", "void *"}}


def koffi_declarations(where, text):
    """{name: (key, result, [(type, name)], optional)} of every lib.func(...)
    or optional(...) in the text; key is the name it is kept under, if any."""
    out = {}
    for m in re.finditer(r"(?:(\w+): |const (\w+) = )?\b(lib\.func|optional)\("
                         r"""((?:\s*(['"])[^'"]*\5\s*\+?)+)\)""", text):
        decl = "".join(re.findall(r"""['"]([^'"]*)['"]""", m.group(4)))
        d = re.fullmatch(r"\s*(.*?)\s*\b(sqlr_\w+)\s*(\(.*\))\s*", decl)
        if d is None:
            fail("%s: cannot read the declaration %r" % (where, decl))
            continue
        out[d.group(2)] = (m.group(1) or m.group(2), norm_type(d.group(1)),
                           split_params(d.group(3)), m.group(3) == "optional")
    return out


def check_koffi(where, decls, names_too):
    for name, (key, ret, params, _optional) in sorted(decls.items()):
        if name not in types:
            fail("%s declares %s, which the list does not have" % (where, name))
            continue
        if key is not None and key != name:
            fail("%s: %s is declared as %s" % (where, key, name))
        want_ret, want_params = types[name]
        if ret not in KOFFI_RESULT.get(want_ret, {want_ret}):
            fail("%s: %s returns %s, the list says %s" % (where, name, ret, want_ret))
        if len(params) != len(want_params):
            fail("%s: %s takes %d arguments, the list %d"
                 % (where, name, len(params), len(want_params)))
        for (t, n), (wt, wn) in zip(params, want_params):
            if t not in KOFFI_PARAM.get(wt, {wt}) or (names_too and n != wn):
                fail("%s: %s argument %s %s, the list says %s %s (koffi takes it as %s)"
                     % (where, name, t, n, wt, wn, " or ".join(sorted(KOFFI_PARAM.get(wt, {wt})))))


NJ = "bindings/node/lib/native.js"
node_decls = koffi_declarations(NJ, read(NJ))
check_koffi(NJ, node_decls, True)
if node_decls.get("sqlr_free_string", (None, None, [("void *", "")]))[2][0][0] != "void *":
    fail("%s: sqlr_free_string must take the pointer, void *" % NJ)
node_flags_text = read("bindings/node/lib/flags.js")
node_oldest = int(re.search(r"^const OLDEST_LIBRARY = (\d+);", node_flags_text, re.M).group(1))
for name, (_key, _ret, _params, optional) in sorted(node_decls.items()):
    if name in since and name != "sqlr_free_string" and optional != (since[name] > node_oldest):
        fail("%s: %s (since %d) is %s, but the oldest library the package loads is %d"
             % (NJ, name, since[name], "optional" if optional else "required", node_oldest))
required = [since[n] for n, (_, _, _, opt) in node_decls.items() if not opt and n in since]
if node_oldest != max(required):
    fail("bindings/node/lib/flags.js: OLDEST_LIBRARY %d, but the functions the package "
         "requires came up to %d" % (node_oldest, max(required)))
missing_note(NJ, node_decls)

node_sources = {os.path.relpath(p, top): read(os.path.relpath(p, top)) for p in
                [os.path.join(top, "bindings/node/index.js")]
                + sorted(glob.glob(os.path.join(top, "bindings/node/lib/*.js")))}
for where, text in node_sources.items():
    for name in sorted(set(re.findall(r"\bnative\.(sqlr_\w+)", text))):
        if name not in node_decls:
            fail("%s calls %s, which %s does not declare" % (where, name, NJ))
    check_constants(where, {m.group(1): int(m.group(2)) for m in
                            re.finditer(r"^const (\w+) = (-?\d+);", text, re.M)})

node_since = {}
for m in re.finditer(r"\[(PAGE_\w+)\]: (\d+)", node_flags_text):
    node_since[constants["SQLR_" + m.group(1)]] = int(m.group(2))
node_flag_names = set(re.findall(r"^const (PAGE_\w+) = \d", node_flags_text, re.M))
if {constants.get("SQLR_" + n) for n in node_flag_names} != set(node_since):
    fail("bindings/node/lib/flags.js: PAGE_FLAG_SINCE covers %s, the package names %s"
         % (sorted(node_since), sorted(node_flag_names)))
check_flag_since("bindings/node/lib/flags.js", node_since)
for flag in sorted(set(node_since) & set(py_native.PAGE_FLAG_SINCE)):
    if node_since[flag] != py_native.PAGE_FLAG_SINCE[flag]:
        fail("page option %d: since %d in bindings/node/lib/flags.js, %d in %s"
             % (flag, node_since[flag], py_native.PAGE_FLAG_SINCE[flag], PY))
for where, names in (("the Python package", py_flag_names), ("the Node package", node_flag_names)):
    lacks = sorted(k for k in page_flags if k[len("SQLR_"):] not in names)
    if lacks:
        notes.append("%s names no %s (it asks for none of them)" % (where, ", ".join(lacks)))

want_codes = ["SQLR_OK"] + [error_codes[i] for i in range(1, max(error_codes) + 1)]
NE = "bindings/node/lib/errors.js"
m = re.search(r"const CODES = \[(.*?)\];", read(NE), re.S)
node_codes = re.findall(r"'(\w+)'", m.group(1)) if m else []
if node_codes != want_codes:
    fail("%s: CODES %s, include/sqlr.h has %s by value" % (NE, node_codes, want_codes))
ND = "bindings/node/index.d.ts"
m = re.search(r"export type ErrorCode =(.*?);", read(ND), re.S)
if m is None or sorted(re.findall(r"'(\w+)'", m.group(1))) != sorted(want_codes):
    fail("%s: ErrorCode does not name exactly the codes of include/sqlr.h" % ND)

# --- the declarations the documentation and the Mono host write -----------

for where in ("README.md", "docs/API.md"):
    check_koffi(where, koffi_declarations(where, read(where)), False)

CS_RESULT = {"void": {"void"}, "int32_t": {"int"}, "uint32_t": {"uint"},
             # a string result would be freed by the marshaller, not by sqlr_free_string
             "char *": {"IntPtr"}, "const char *": {"IntPtr"}}
CS_PARAM = {"int32_t": {"int"}, "uint32_t": {"uint"}, "char *": {"IntPtr", "byte[]"},
            "const char *": {"[MarshalAs(UnmanagedType.LPUTF8Str)] string", "IntPtr", "byte[]"},
            "const unsigned char *": {"byte[]", "IntPtr"}}
for where in ("tests/mono/Sqlr.cs", "docs/API.md"):
    count = 0
    for m in re.finditer(r"\[DllImport\([^)]*\)\]\s*(?:\w+\s+)*?static extern (\w+) (sqlr_\w+)"
                         r"\(([^)]*(?:\)[^;)]*)*)\);", read(where)):
        ret, name, params = m.group(1), m.group(2), m.group(3)
        count += 1
        if name not in types:
            fail("%s declares %s, which the list does not have" % (where, name))
            continue
        want_ret, want_params = types[name]
        if ret not in CS_RESULT[want_ret]:
            fail("%s: %s returns %s, the list says %s" % (where, name, ret, want_ret))
        got = [" ".join(p.split()).rsplit(" ", 1)[0] for p in params.split(",") if p.strip()]
        if len(got) != len(want_params):
            fail("%s: %s takes %d arguments, the list %d" % (where, name, len(got), len(want_params)))
        for i, (t, (wt, wn)) in enumerate(zip(got, want_params)):
            if t not in CS_PARAM[wt]:
                fail("%s: %s argument %d (%s) is %s, the list says %s" % (where, name, i + 1, wn, t, wt))
    if count == 0:
        fail("%s: no DllImport declaration read" % where)

# --- the command-line tool -------------------------------------------------

flag_since = dict(py_native.PAGE_FLAG_SINCE)
for path in sorted(glob.glob(os.path.join(top, "cli", "*.c"))):
    where = os.path.relpath(path, top)
    text = read(where)
    for name in sorted(set(re.findall(r"\b(SQLR_[A-Z0-9_]*[A-Z0-9])\b", text))):
        if name not in constants and not re.search(r"^#define %s\b" % name, header, re.M):
            fail("%s names %s, which include/sqlr.h does not define" % (where, name))
    # A block for an older header declares the functions that came with the
    # constant it tests for, each taken weakly.
    for guard, body in re.findall(r"^#ifndef (SQLR_\w+)\n(.*?)^#endif", text, re.M | re.S):
        guard_since = flag_since.get(constants.get(guard)) if guard.startswith("SQLR_PAGE_") else None
        for name in re.findall(r"\b(sqlr_\w+)\(", body):
            if name not in since:
                fail("%s declares %s, which the list does not have" % (where, name))
                continue
            if guard_since != since[name]:
                fail("%s: %s (since %d) is declared for a header without %s (since %s)"
                     % (where, name, since[name], guard, guard_since))
            if not re.search(r"^#pragma weak %s$" % name, text, re.M):
                fail("%s: %s, which an older library lacks, is not taken weakly" % (where, name))
    # Its exit status for a library failure is 10 + the code, one per code.
    m = re.search(r"10\+N.*?\n((?:.*\n){1,8}?).*\b130\b", text)
    listed = [int(n) for n in re.findall(r"\b(\d\d) [A-Za-z]", m.group(1))] if m else []
    if listed != [10 + c for c in sorted(error_codes)]:
        fail("%s: exit codes %s for the library's failures, include/sqlr.h has codes %s"
             % (where, listed, sorted(error_codes)))
man = read("cli/sqlr.1")
m = re.search(r"^\.BI 10\+ N\n(.*?)^\.TP", man, re.M | re.S)
listed = [int(n) for n in re.findall(r"^(\d\d) ", m.group(1), re.M)] if m else []
if listed != [10 + c for c in sorted(error_codes)]:
    fail("cli/sqlr.1: exit codes %s for the library's failures, include/sqlr.h has codes %s"
         % (listed, sorted(error_codes)))

for n in notes:
    print("note: " + n)
for f in failures:
    print(f)
if failures:
    sys.exit(1)
print("%d host functions: the symbols template, the declarations of the bindings, the example "
      "hosts and the documentation, the error names and the page options of the bindings and "
      "the tool agree with the list and include/sqlr.h" % len(since))
