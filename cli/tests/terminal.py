#!/usr/bin/env python3
"""The sqlr tool before a terminal: a table of commands run with standard
output and standard error each on a pseudo-terminal or a pipe, and the exact
bytes each stream gets. A file's names, values and SQLite's messages about
them reach a terminal escaped; CSV and JSON reach a pipe byte for byte.

    terminal.py SQLR_TOOL WORK_DIR

The hostile database is written with Python's sqlite3.
"""
import os
import pty
import select
import shutil
import sqlite3
import subprocess
import sys
import tty

tool, work = sys.argv[1], sys.argv[2]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
db = os.path.join(work, "hostile.db")

# Each would act on a terminal: a title set, the screen cleared, a line that
# looks like another table, an 8-bit CSI (U+009B) that starts a colour.
TITLE = "t\x1b]0;PWNED\x07\x1b[2J\nfake_table"
con = sqlite3.connect(db)
con.executescript(f"""
CREATE TABLE "{TITLE}"(x);
CREATE TABLE "c1\u009b31m"(x);
CREATE TABLE "back\\slash"(x);
CREATE TABLE plain(x);
CREATE VIEW v AS SELECT * FROM "missing\x1b]0;PWNED\x07";
""")
con.close()


def run(args, out_tty, err_tty):
    """Runs the tool; returns (status, stdout bytes, stderr bytes)."""
    ends = []  # (our end, the child's end) of stdout, then stderr
    for on_tty in (out_tty, err_tty):
        if on_tty:
            ours, theirs = pty.openpty()
            tty.setraw(theirs)  # no LF to CRLF: the bytes as the tool wrote them
        else:
            ours, theirs = os.pipe()
        ends.append((ours, theirs))
    child = subprocess.Popen([tool] + args, stdin=subprocess.DEVNULL,
                             stdout=ends[0][1], stderr=ends[1][1])
    for _, theirs in ends:
        os.close(theirs)
    got = {ours: b"" for ours, _ in ends}
    open_fds = list(got)
    while open_fds:
        ready, _, _ = select.select(open_fds, [], [], 30)
        if not ready:
            child.kill()
            break
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a pseudo-terminal whose other end closed
                chunk = b""
            if chunk:
                got[fd] += chunk
            else:
                open_fds.remove(fd)
                os.close(fd)
    status = child.wait()
    return status, got[ends[0][0]], got[ends[1][0]]


TTY, PIPE = True, False
USAGE_HEAD = b"Usage:\n"
HOSTILE_VALUES = ("SELECT char(27) || '[2J' AS \"e\x1b\", char(155) || '31m' AS c, "
                  "'a' || char(10) || 'b' AS n, char(127) AS d, 'caf\u00e9 \\' AS t, x'00ff' AS b")
EXACT_VALUES = "SELECT CAST(x'61ff62' AS TEXT) AS t, 1e999 AS r, '' AS e, NULL AS n"
SCHEMA_TAIL = (b"cid | name | type | notnull | dflt_value | pk\n"
               b"----+------+------+---------+------------+---\n"
               b"  0 | x    |      |       0 | NULL       |  0\n")
NAMES_ESCAPED = (b"back\\\\slash\nc1\\u009b31m\nplain\n"
                 b"t\\x1b]0;PWNED\\x07\\x1b[2J\\nfake_table\nv\n")
NAMES_JSON = ('["back\\\\slash","c1\u009b31m","plain",'
              '"t\\u001B]0;PWNED\\u0007\\u001B[2J\\nfake_table","v"]\n').encode()

# name, arguments, stdout on a tty, stderr on a tty, exit status, stdout, stderr
CASES = [
    # A name a line, escaped wherever it goes: the newline in one name must
    # not read as two names on a pipe either.
    ("tables to a terminal", ["tables", db], TTY, TTY, 0, NAMES_ESCAPED, b""),
    ("tables to a pipe", ["tables", db], PIPE, PIPE, 0, NAMES_ESCAPED, b""),
    # JSON reads back the same on a terminal: C1 in the JSON's own escape.
    ("tables json to a terminal", ["tables", db, "--format", "json"], TTY, TTY, 0,
     NAMES_JSON.replace(b"\xc2\x9b", b"\\u009B"), b""),
    ("tables json to a pipe", ["tables", db, "--format", "json"], PIPE, PIPE, 0, NAMES_JSON, b""),
    ("schema header", ["schema", db, TITLE], TTY, TTY, 0,
     b"table t\\x1b]0;PWNED\\x07\\x1b[2J\\nfake_table\n" + SCHEMA_TAIL, b""),
    ("schema header to a pipe", ["schema", db, "c1\u009b31m"], PIPE, PIPE, 0,
     b"table c1\\u009b31m\n" + SCHEMA_TAIL, b""),
    # SQLite's message names what the file holds: escaped on a terminal, and
    # on a pipe (a log is read on a terminal later).
    ("message to a terminal", ["query", db, "SELECT * FROM v"], TTY, TTY, 17, b"",
     b"sqlr: prepare failed: no such table: main.missing\\x1b]0;PWNED\\x07\n"),
    ("message to a pipe", ["query", db, "SELECT * FROM v"], TTY, PIPE, 17, b"",
     b"sqlr: prepare failed: no such table: main.missing\\x1b]0;PWNED\\x07\n"),
    # Bytes that are not UTF-8, each shown as \xHH: a stray continuation
    # byte, an overlong '/', a surrogate, a sequence cut short at the end.
    ("invalid UTF-8 in a message",
     ["query", db, b'SELECT * FROM "a\xffb\xc0\xaf\xed\xa0\x80\xe2\x98"'], PIPE, TTY, 17, b"",
     b"sqlr: prepare failed: no such table: a\\xffb\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x98\n"),
    ("valid UTF-8 in a message stays", ["query", db, "SELECT * FROM \"caf\u00e9 \U0001d11e\""],
     PIPE, TTY, 17, b"", "sqlr: prepare failed: no such table: caf\u00e9 \U0001d11e\n".encode()),
    ("a long message", ["query", db, "SELECT * FROM \"" + "x" * 600 + "\x1b[2J\""], PIPE, PIPE, 17,
     b"", b"sqlr: prepare failed: no such table: " + b"x" * 600 + b"\\x1b[2J\n"),
    ("usage message", ["query", db, "SELECT 1", "--\x1b]0;x\x07"], PIPE, PIPE, 2, b"",
     b"sqlr: unknown option: --\\x1b]0;x\\x07\n" + USAGE_HEAD),
    # A table: C0, DEL, C1 escaped, the header too, on a terminal and a pipe.
    ("table to a terminal", ["query", db, HOSTILE_VALUES], TTY, TTY, 0,
     b"e\\x1b   | c         | n    | d    | t       | b\n"
     b"--------+-----------+------+------+---------+--------\n"
     b"\\x1b[2J | \\u009b31m | a\\nb | \\x7f | caf\xc3\xa9 \\\\ | x'00ff'\n"
     b"(1 row)\n", b""),
    ("table to a pipe", ["query", db, "SELECT char(133) AS nel", "--format", "table"], PIPE, PIPE, 0,
     b"nel\n------\n\\u0085\n(1 row)\n", b""),
    # CSV: byte for byte to a pipe; escaped, still CSV, to a terminal.
    ("csv to a pipe", ["query", db, HOSTILE_VALUES, "--format", "csv"], PIPE, PIPE, 0,
     b"e\x1b,c,n,d,t,b\r\n\x1b[2J,\xc2\x9b31m,\"a\nb\",\x7f,caf\xc3\xa9 \\,00ff\r\n", b""),
    ("csv to a terminal", ["query", db, HOSTILE_VALUES, "--format", "csv"], TTY, TTY, 0,
     b"e\\x1b,c,n,d,t,b\r\n\\x1b[2J,\\u009b31m,a\\nb,\\x7f,caf\xc3\xa9 \\\\,00ff\r\n", b""),
    ("csv --all to a pipe", ["query", db, HOSTILE_VALUES, "--format", "csv", "--all"], PIPE, PIPE, 0,
     b"e\x1b,c,n,d,t,b\r\n\x1b[2J,\xc2\x9b31m,\"a\nb\",\x7f,caf\xc3\xa9 \\,00ff\r\n", b""),
    # The bytes of a text that is not UTF-8, as the file holds them, to a
    # pipe; escaped to a terminal; an infinite REAL as Inf; an empty text "".
    ("csv of exact values to a pipe", ["query", db, EXACT_VALUES, "--format", "csv"], PIPE, PIPE, 0,
     b't,r,e,n\r\na\xffb,Inf,"",\r\n', b""),
    ("csv of exact values to a terminal", ["query", db, EXACT_VALUES, "--format", "csv"], TTY, TTY,
     0, b't,r,e,n\r\na\\xffb,Inf,"",\r\n', b""),
    ("table of exact values", ["query", db, EXACT_VALUES], TTY, TTY, 0,
     b"t      | r   | e | n\n-------+-----+---+-----\na\\xffb | Inf |   | NULL\n(1 row)\n", b""),
    # JSON Lines and a JSON page: DEL and C1 as JSON escapes to a terminal.
    ("jsonl to a pipe", ["query", db, HOSTILE_VALUES], PIPE, PIPE, 0,
     b'{"e\\u001B":"\\u001B[2J","c":"\xc2\x9b31m","n":"a\\nb","d":"\x7f","t":"caf\xc3\xa9 \\\\",'
     b'"b":{"base64":"AP8="}}\n', b""),
    ("jsonl to a terminal", ["query", db, HOSTILE_VALUES, "--format", "jsonl"], TTY, TTY, 0,
     b'{"e\\u001B":"\\u001B[2J","c":"\\u009B31m","n":"a\\nb","d":"\\u007F","t":"caf\xc3\xa9 \\\\",'
     b'"b":{"base64":"AP8="}}\n', b""),
    ("json page to a terminal", ["query", db, "SELECT char(155) AS \"\x7f\"", "--format", "json",
                                 "--limit", "100"],
     TTY, TTY, 0,
     b'{"columns":["\\u007F"],"rows":[{"\\u007F":"\\u009B"}],"offset":0,"limit":100,'
     b'"returned":1,"more":false}\n', b""),
    ("json --all to a terminal", ["query", db, "SELECT char(155) AS \"\x7f\"", "--format", "json",
                                  "--all"], TTY, TTY, 0,
     b'{"columns":["\\u007F"],"rows":[{"\\u007F":"\\u009B"}]}\n', b""),
    ("json --all to a pipe", ["query", db, "SELECT char(155) AS \"\x7f\"", "--format", "json",
                              "--all"], PIPE, PIPE, 0,
     b'{"columns":["\x7f"],"rows":[{"\x7f":"\xc2\x9b"}]}\n', b""),
    ("describe to a terminal", ["describe", db, "SELECT 1 AS \"\u0085\""], TTY, TTY, 0,
     b'{"class":1,"readonly":true,"columns":[{"name":"\\u0085","decltype":null,"database":null,'
     b'"table":null,"column":null}],"params":[]}\n', b""),
]

passed = failed = 0
for name, args, out_tty, err_tty, want_status, want_out, want_err in CASES:
    status, out, err = run(args, out_tty, err_tty)
    # A usage error is followed by the usage text: only its first line is compared.
    if want_err.endswith(USAGE_HEAD):
        err = err[:len(want_err)]
    if (status, out, err) == (want_status, want_out, want_err):
        passed += 1
    else:
        failed += 1
        print(f"FAIL {name}: exit {status} (want {want_status})")
        if out != want_out:
            print(f"  stdout {out!r}\n  want   {want_out!r}")
        if err != want_err:
            print(f"  stderr {err!r}\n  want   {want_err!r}")
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
