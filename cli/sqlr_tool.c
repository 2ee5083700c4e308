/*
 * sqlr: the command-line tool over libsqlr. Lists, describes and queries
 * existing SQLite database files under the library's limits, and runs single
 * UPDATE or DELETE statements. Written against include/sqlr.h alone; the
 * pages it reads are parsed with the vendored yyjson, compiled into the tool.
 *
 * Ctrl-C: SIGINT and SIGTERM are blocked in every thread and taken by a
 * watcher thread with sigwait, which calls sqlr_interrupt until the running
 * call returns. sqlr_interrupt takes the library's locks, so it must never
 * run inside a signal handler, where it could wait on a lock the interrupted
 * thread holds.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "sqlr.h"
#include "yyjson.h"

/* The calls of libsqlr 0.3 and 0.4, declared here for an older header and
 * taken weakly: with a library that lacks one its address is NULL, and the
 * options that need it say so (or the tool does without) instead of the
 * tool failing to load. */
#ifndef SQLR_PAGE_ROWS_AS_ARRAYS
int32_t sqlr_set_time_limit(int32_t handle, int32_t ms);
int32_t sqlr_open_with(const char *path, uint32_t flags);
char *sqlr_last_stats(int32_t handle);
#endif
#pragma weak sqlr_set_time_limit
#pragma weak sqlr_open_with
#pragma weak sqlr_last_stats
/* And of libsqlr 0.4, the same way. */
#ifndef SQLR_PAGE_EXACT_VALUES
int32_t sqlr_open_options(const char *path, const char *options);
char *sqlr_catalog(int32_t handle, const char *options);
#define SQLR_PAGE_EXACT_VALUES 32
#define SQLR_PAGE_JSON_LINES 64
#define SQLR_PAGE_CSV 128
#endif
#pragma weak sqlr_open_options
#pragma weak sqlr_catalog
/* The call of libsqlr 0.4 that rows needs, taken weakly in the same way. */
char *sqlr_browse(int32_t handle, const char *request);
#pragma weak sqlr_browse

#define EXIT_USAGE 2
#define EXIT_FAILURE_TOOL 1
/* A failure the library reports exits with this plus its SQLR_ERR_* code. */
#define EXIT_CODE_BASE 10
/* Rows a page, the one default of the tool and both packages. */
#define PAGE_ROWS 1000
#define MAX_LIMIT SQLR_MAX_ROWS

enum format { FMT_AUTO, FMT_TABLE, FMT_JSON, FMT_JSONL, FMT_CSV };

static const char *g_prog = "sqlr";
static int g_out_tty;                 /* standard output is a terminal */
static _Atomic int32_t g_handle = -1;  /* the handle an operation runs on */
static atomic_int g_opening;          /* an open runs, which no cancel reaches */
/* The library knows 0.4's page options (sqlr_open_options came with them):
 * it keeps every value, and writes CSV and JSON Lines itself. */
static int g_lib04;
static atomic_int g_signal;           /* the signal that asked to stop, 0 while none */

static const char kUsage[] =
    "Usage:\n"
    "  sqlr tables FILE [--counts [--budget-ms N]] [--format table|json]\n"
    "  sqlr catalog FILE [--budget-ms N] [--sizes] [--check] [--format table|json]\n"
    "  sqlr schema FILE TABLE [--format table|json]\n"
    "  sqlr describe FILE SQL\n"
    "  sqlr query FILE SQL [--params JSON] [--offset N] [--limit N | --all]\n"
    "                      [--format table|json|jsonl|csv] [--immutable]\n"
    "  sqlr rows FILE TABLE [--where 'COLUMN OP VALUE']... [--order COLUMN[:desc]]...\n"
    "                       [--limit N] [--after TOKEN | --before TOKEN] [--count]\n"
    "                       [--all] [--format table|json|jsonl|csv]\n"
    "  sqlr exec FILE SQL [--params JSON]\n"
    "  sqlr --help | --version\n";

static const char kHelp[] =
    "\n"
    "Opens an existing SQLite database file (never creates one) through libsqlr\n"
    "and inspects it under the library's limits: every operation stops after 30\n"
    "seconds (or --time-limit-ms), no answer exceeds 100 MiB, and only reads run,\n"
    "except for exec, the one command that opens the file writable.\n"
    "\n"
    "Commands:\n"
    "  tables FILE          the tables and views, one name a line, sorted; with\n"
    "                       --counts each with its rows, counted as catalog does\n"
    "  catalog FILE         the whole file: each table, view and virtual table\n"
    "                       with its kind, rows, columns and indexes, then what\n"
    "                       in the file deserves suspicion (the library's JSON\n"
    "                       with --format json). Rows the budget could not count\n"
    "                       to the end show as ~N (an estimate) or >=N (at least;\n"
    "                       the sign is \u2265 in UTF-8)\n"
    "  schema FILE TABLE    the columns of one table or view\n"
    "  describe FILE SQL    what a statement returns and which parameters it\n"
    "                       takes, compiled but not run (the library's JSON)\n"
    "  query FILE SQL       the rows of one read-only statement (SELECT, VALUES,\n"
    "                       EXPLAIN, WITH ... SELECT)\n"
    "  rows FILE TABLE      one table's or view's rows, filtered and sorted, a\n"
    "                       page at a time; the token of the next page goes to\n"
    "                       standard error (with --format json, in the answer)\n"
    "  exec FILE SQL        runs one UPDATE or DELETE and prints the number of\n"
    "                       rows it changed\n"
    "SQL given as - is read from standard input.\n"
    "\n"
    "Options:\n"
    "  --params JSON        values for the statement's parameters: a JSON array\n"
    "                       by position ('[1,\"x\"]') or an object by name\n"
    "                       ('{\"id\":1}'); a BLOB is {\"base64\":\"...\"}\n"
    "  --offset N           rows to skip first (query; default 0)\n"
    "  --limit N            most rows to print, 0..100000 (query); when rows are\n"
    "                       left, standard error says so, in every format\n"
    "  --all                every row (the default): read through a cursor 1000\n"
    "                       rows a page, in constant memory, from one snapshot\n"
    "  --where 'C OP V'     rows: keep the rows where column C compares so with V;\n"
    "                       OP is = != < <= > >= like glob in match, or is null\n"
    "                       and is not null without V. V is read as JSON when it\n"
    "                       is JSON (3, 2.5, null, \"3\", [1,2] for in), else as\n"
    "                       text. A name with spaces goes in double quotes\n"
    "                       (\"sp ace\" = 1). Repeat for more: all must hold\n"
    "  --order C[:desc]     rows: sort by column C (:asc or :desc); repeat for\n"
    "                       ties. The table's key always ends the order\n"
    "  --after T, --before T  rows: the page after or before the one whose\n"
    "                       token T is (the same --where and --order)\n"
    "  --count              rows: also count the matching rows (within a second;\n"
    "                       \"at least N\" when that is not enough)\n"
    "  --format F           table: aligned columns for a person; json: the page\n"
    "                       as one JSON object; jsonl: one JSON object a row;\n"
    "                       csv: RFC 4180 with a header row. Default: table when\n"
    "                       standard output is a terminal, jsonl when it is not\n"
    "  --budget-ms N        what counting may take, 1..30000 ms (catalog and\n"
    "                       tables --counts; default 100): a table it cannot\n"
    "                       finish gets an estimate, never a wait\n"
    "  --sizes              catalog: the bytes of every table\n"
    "  --check              catalog: PRAGMA quick_check within the budget\n"
    "  --counts             tables: the rows of each table\n"
    "  --time-limit-ms N    stop each operation after N ms, 1..30000 (default\n"
    "                       30000)\n"
    "  --busy-timeout-ms N  wait up to N ms, 0..30000, for a database another\n"
    "                       connection holds locked, the open too (default 0:\n"
    "                       fail at once)\n"
    "  --immutable          open read-only media: no lock taken, no file made\n"
    "                       beside the database, a WAL file not read (not exec)\n"
    "  -h, --help           this text\n"
    "  --version            the tool's and the library's versions\n"
    "\n"
    "Values: in table and csv output NULL is NULL in a table and an empty field\n"
    "in CSV, where an empty text is \"\"; a BLOB is hexadecimal, x'00ff' in a table\n"
    "and 00ff in CSV; REAL and INTEGER values are written exactly as the library\n"
    "writes them, an infinite REAL as Inf or -Inf, a text that is not UTF-8 with\n"
    "its bytes (escaped in a table). In json and jsonl every value keeps its\n"
    "type: a BLOB is {\"base64\":\"...\"}, an infinite REAL {\"real\":\"Infinity\"},\n"
    "a text that is not UTF-8 {\"text_base64\":\"...\"} of its bytes. A table\n"
    "shows control characters escaped (\\n, \\t, \\xHH, \\u0085 for C1, \\xHH for\n"
    "a byte that is not UTF-8) so columns stay aligned and the terminal takes no\n"
    "command from the file; tables escapes its names so, one name a line.\n"
    "When --limit leaves rows, standard error says so after the output.\n"
    "\n"
    "To a terminal every format is escaped: CSV as a table is, JSON with\n"
    "\\u007F..\\u009F for DEL and C1, which read back the same. To a pipe or a file\n"
    "csv, json and jsonl are written byte for byte. Messages are always escaped.\n"
    "\n"
    "Ctrl-C cancels the running operation and exits 130 (SIGTERM: 143). When\n"
    "standard error is a terminal, a query shows the rows read so far there.\n"
    "\n"
    "Exit status:\n"
    "  0       success\n"
    "  1       the tool itself failed (writing the output, memory)\n"
    "  2       usage: an unknown command or option, a missing or bad argument\n"
    "  10+N    the library failed with code N (SQLR_ERR_*):\n"
    "          11 argument, 12 handle, 13 limit, 14 rejected statement,\n"
    "          15 cannot open, 16 not a database, 17 SQL error, 18 busy,\n"
    "          19 constraint, 20 read-only, 21 cancelled, 22 timed out,\n"
    "          23 not found, 24 out of memory, 25 unwritable value, 26 other\n"
    "  130     interrupted (SIGINT); 143 terminated (SIGTERM)\n"
    "The library's message goes to standard error, after \"sqlr: \".\n";

/* --- text for a terminal ---
 *
 * Names, values and SQLite's messages come from the file, which anyone may
 * have written: a control character in them would reach the terminal as a
 * command (ESC starts a sequence that sets the title or clears the screen, a
 * newline makes one name look like two, and U+0080..U+009F are commands too
 * to terminals that read C1). So everything from outside goes through one
 * escape before a terminal (or a table, for a person) sees it. */

static void die_nomem(void) {
  fputs("sqlr: out of memory\n", stderr);
  exit(EXIT_FAILURE_TOOL);
}

/* The UTF-8 sequence at s (n bytes left): its length, with its code point in
 * *cp, or 0 when the bytes there are not UTF-8 (a stray continuation byte,
 * an overlong form, a surrogate, past U+10FFFF, cut short). */
static size_t utf8_at(const unsigned char *s, size_t n, uint32_t *cp) {
  const unsigned c = s[0];
  size_t len;
  uint32_t v, min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

enum escape_style {
  /* A table, a name a line, CSV on a terminal, a message: \n \t \r and \\,
   * other C0 controls and DEL as \xHH, C1 controls as \u0080..\u009f, and
   * each byte that is not UTF-8 as \xHH. The backslash is doubled, so every
   * escape reads back one way. */
  ESC_TEXT,
  /* JSON on a terminal: C0, DEL and C1 as \u00HH, which a JSON reader takes
   * as the same characters; a byte that is not UTF-8 (the library writes
   * none) as \xHH. The library's JSON escapes its backslashes already. */
  ESC_JSON,
};

/* The most bytes one input byte becomes: \u00HH for DEL in JSON. */
#define ESCAPE_GROWTH 6

/* Writes s escaped in style into out (room for n * ESCAPE_GROWTH + 1), NUL
 * terminated; returns its length, and the columns it takes in *width (one a
 * code point). */
static size_t escape_into(char *out, const char *s, size_t n, enum escape_style style,
                          size_t *width) {
  const unsigned char *u = (const unsigned char *)s;
  char *o = out;
  size_t w = 0;
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = utf8_at(u + i, n - i, &cp);
    if (len == 0) {
      o += sprintf(o, "\\x%02x", u[i]);
      w += 4;
      ++i;
      continue;
    }
    const int control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (control && style == ESC_JSON) {
      o += sprintf(o, "\\u%04X", (unsigned)cp);  /* upper case, as the library writes them */
      w += 6;
    } else if (control && cp >= 0x80) {
      o += sprintf(o, "\\u%04x", (unsigned)cp);
      w += 6;
    } else if (cp == '\n' || cp == '\t' || cp == '\r' || (cp == '\\' && style == ESC_TEXT)) {
      *o++ = '\\';
      *o++ = cp == '\n' ? 'n' : cp == '\t' ? 't' : cp == '\r' ? 'r' : '\\';
      w += 2;
    } else if (control) {
      o += sprintf(o, "\\x%02x", (unsigned)cp);
      w += 4;
    } else {
      memcpy(o, s + i, len);
      o += len;
      ++w;
    }
    i += len;
  }
  *o = '\0';
  if (width != NULL) *width = w;
  return (size_t)(o - out);
}

/* s escaped in style, in a new buffer. */
static char *escaped(const char *s, size_t n, enum escape_style style, size_t *len,
                     size_t *width) {
  if (n > (SIZE_MAX - 1) / ESCAPE_GROWTH) die_nomem();
  char *out = malloc(n * ESCAPE_GROWTH + 1);
  if (out == NULL) die_nomem();
  *len = escape_into(out, s, n, style, width);
  return out;
}

/* Writes s to standard output escaped in style. */
static void put_escaped(const char *s, size_t n, enum escape_style style) {
  size_t len = 0;
  char *text = escaped(s, n, style, &len, NULL);
  fwrite(text, 1, len, stdout);
  free(text);
}

/* A JSON text: as it is to a pipe or a file, where a reader takes its bytes;
 * escaped to a terminal. */
static void put_json(const char *s, size_t n) {
  if (g_out_tty) put_escaped(s, n, ESC_JSON);
  else fwrite(s, 1, n, stdout);
}

static void put_json_line(const char *s) {
  put_json(s, strlen(s));
  putchar('\n');
}

/* A message on standard error after "sqlr: ", always escaped: one names what
 * the file holds (SQLite's own messages quote its names) or what the command
 * line said, and a log written now is read on a terminal later. The exit
 * status, not a message's bytes, is what a script reads. */
static void verror_message(const char *fmt, va_list ap) {
  char small[512];
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(small, sizeof small, fmt, ap);
  char *text = small;
  if (n >= (int)sizeof small) {
    text = malloc((size_t)n + 1);
    if (text == NULL) die_nomem();
    vsnprintf(text, (size_t)n + 1, fmt, again);
  }
  va_end(again);
  size_t len = 0;
  char *safe = escaped(text, n > 0 ? (size_t)n : 0, ESC_TEXT, &len, NULL);
  fprintf(stderr, "%s: %s\n", g_prog, safe);
  free(safe);
  if (text != small) free(text);
}

static void error_message(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verror_message(fmt, ap);
  va_end(ap);
}

/* --- output --- */

static int usage_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verror_message(fmt, ap);
  va_end(ap);
  fputs(kUsage, stderr);
  return EXIT_USAGE;
}

/* The calling thread's library error, printed; the exit status for it. A
 * call stopped by a signal exits as the signal asked. */
static int library_error(void) {
  const int32_t code = sqlr_last_error_code();
  const int sig = atomic_load(&g_signal);
  if (sig != 0 && (code == SQLR_ERR_CANCELLED || code == SQLR_OK)) return 128 + sig;
  error_message("%s", sqlr_last_error());
  return code > 0 ? EXIT_CODE_BASE + code : EXIT_FAILURE_TOOL;
}

static int finish_output(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    error_message("writing the output failed: %s", strerror(errno));
    return status == 0 ? EXIT_FAILURE_TOOL : status;
  }
  return status;
}

/* --- signals --- */

static void *signal_watch(void *arg) {
  sigset_t *set = arg;
  int sig = 0;
  if (sigwait(set, &sig) != 0) return NULL;
  atomic_store(&g_signal, sig);
  /* An open has no handle to cancel, and may wait for a locked file: nothing
   * is written yet, so the tool leaves at once. */
  if (atomic_load(&g_opening)) _exit(128 + sig);
  /* A cancel only stops an operation already running: repeat it until the
   * main thread has seen the signal and left. */
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (;;) {
    const int32_t h = atomic_load(&g_handle);
    if (h >= 0) sqlr_interrupt(h);
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static void start_signal_watch(void) {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  pthread_t t;
  if (pthread_create(&t, NULL, signal_watch, &set) == 0) pthread_detach(t);
}

static int stop_requested(void) { return atomic_load(&g_signal); }

/* --- small helpers --- */

static int parse_int(const char *s, long lo, long hi, long *out) {
  char *end = NULL;
  errno = 0;
  const long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

static char *read_stdin(void) {
  size_t cap = 4096, len = 0;
  char *buf = malloc(cap);
  if (buf == NULL) die_nomem();
  for (;;) {
    if (len + 1 >= cap) {
      cap *= 2;
      char *grown = realloc(buf, cap);
      if (grown == NULL) die_nomem();
      buf = grown;
    }
    const size_t n = fread(buf + len, 1, cap - len - 1, stdin);
    len += n;
    if (n == 0) break;
  }
  buf[len] = '\0';
  return buf;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static yyjson_doc *parse_text(const char *text) {
  /* Numbers stay their own text: written back exactly as the library wrote
   * them, integers of any size and REALs in their shortest form alike. */
  yyjson_doc *doc = yyjson_read(text, strlen(text), YYJSON_READ_NUMBER_AS_RAW);
  if (doc == NULL) {
    error_message("the library's answer is not JSON");
    exit(EXIT_FAILURE_TOOL);
  }
  return doc;
}

/* --- cells: one value as text for a table or CSV --- */

struct cell {
  char *text;
  size_t len;
  size_t width;   /* characters, for alignment */
  int numeric;    /* right-aligned in a table */
  int null;       /* NULL: CSV's one empty field */
};

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int b64_value(unsigned char c) {
  const char *p = c != 0 ? strchr(kB64, c) : NULL;
  return p != NULL ? (int)(p - kB64) : -1;
}

/* The bytes of a base64 text (a text that is not UTF-8, kept exactly), NUL
 * terminated, in a new buffer. */
static char *b64_bytes(const char *b64, size_t n, size_t *len) {
  char *out = malloc(n / 4 * 3 + 1);
  if (out == NULL) die_nomem();
  char *o = out;
  unsigned bits = 0;
  int have = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = b64_value((unsigned char)b64[i]);
    if (v < 0) break;  /* padding */
    bits = (bits << 6) | (unsigned)v;
    have += 6;
    if (have >= 8) {
      have -= 8;
      *o++ = (char)((bits >> have) & 0xFF);
    }
  }
  *o = '\0';
  *len = (size_t)(o - out);
  return out;
}
/* A BLOB's base64 text as hexadecimal, inside prefix and suffix. */
static char *blob_hex(const char *b64, size_t n, const char *prefix, const char *suffix,
                      size_t *len) {
  size_t nbytes = 0;
  unsigned char *bytes = (unsigned char *)b64_bytes(b64, n, &nbytes);
  const size_t pre = strlen(prefix), suf = strlen(suffix);
  char *out = malloc(pre + 2 * nbytes + suf + 1);
  if (out == NULL) die_nomem();
  static const char kHex[] = "0123456789abcdef";
  char *o = out;
  memcpy(o, prefix, pre);
  o += pre;
  for (size_t i = 0; i < nbytes; ++i) {
    *o++ = kHex[bytes[i] >> 4];
    *o++ = kHex[bytes[i] & 15];
  }
  free(bytes);
  memcpy(o, suffix, suf);
  o += suf;
  *o = '\0';
  *len = (size_t)(o - out);
  return out;
}


/* A text made safe for one line of a table. */
static char *escape_for_table(const char *s, size_t n, size_t *len, size_t *width) {
  return escaped(s, n, ESC_TEXT, len, width);
}

static void make_cell(yyjson_val *v, enum format fmt, struct cell *c) {
  memset(c, 0, sizeof *c);
  const int table = fmt == FMT_TABLE;
  if (v == NULL || yyjson_is_null(v)) {
    c->text = strdup(table ? "NULL" : "");
    if (c->text == NULL) die_nomem();
    c->len = c->width = table ? 4 : 0;
    c->null = 1;
    return;
  }
  if (yyjson_is_raw(v) || yyjson_is_num(v)) {
    const char *s = yyjson_get_raw(v);
    c->len = c->width = strlen(s);
    c->text = strdup(s);
    if (c->text == NULL) die_nomem();
    c->numeric = 1;
    return;
  }
  if (yyjson_is_obj(v)) {  /* a TEXT is always a string: a BLOB, or a value kept exactly */
    yyjson_val *real = yyjson_obj_get(v, "real");
    if (yyjson_is_str(real)) {  /* Infinity, -Infinity, NaN: as SQLite writes them */
      const char *r = yyjson_get_str(real);
      c->text = strdup(strcmp(r, "Infinity") == 0 ? "Inf" : strcmp(r, "-Infinity") == 0 ? "-Inf" : r);
      if (c->text == NULL) die_nomem();
      c->len = c->width = strlen(c->text);
      c->numeric = 1;
      return;
    }
    yyjson_val *t = yyjson_obj_get(v, "text_base64");
    if (yyjson_is_str(t)) {  /* a TEXT that is not UTF-8: its bytes */
      size_t n = 0;
      char *bytes = b64_bytes(yyjson_get_str(t), yyjson_get_len(t), &n);
      if (table) {
        c->text = escape_for_table(bytes, n, &c->len, &c->width);
        free(bytes);
      } else {
        c->text = bytes;
        c->len = n;
      }
      return;
    }
    yyjson_val *b = yyjson_obj_get(v, "base64");
    const char *s = b != NULL ? yyjson_get_str(b) : "";
    const size_t n = b != NULL ? yyjson_get_len(b) : 0;
    c->text = table ? blob_hex(s, n, "x'", "'", &c->len) : blob_hex(s, n, "", "", &c->len);
    c->width = c->len;
    return;
  }
  const char *s = yyjson_get_str(v);
  const size_t n = yyjson_get_len(v);
  if (s == NULL) {  /* true/false: no page holds them, but show them if one does */
    s = yyjson_get_bool(v) ? "true" : "false";
    c->text = strdup(s);
    if (c->text == NULL) die_nomem();
    c->len = c->width = strlen(s);
    return;
  }
  if (table) {
    c->text = escape_for_table(s, n, &c->len, &c->width);
  } else {
    c->text = malloc(n + 1);
    if (c->text == NULL) die_nomem();
    memcpy(c->text, s, n);
    c->text[n] = '\0';
    c->len = n;
  }
}

/* --- page output --- */

struct out_state {
  enum format fmt;
  size_t ncols;
  size_t *widths;      /* table: widths, fixed by the first page, grown after */
  int header_done;
  long long rows;
  int json_first_row;
};

/* One CSV field: quoted when it holds a comma, a quote, CR or LF, and when
 * it is empty but not NULL (the library's CSV pages write the same). */
static void put_csv_field(const char *s, size_t n, int null) {
  /* On a terminal the field is escaped first: no CR or LF is left in it,
   * and a comma or a quote still quotes it. */
  char *safe = NULL;
  if (g_out_tty) {
    safe = escaped(s, n, ESC_TEXT, &n, NULL);
    s = safe;
  }
  int quote = n == 0 && !null;
  for (size_t i = 0; i < n && !quote; ++i) {
    quote = s[i] == ',' || s[i] == '"' || s[i] == '\r' || s[i] == '\n';
  }
  if (!quote) {
    fwrite(s, 1, n, stdout);
  } else {
    putchar('"');
    for (size_t i = 0; i < n; ++i) {
      if (s[i] == '"') putchar('"');
      putchar(s[i]);
    }
    putchar('"');
  }
  free(safe);
}

static void put_padded(const struct cell *c, size_t width, int last) {
  const size_t pad = width > c->width ? width - c->width : 0;
  if (c->numeric) {
    for (size_t i = 0; i < pad; ++i) putchar(' ');
    fwrite(c->text, 1, c->len, stdout);
  } else {
    fwrite(c->text, 1, c->len, stdout);
    if (!last) {
      for (size_t i = 0; i < pad; ++i) putchar(' ');
    }
  }
}

static void put_table_rule(const struct out_state *st) {
  for (size_t i = 0; i < st->ncols; ++i) {
    if (i > 0) fputs("-+-", stdout);
    for (size_t k = 0; k < st->widths[i]; ++k) putchar('-');
  }
  putchar('\n');
}

/* Writes one page's rows (and, first, the header) in the chosen format. */
static void write_page(struct out_state *st, yyjson_val *columns, yyjson_val *rows) {
  const size_t ncols = yyjson_arr_size(columns);
  if (!st->header_done) {
    st->ncols = ncols;
    st->widths = calloc(ncols + 1, sizeof *st->widths);
    if (st->widths == NULL) die_nomem();
  }
  if (st->fmt == FMT_JSONL || st->fmt == FMT_JSON) {
    size_t i, n;
    yyjson_val *row;
    yyjson_arr_foreach(rows, i, n, row) {
      size_t len = 0;
      char *text = yyjson_val_write(row, 0, &len);
      if (text == NULL) die_nomem();
      if (st->fmt == FMT_JSON && !st->json_first_row) putchar(',');
      st->json_first_row = 0;
      put_json(text, len);
      if (st->fmt == FMT_JSONL) putchar('\n');
      free(text);
      ++st->rows;
    }
    st->header_done = 1;
    return;
  }

  /* table and csv: the page's cells first, so a table can measure them. */
  const size_t nrows = yyjson_arr_size(rows);
  struct cell *cells = calloc(nrows * ncols + 1, sizeof *cells);
  if (cells == NULL) die_nomem();
  size_t r, rn;
  yyjson_val *row;
  yyjson_arr_foreach(rows, r, rn, row) {
    /* A row object's members in column order, duplicate names included. */
    size_t k, kn;
    yyjson_val *key, *val;
    yyjson_obj_foreach(row, k, kn, key, val) {
      if (k < ncols) make_cell(val, st->fmt, &cells[r * ncols + k]);
    }
  }

  if (st->fmt == FMT_CSV) {
    if (!st->header_done) {
      size_t i, n;
      yyjson_val *name;
      yyjson_arr_foreach(columns, i, n, name) {
        if (i > 0) putchar(',');
        put_csv_field(yyjson_get_str(name), yyjson_get_len(name), 0);
      }
      fputs("\r\n", stdout);
    }
    for (size_t i = 0; i < nrows; ++i) {
      for (size_t k = 0; k < ncols; ++k) {
        if (k > 0) putchar(',');
        const struct cell *c = &cells[i * ncols + k];
        put_csv_field(c->text != NULL ? c->text : "", c->len, c->text == NULL || c->null);
      }
      fputs("\r\n", stdout);
    }
  } else {
    struct cell *heads = calloc(ncols + 1, sizeof *heads);
    if (heads == NULL) die_nomem();
    size_t i, n;
    yyjson_val *name;
    yyjson_arr_foreach(columns, i, n, name) {
      heads[i].text = escape_for_table(yyjson_get_str(name), yyjson_get_len(name),
                                       &heads[i].len, &heads[i].width);
      if (heads[i].width > st->widths[i]) st->widths[i] = heads[i].width;
    }
    for (size_t j = 0; j < nrows * ncols; ++j) {
      if (cells[j].width > st->widths[j % ncols]) st->widths[j % ncols] = cells[j].width;
    }
    if (!st->header_done) {
      for (size_t k = 0; k < ncols; ++k) {
        if (k > 0) fputs(" | ", stdout);
        put_padded(&heads[k], st->widths[k], k + 1 == ncols);
      }
      putchar('\n');
      put_table_rule(st);
    }
    for (size_t j = 0; j < ncols; ++j) free(heads[j].text);
    free(heads);
    for (size_t j = 0; j < nrows; ++j) {
      for (size_t k = 0; k < ncols; ++k) {
        if (k > 0) fputs(" | ", stdout);
        put_padded(&cells[j * ncols + k], st->widths[k], k + 1 == ncols);
      }
      putchar('\n');
    }
  }
  st->rows += (long long)nrows;
  st->header_done = 1;
  for (size_t j = 0; j < nrows * ncols; ++j) free(cells[j].text);
  free(cells);
}

static void write_json_head(yyjson_val *columns) {
  size_t len = 0;
  char *text = yyjson_val_write(columns, 0, &len);
  if (text == NULL) die_nomem();
  fputs("{\"columns\":", stdout);
  put_json(text, len);
  fputs(",\"rows\":[", stdout);
  free(text);
}

/* --- commands --- */

struct options {
  const char *params;
  long offset, limit;
  int all, limit_given, immutable;
  enum format fmt;
  long time_limit_ms, busy_timeout_ms;
  long budget_ms;  /* 0: the library's default */
  int sizes, check, counts;
  /* rows */
  const char **where, **order;
  int nwhere, norder;
  const char *after, *before;
  int count;
};

/* The open with every option at once through sqlr_open_options, whose probe
 * waits for a locked file as long as --busy-timeout-ms says. A library
 * without it opens as before and is given the timeout and the limit after
 * the open. */
static int open_db(const char *path, int writable, const struct options *o, int32_t *out) {
  if (o->immutable && sqlr_open_with == NULL && sqlr_open_options == NULL) {
    error_message("--immutable needs libsqlr 0.3 or later (this is %s)", sqlr_version());
    return EXIT_USAGE;
  }
  atomic_store(&g_opening, 1);
  int32_t h;
  if (sqlr_open_options != NULL) {
    char options[160];
    snprintf(options, sizeof options,
             "{\"writable\":%s,\"immutable\":%s,\"busy_timeout_ms\":%ld,\"time_limit_ms\":%ld}",
             writable ? "true" : "false", o->immutable ? "true" : "false", o->busy_timeout_ms,
             o->time_limit_ms);
    h = sqlr_open_options(path, options);
  } else {
    h = o->immutable ? sqlr_open_with(path, SQLR_OPEN_IMMUTABLE) : sqlr_open(path, writable);
  }
  atomic_store(&g_opening, 0);
  if (h < 0) return library_error();
  if (sqlr_open_options != NULL) {
    atomic_store(&g_handle, h);
    *out = h;
    return 0;
  }
  if (o->busy_timeout_ms > 0 && sqlr_set_busy_timeout(h, (int32_t)o->busy_timeout_ms) != 0) {
    sqlr_close(h);
    error_message("--busy-timeout-ms %ld refused", o->busy_timeout_ms);
    return EXIT_USAGE;
  }
  if (o->time_limit_ms != SQLR_OP_TIMEOUT_SECS * 1000) {
    if (sqlr_set_time_limit == NULL) {
      sqlr_close(h);
      error_message("--time-limit-ms needs libsqlr 0.3 or later (this is %s)", sqlr_version());
      return EXIT_USAGE;
    }
    if (sqlr_set_time_limit(h, (int32_t)o->time_limit_ms) != 0) {
      sqlr_close(h);
      error_message("--time-limit-ms %ld refused", o->time_limit_ms);
      return EXIT_USAGE;
    }
  }
  atomic_store(&g_handle, h);
  *out = h;
  return 0;
}

static void close_db(int32_t h) {
  atomic_store(&g_handle, -1);
  sqlr_close(h);
}

static int cmd_tables(int32_t h, const struct options *o) {
  char *text = sqlr_tables(h);
  if (text == NULL) return library_error();
  if (o->fmt == FMT_JSON) {
    put_json_line(text);
  } else {
    /* Escaped on a pipe too: a name holding a newline must not read as two
     * names, nor one with "\\n" as one with a newline. */
    yyjson_doc *doc = parse_text(text);
    size_t i, n;
    yyjson_val *name;
    yyjson_arr_foreach(yyjson_doc_get_root(doc), i, n, name) {
      put_escaped(yyjson_get_str(name), yyjson_get_len(name), ESC_TEXT);
      putchar('\n');
    }
    yyjson_doc_free(doc);
  }
  sqlr_free_string(text);
  return 0;
}

/* --- the catalog --- */

/* The library's catalog of the file, or NULL (the message is the library's,
 * or the tool's when the library is older than the catalog). */
/* The catalog's numbers are read as numbers: counts and sizes are integers. */
static yyjson_doc *parse_catalog(const char *text) {
  yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
  if (doc == NULL) {
    error_message("the library's answer is not JSON");
    exit(EXIT_FAILURE_TOOL);
  }
  return doc;
}

static char *take_catalog(int32_t h, const struct options *o, int *status) {
  if (sqlr_catalog == NULL) {
    error_message("catalog needs libsqlr 0.4 or later (this is %s)", sqlr_version());
    *status = EXIT_USAGE;
    return NULL;
  }
  char options[160];
  snprintf(options, sizeof options, "{\"budget_ms\":%ld,\"sizes\":%s,\"check\":\"%s\"}",
           o->budget_ms > 0 ? o->budget_ms : 100, o->sizes ? "true" : "false",
           o->check ? "quick" : "none");
  char *text = sqlr_catalog(h, options);
  if (text == NULL) *status = library_error();
  return text;
}

/* A count as a person reads it: N exact, ~N an estimate, >=N at least (the
 * sign in UTF-8), nothing when there is none. */
static void rows_text(yyjson_val *rows, char *out, size_t cap) {
  yyjson_val *count = yyjson_obj_get(rows, "count");
  if (!yyjson_is_int(count)) {
    snprintf(out, cap, "%s", yyjson_is_null(rows) || rows == NULL ? "" : "?");
    return;
  }
  const char *kind = yyjson_get_str(yyjson_obj_get(rows, "kind"));
  const char *mark = "";
  if (!yyjson_get_bool(yyjson_obj_get(rows, "exact"))) {
    mark = kind != NULL && strcmp(kind, "at_least") == 0 ? "\xe2\x89\xa5" : "~";
  }
  snprintf(out, cap, "%s%lld", mark, (long long)yyjson_get_sint(count));
}

/* One line of the catalog's table: the object's own, then its shadow
 * tables' under it, their names indented. */
static void catalog_rows(yyjson_mut_doc *doc, yyjson_mut_val *rows, yyjson_val *t, int sizes,
                         int depth) {
  char buf[64];
  yyjson_mut_val *row = yyjson_mut_obj(doc);
  const char *type = yyjson_get_str(yyjson_obj_get(t, "type"));
  const char *module = yyjson_get_str(yyjson_obj_get(t, "module"));
  if (module != NULL) {
    snprintf(buf, sizeof buf, "%s %s", type != NULL ? type : "?", module);
    yyjson_mut_obj_add_strcpy(doc, row, "kind", buf);
  } else {
    yyjson_mut_obj_add_strcpy(doc, row, "kind", type != NULL ? type : "?");
  }
  yyjson_val *name = yyjson_obj_get(t, "name");
  char *indented = malloc(yyjson_get_len(name) + 3);
  if (indented == NULL) die_nomem();
  snprintf(indented, yyjson_get_len(name) + 3, "%s%s", depth > 0 ? "  " : "", yyjson_get_str(name));
  yyjson_mut_obj_add_strncpy(doc, row, "name", indented, strlen(indented));
  free(indented);
  rows_text(yyjson_obj_get(t, "rows"), buf, sizeof buf);
  yyjson_mut_obj_add_strcpy(doc, row, "rows", buf);
  if (sizes) {
    yyjson_val *size = yyjson_obj_get(t, "size");
    yyjson_val *bytes = yyjson_obj_get(size, "bytes");
    if (yyjson_is_int(bytes)) {
      snprintf(buf, sizeof buf, "%s%lld", yyjson_get_bool(yyjson_obj_get(size, "exact")) ? "" : "~",
               (long long)yyjson_get_sint(bytes));
    } else {
      buf[0] = '\0';
    }
    yyjson_mut_obj_add_strcpy(doc, row, "bytes", buf);
  }
  /* Numbers as the page writer takes them: raw text, right-aligned. */
  snprintf(buf, sizeof buf, "%zu", yyjson_arr_size(yyjson_obj_get(t, "columns")));
  yyjson_mut_obj_add_val(doc, row, "columns", yyjson_mut_rawcpy(doc, buf));
  snprintf(buf, sizeof buf, "%zu", yyjson_arr_size(yyjson_obj_get(t, "indexes")));
  yyjson_mut_obj_add_val(doc, row, "indexes", yyjson_mut_rawcpy(doc, buf));
  yyjson_mut_arr_append(rows, row);
  size_t i, n;
  yyjson_val *shadow;
  yyjson_arr_foreach(yyjson_obj_get(t, "shadow_tables"), i, n, shadow) {
    catalog_rows(doc, rows, shadow, sizes, depth + 1);
  }
}

/* A member of a warning as text, "" when it has none. */
static const char *member(yyjson_val *w, const char *key) {
  const char *s = yyjson_get_str(yyjson_obj_get(w, key));
  return s != NULL ? s : "";
}

static void put_line(const char *s) {
  put_escaped(s, strlen(s), ESC_TEXT);
  putchar('\n');
}

/* Each warning on a line of its own, in words, its names escaped. */
static void put_warning(yyjson_val *w) {
  const char *kind = member(w, "kind");
  fputs("warning: ", stdout);
  if (strcmp(kind, "functions") == 0) {
    printf("%s ", member(w, "type"));
    put_escaped(member(w, "object"), strlen(member(w, "object")), ESC_TEXT);
    fputs(" runs SQL functions:", stdout);
    size_t i, n;
    yyjson_val *f;
    yyjson_arr_foreach(yyjson_obj_get(w, "functions"), i, n, f) {
      putchar(' ');
      put_escaped(yyjson_get_str(f), yyjson_get_len(f), ESC_TEXT);
    }
    putchar('\n');
  } else if (strcmp(kind, "refused") == 0 || strcmp(kind, "unreadable") == 0) {
    printf("%s ", strcmp(kind, "refused") == 0 ? member(w, "type") : "table");
    put_escaped(member(w, "object"), strlen(member(w, "object")), ESC_TEXT);
    fputs(strcmp(kind, "refused") == 0 ? " cannot be compiled here: " : " cannot be read: ", stdout);
    put_line(member(w, "reason"));
  } else if (strcmp(kind, "statistics") == 0) {
    fputs("planner statistics present (the file's own claims):", stdout);
    size_t i, n;
    yyjson_val *t;
    yyjson_arr_foreach(yyjson_obj_get(w, "tables"), i, n, t) {
      putchar(' ');
      put_escaped(yyjson_get_str(t), yyjson_get_len(t), ESC_TEXT);
    }
    putchar('\n');
  } else if (strcmp(kind, "wal") == 0) {
    printf("a WAL file of %lld bytes lies beside the file\n",
           (long long)yyjson_get_sint(yyjson_obj_get(w, "bytes")));
  } else if (strcmp(kind, "hot_journal") == 0) {
    printf("a journal of an unfinished write (%lld bytes) lies beside the file\n",
           (long long)yyjson_get_sint(yyjson_obj_get(w, "bytes")));
  } else if (strcmp(kind, "freelist") == 0) {
    printf("%lld of %lld pages are free\n",
           (long long)yyjson_get_sint(yyjson_obj_get(w, "freelist_pages")),
           (long long)yyjson_get_sint(yyjson_obj_get(w, "page_count")));
  } else {
    put_line(kind);
  }
}

static int cmd_catalog(int32_t h, const struct options *o) {
  int status = 0;
  char *text = take_catalog(h, o, &status);
  if (text == NULL) return status;
  if (o->fmt == FMT_JSON) {
    put_json_line(text);
    sqlr_free_string(text);
    return 0;
  }
  yyjson_doc *doc = parse_catalog(text);
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_mut_doc *lines = yyjson_mut_doc_new(NULL);
  if (lines == NULL) die_nomem();
  yyjson_mut_val *rows = yyjson_mut_arr(lines);
  size_t i, n;
  yyjson_val *t;
  yyjson_arr_foreach(yyjson_obj_get(root, "tables"), i, n, t) catalog_rows(lines, rows, t, o->sizes, 0);
  yyjson_mut_doc_set_root(lines, rows);
  yyjson_doc *table = yyjson_mut_doc_imut_copy(lines, NULL);
  yyjson_doc *cols = parse_text(o->sizes ? "[\"kind\",\"name\",\"rows\",\"bytes\",\"columns\",\"indexes\"]"
                                         : "[\"kind\",\"name\",\"rows\",\"columns\",\"indexes\"]");
  if (table == NULL) die_nomem();
  struct out_state st = {FMT_TABLE, 0, NULL, 0, 0, 1};
  write_page(&st, yyjson_doc_get_root(cols), yyjson_doc_get_root(table));
  free(st.widths);
  yyjson_arr_foreach(yyjson_obj_get(root, "warnings"), i, n, t) put_warning(t);
  yyjson_val *check = yyjson_obj_get(root, "check");
  if (yyjson_is_obj(check)) {
    if (!yyjson_get_bool(yyjson_obj_get(check, "finished"))) {
      fputs("quick check: not finished within the budget\n", stdout);
    } else if (yyjson_get_bool(yyjson_obj_get(check, "ok"))) {
      fputs("quick check: ok\n", stdout);
    } else {
      yyjson_val *p;
      yyjson_arr_foreach(yyjson_obj_get(check, "problems"), i, n, p) {
        fputs("quick check: ", stdout);
        put_line(yyjson_get_str(p) != NULL ? yyjson_get_str(p) : "");
      }
    }
  }
  if (!yyjson_get_bool(yyjson_obj_get(root, "complete"))) {
    fputs("(the budget ran out: counts marked ~ or \xe2\x89\xa5 are not exact)\n", stdout);
  }
  yyjson_doc_free(cols);
  yyjson_doc_free(table);
  yyjson_mut_doc_free(lines);
  yyjson_doc_free(doc);
  sqlr_free_string(text);
  return 0;
}

/* A table's name and rows, for tables --counts. */
struct counted {
  const char *name;
  size_t len;
  yyjson_val *rows;
};

static size_t collect_counts(yyjson_val *tables, struct counted *out, size_t at) {
  size_t i, n;
  yyjson_val *t;
  yyjson_arr_foreach(tables, i, n, t) {
    yyjson_val *name = yyjson_obj_get(t, "name");
    out[at].name = yyjson_get_str(name);
    out[at].len = yyjson_get_len(name);
    out[at].rows = yyjson_obj_get(t, "rows");
    ++at;
    at = collect_counts(yyjson_obj_get(t, "shadow_tables"), out, at);
  }
  return at;
}

static size_t count_objects(yyjson_val *tables) {
  size_t total = 0, i, n;
  yyjson_val *t;
  yyjson_arr_foreach(tables, i, n, t) total += 1 + count_objects(yyjson_obj_get(t, "shadow_tables"));
  return total;
}

static int compare_counted(const void *a, const void *b) {
  const struct counted *x = a, *y = b;
  return strcmp(x->name, y->name);
}

/* The names of sqlr_tables, each with its rows from the catalog. */
static int cmd_tables_counted(int32_t h, const struct options *o) {
  int status = 0;
  char *text = take_catalog(h, o, &status);
  if (text == NULL) return status;
  yyjson_doc *doc = parse_catalog(text);
  yyjson_val *tables = yyjson_obj_get(yyjson_doc_get_root(doc), "tables");
  const size_t total = count_objects(tables);
  struct counted *all = calloc(total + 1, sizeof *all);
  if (all == NULL) die_nomem();
  collect_counts(tables, all, 0);
  qsort(all, total, sizeof *all, compare_counted);
  yyjson_mut_doc *out = yyjson_mut_doc_new(NULL);
  if (out == NULL) die_nomem();
  yyjson_mut_val *rows = yyjson_mut_arr(out);
  for (size_t i = 0; i < total; ++i) {
    yyjson_mut_val *row = yyjson_mut_obj(out);
    yyjson_mut_obj_add_strncpy(out, row, "name", all[i].name, all[i].len);
    if (o->fmt == FMT_JSON) {
      yyjson_mut_obj_add_val(out, row, "rows", yyjson_val_mut_copy(out, all[i].rows));
    } else {
      char buf[64];
      rows_text(all[i].rows, buf, sizeof buf);
      yyjson_mut_obj_add_strcpy(out, row, "rows", buf);
    }
    yyjson_mut_arr_append(rows, row);
  }
  yyjson_mut_doc_set_root(out, rows);
  if (o->fmt == FMT_JSON) {
    size_t len = 0;
    char *json = yyjson_mut_write(out, 0, &len);
    if (json == NULL) die_nomem();
    put_json_line(json);
    free(json);
  } else {
    /* One name a line as tables prints it, its rows after a tab. */
    for (size_t i = 0; i < total; ++i) {
      char buf[64];
      put_escaped(all[i].name, all[i].len, ESC_TEXT);
      rows_text(all[i].rows, buf, sizeof buf);
      printf("\t%s\n", buf);
    }
  }
  yyjson_mut_doc_free(out);
  free(all);
  yyjson_doc_free(doc);
  sqlr_free_string(text);
  return 0;
}

static int cmd_schema(int32_t h, const char *table, const struct options *o) {
  char *text = sqlr_schema(h, table);
  if (text == NULL) return library_error();
  if (o->fmt == FMT_JSON) {
    put_json_line(text);
    sqlr_free_string(text);
    return 0;
  }
  /* The columns as a table, through the same writer as query pages. */
  yyjson_doc *doc = parse_text(text);
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *type = yyjson_obj_get(root, "type");
  yyjson_val *name = yyjson_obj_get(root, "name");
  if (yyjson_is_str(type)) put_escaped(yyjson_get_str(type), yyjson_get_len(type), ESC_TEXT);
  else fputs("?", stdout);
  putchar(' ');
  if (yyjson_is_str(name)) put_escaped(yyjson_get_str(name), yyjson_get_len(name), ESC_TEXT);
  else put_escaped(table, strlen(table), ESC_TEXT);
  putchar('\n');
  yyjson_doc *cols_doc =
      parse_text("[\"cid\",\"name\",\"type\",\"notnull\",\"dflt_value\",\"pk\"]");
  struct out_state st = {FMT_TABLE, 0, NULL, 0, 0, 1};
  write_page(&st, yyjson_doc_get_root(cols_doc), yyjson_obj_get(root, "columns"));
  free(st.widths);
  yyjson_doc_free(cols_doc);
  yyjson_doc_free(doc);
  sqlr_free_string(text);
  return 0;
}

static int cmd_describe(int32_t h, const char *sql) {
  char *text = sqlr_describe(h, sql);
  if (text == NULL) return library_error();
  put_json_line(text);
  sqlr_free_string(text);
  return 0;
}

static int cmd_exec(int32_t h, const char *sql, const struct options *o) {
  const int32_t n = sqlr_exec_params(h, sql, o->params);
  if (n < 0) return library_error();
  printf("%d\n", n);
  return 0;
}

/* The JSON pages the tool reads: "more", BLOBs told from texts, and (from
 * 0.4 on) every value kept, so no value fails an export. */
static uint32_t json_flags(void) {
  return SQLR_PAGE_MORE | SQLR_PAGE_BLOB_OBJECTS | (g_lib04 ? SQLR_PAGE_EXACT_VALUES : 0);
}

static void table_footer(const struct out_state *st) {
  if (st->fmt != FMT_TABLE) return;
  printf("(%lld row%s)\n", st->rows, st->rows == 1 ? "" : "s");
}

/* After the output: the rows --limit left, whatever the format. */
static void cut_notice(int more, long long next_offset) {
  if (!more) return;
  fflush(stdout);
  error_message("more rows follow: --offset %lld, or --all", next_offset);
}

/* The rows of the handle's last page, from its statistics; -1 when the
 * library keeps none. */
static long long last_page_rows(int32_t h) {
  if (sqlr_last_stats == NULL) return -1;
  char *text = sqlr_last_stats(h);
  if (text == NULL) return -1;
  yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
  sqlr_free_string(text);
  yyjson_val *rows = yyjson_obj_get(yyjson_doc_get_root(doc), "rows");
  const long long n = yyjson_is_int(rows) ? (long long)yyjson_get_sint(rows) : -1;
  yyjson_doc_free(doc);
  return n;
}

/* A JSON page of the cursor, parsed: NULL with the library's status in
 * *status when it fails. */
static yyjson_doc *next_json_page(int32_t cur, int32_t rows, uint32_t flags, int *status) {
  char *text = sqlr_cursor_next(cur, rows, flags);
  if (text == NULL) {
    *status = library_error();
    return NULL;
  }
  yyjson_doc *doc = parse_text(text);
  sqlr_free_string(text);
  return doc;
}

/* An integer member of a page parsed with its numbers as raw text. */
static long long page_int(yyjson_val *v) {
  return yyjson_is_raw(v) ? strtoll(yyjson_get_raw(v), NULL, 10) : (long long)yyjson_get_sint(v);
}

/* Steps past the first n rows of the cursor, read as pages that are never
 * written (the values mended, as they are not shown); 0, or the status. */
static int skip_rows(int32_t cur, long long n) {
  while (n > 0 && !stop_requested()) {
    int status = 0;
    const int32_t want = n > PAGE_ROWS ? PAGE_ROWS : (int32_t)n;
    yyjson_doc *doc = next_json_page(cur, want, SQLR_PAGE_MORE | SQLR_PAGE_LENIENT, &status);
    if (doc == NULL) return status;
    yyjson_val *root = yyjson_doc_get_root(doc);
    n -= page_int(yyjson_obj_get(root, "returned"));
    const int more = yyjson_get_bool(yyjson_obj_get(root, "more"));
    yyjson_doc_free(doc);
    if (!more) break;
  }
  return stop_requested() ? 128 + stop_requested() : 0;
}

/* Whether the cursor has a row left: a page of none, which steps to the
 * row after the last one read but hands nothing out. */
static int rows_left(int32_t cur, int *status) {
  yyjson_doc *doc = next_json_page(cur, 0, SQLR_PAGE_MORE, status);
  if (doc == NULL) return 0;
  const int more = yyjson_get_bool(yyjson_obj_get(yyjson_doc_get_root(doc), "more"));
  yyjson_doc_free(doc);
  return more;
}

/* The counter of rows read, on a terminal's standard error. */
struct progress {
  int on, shown;
  double last;
};

static void show_progress(struct progress *p, long long rows) {
  if (!p->on || now_seconds() - p->last < 0.5) return;
  fprintf(stderr, "\r%s: %lld rows", g_prog, rows);
  p->last = now_seconds();
  p->shown = 1;
}

/* --limit N in table or json, or to a terminal: one page of the library's,
 * as every version of the tool wrote it. */
static int query_page(int32_t h, const char *sql, const struct options *o) {
  struct out_state st = {o->fmt, 0, NULL, 0, 0, 1};
  char *text = sqlr_query_params(h, sql, o->params, (int32_t)o->offset, (int32_t)o->limit,
                                 json_flags());
  if (text == NULL) return library_error();
  yyjson_doc *doc = parse_text(text);
  yyjson_val *root = yyjson_doc_get_root(doc);
  const int more = yyjson_get_bool(yyjson_obj_get(root, "more"));
  if (o->fmt == FMT_JSON) {
    put_json_line(text);
  } else {
    write_page(&st, yyjson_obj_get(root, "columns"), yyjson_obj_get(root, "rows"));
    table_footer(&st);
  }
  cut_notice(more, o->offset + page_int(yyjson_obj_get(root, "returned")));
  free(st.widths);
  yyjson_doc_free(doc);
  sqlr_free_string(text);
  return 0;
}

/* CSV and JSON Lines to a pipe or a file: the library's own pages of that
 * format, written as they come. */
static int write_text_pages(int32_t h, int32_t cur, const struct options *o, long long *rows,
                            int *ended) {
  const uint32_t flags = SQLR_PAGE_EXACT_VALUES |
                         (o->fmt == FMT_CSV ? SQLR_PAGE_CSV
                                            : SQLR_PAGE_JSON_LINES | SQLR_PAGE_BLOB_OBJECTS);
  struct progress p = {isatty(STDERR_FILENO), 0, now_seconds()};
  int status = 0;
  for (int first = 1;; first = 0) {
    if (stop_requested()) {
      status = 128 + stop_requested();
      break;
    }
    const long long left = o->limit_given ? o->limit - *rows : PAGE_ROWS;
    /* --limit 0 still writes CSV's names: a first page of no rows. */
    if (left <= 0 && !first) break;
    const int32_t want = left > PAGE_ROWS ? PAGE_ROWS : (int32_t)left;
    char *text = sqlr_cursor_next(cur, want, flags);
    if (text == NULL) {
      status = library_error();
      break;
    }
    const size_t len = strlen(text);
    fwrite(text, 1, len, stdout);
    sqlr_free_string(text);
    if (ferror(stdout)) break;
    /* A short page was the last; past the last row the text is empty. */
    const long long got = last_page_rows(h);
    if (got >= 0) *rows += got;
    if (len == 0 || (got >= 0 && got < want)) {
      *ended = 1;
      break;
    }
    if (want == 0) break;
    show_progress(&p, *rows);
  }
  if (p.shown) fputs("\r\033[K", stderr);
  return status;
}

/* Every format through the JSON pages, parsed: tables, json, and CSV and
 * JSON Lines to a terminal (escaped) or with an older library. */
static int write_json_pages(int32_t cur, const struct options *o, struct out_state *st,
                            int *ended) {
  struct progress p = {isatty(STDERR_FILENO), 0, now_seconds()};
  int status = 0;
  for (;;) {
    if (stop_requested()) {
      status = 128 + stop_requested();
      break;
    }
    const long long left = o->limit_given ? o->limit - st->rows : PAGE_ROWS;
    if (left <= 0) break;
    const int32_t want = left > PAGE_ROWS ? PAGE_ROWS : (int32_t)left;
    yyjson_doc *doc = next_json_page(cur, want, json_flags(), &status);
    if (doc == NULL) break;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (o->fmt == FMT_JSON && !st->header_done) write_json_head(yyjson_obj_get(root, "columns"));
    write_page(st, yyjson_obj_get(root, "columns"), yyjson_obj_get(root, "rows"));
    const int more = yyjson_get_bool(yyjson_obj_get(root, "more"));
    yyjson_doc_free(doc);
    if (ferror(stdout)) break;
    if (!more) {
      *ended = 1;
      break;
    }
    show_progress(&p, st->rows);
  }
  if (p.shown) fputs("\r\033[K", stderr);
  return status;
}

/* Every row, or --limit of them, through a cursor: flat memory whatever the
 * count, one snapshot of the database. */
static int cmd_query(int32_t h, const char *sql, const struct options *o) {
  const int text_pages = g_lib04 && !g_out_tty && (o->fmt == FMT_CSV || o->fmt == FMT_JSONL);
  if (o->limit_given && !text_pages) return query_page(h, sql, o);
  const int32_t cur = sqlr_cursor_open(h, sql, o->params);
  if (cur < 0) return library_error();
  struct out_state st = {o->fmt, 0, NULL, 0, 0, 1};
  int ended = 0;
  int status = skip_rows(cur, o->offset);
  if (status == 0) {
    status = text_pages ? write_text_pages(h, cur, o, &st.rows, &ended)
                        : write_json_pages(cur, o, &st, &ended);
  }
  int more = 0;
  if (status == 0 && !ended && o->limit_given && !ferror(stdout)) more = rows_left(cur, &status);
  sqlr_cursor_close(cur);
  free(st.widths);
  if (status != 0) return status;
  if (o->fmt == FMT_JSON) fputs("]}\n", stdout);
  table_footer(&st);
  cut_notice(more, o->offset + st.rows);
  return 0;
}

/* --- rows: a table through sqlr_browse --- */

static const char *const kOps[] = {"is not null", "is null", "<=", ">=", "!=", "=", "<", ">",
                                   "like", "glob", "in", "match"};

/* One --where 'COLUMN OP VALUE' added to the request's list; 0 when it does
 * not read so. */
static int add_filter(yyjson_mut_doc *doc, yyjson_mut_val *where, const char *text) {
  const char *p = text;
  char *name = NULL;
  size_t nlen = 0;
  while (*p == ' ') ++p;
  if (*p == '"') {
    /* A quoted name: "" is one quote. */
    name = malloc(strlen(p) + 1);
    if (name == NULL) die_nomem();
    for (++p;; ++p) {
      if (*p == '\0') {
        free(name);
        return 0;
      }
      if (*p == '"' && p[1] != '"') break;
      if (*p == '"') ++p;
      name[nlen++] = *p;
    }
    ++p;
  } else {
    const char *end = p;
    while (*end != '\0' && *end != ' ' && strchr("=!<>", *end) == NULL) ++end;
    nlen = (size_t)(end - p);
    name = malloc(nlen + 1);
    if (name == NULL) die_nomem();
    memcpy(name, p, nlen);
    p = end;
  }
  name[nlen] = '\0';
  while (*p == ' ') ++p;
  const char *op = NULL;
  for (size_t i = 0; i < sizeof kOps / sizeof kOps[0] && op == NULL; ++i) {
    const size_t n = strlen(kOps[i]);
    const int word = kOps[i][0] >= 'a';
    if (strncasecmp(p, kOps[i], n) == 0 && (!word || p[n] == '\0' || p[n] == ' ')) {
      op = kOps[i];
      p += n;
    }
  }
  if (nlen == 0 || op == NULL) {
    free(name);
    return 0;
  }
  while (*p == ' ') ++p;
  yyjson_mut_val *f = yyjson_mut_arr(doc);
  if (f == NULL || !yyjson_mut_arr_add_strncpy(doc, f, name, nlen) ||
      !yyjson_mut_arr_add_str(doc, f, op)) {
    die_nomem();
  }
  free(name);
  const int no_value = strncmp(op, "is ", 3) == 0;
  if (no_value != (*p == '\0')) return 0;
  if (!no_value) {
    /* JSON when it reads as JSON, else the text as it is. */
    yyjson_doc *v = yyjson_read(p, strlen(p), 0);
    yyjson_mut_val *value = v != NULL ? yyjson_val_mut_copy(doc, yyjson_doc_get_root(v))
                                      : yyjson_mut_strcpy(doc, p);
    yyjson_doc_free(v);
    if (value == NULL || !yyjson_mut_arr_append(f, value)) die_nomem();
  }
  if (!yyjson_mut_arr_append(where, f)) die_nomem();
  return 1;
}

/* One --order COLUMN[:asc|:desc]: the name may hold colons itself. */
static void add_order(yyjson_mut_doc *doc, yyjson_mut_val *order, const char *text) {
  const char *colon = strrchr(text, ':');
  const char *dir = "asc";
  size_t n = strlen(text);
  if (colon != NULL && (strcasecmp(colon + 1, "desc") == 0 || strcasecmp(colon + 1, "asc") == 0)) {
    dir = strcasecmp(colon + 1, "desc") == 0 ? "desc" : "asc";
    n = (size_t)(colon - text);
  }
  yyjson_mut_val *t = yyjson_mut_arr(doc);
  if (t == NULL || !yyjson_mut_arr_add_strncpy(doc, t, text, n) ||
      !yyjson_mut_arr_add_str(doc, t, dir) || !yyjson_mut_arr_append(order, t)) {
    die_nomem();
  }
}

/* The request's text, with the token of the page to read (NULL: the first,
 * or --after/--before). Exits with a usage error for a filter that does not
 * read. */
static char *rows_request(const char *table, const struct options *o, long limit,
                          const char *after, int count) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
  yyjson_mut_val *root = doc != NULL ? yyjson_mut_obj(doc) : NULL;
  if (root == NULL) die_nomem();
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add_str(doc, root, "table", table);
  if (o->nwhere > 0) {
    yyjson_mut_val *where = yyjson_mut_arr(doc);
    for (int i = 0; i < o->nwhere; ++i) {
      if (!add_filter(doc, where, o->where[i])) {
        yyjson_mut_doc_free(doc);
        exit(usage_error("--where needs 'COLUMN OP VALUE' (or 'COLUMN is null'): %s", o->where[i]));
      }
    }
    yyjson_mut_obj_add_val(doc, root, "where", where);
  }
  if (o->norder > 0) {
    yyjson_mut_val *order = yyjson_mut_arr(doc);
    for (int i = 0; i < o->norder; ++i) add_order(doc, order, o->order[i]);
    yyjson_mut_obj_add_val(doc, root, "order", order);
  }
  yyjson_mut_obj_add_int(doc, root, "limit", limit);
  yyjson_mut_obj_add_uint(doc, root, "flags", json_flags());
  if (after != NULL) {
    yyjson_mut_obj_add_str(doc, root, "after", after);
  } else if (o->before != NULL) {
    yyjson_mut_obj_add_str(doc, root, "before", o->before);
  } else if (o->after != NULL) {
    yyjson_mut_obj_add_str(doc, root, "after", o->after);
  }
  if (count) yyjson_mut_obj_add_bool(doc, root, "count", 1);
  char *text = yyjson_mut_write(doc, 0, NULL);
  yyjson_mut_doc_free(doc);
  if (text == NULL) die_nomem();
  return text;
}

static void show_count(yyjson_val *count) {
  if (!yyjson_is_obj(count)) return;
  const char *n = yyjson_get_raw(yyjson_obj_get(count, "count"));
  const int exact = yyjson_get_bool(yyjson_obj_get(count, "exact"));
  error_message("%s%s row%s match", exact ? "" : "at least ", n != NULL ? n : "?",
                n != NULL && strcmp(n, "1") == 0 && exact ? "" : "s");
}

static int cmd_rows(int32_t h, const char *table, const struct options *o) {
  if (sqlr_browse == NULL) {
    error_message("rows needs libsqlr 0.4 or later (this is %s)", sqlr_version());
    return EXIT_USAGE;
  }
  struct out_state st = {o->fmt, 0, NULL, 0, 0, 1};
  const long limit = o->all || !o->limit_given ? PAGE_ROWS : o->limit;
  char *next = NULL;
  int status = 0, first = 1;
  for (;;) {
    if (stop_requested()) {
      status = 128 + stop_requested();
      break;
    }
    char *request = rows_request(table, o, limit, next, first && o->count);
    char *text = sqlr_browse(h, request);
    free(request);
    if (text == NULL) {
      status = library_error();
      break;
    }
    yyjson_doc *doc = parse_text(text);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *next_v = yyjson_obj_get(root, "next");
    free(next);
    next = yyjson_is_str(next_v) ? strdup(yyjson_get_str(next_v)) : NULL;
    if (yyjson_is_str(next_v) && next == NULL) die_nomem();
    if (first) show_count(yyjson_obj_get(root, "count"));
    if (!o->all && o->fmt == FMT_JSON) {
      put_json_line(text);
    } else {
      if (o->fmt == FMT_JSON && first) write_json_head(yyjson_obj_get(root, "columns"));
      write_page(&st, yyjson_obj_get(root, "columns"), yyjson_obj_get(root, "rows"));
    }
    sqlr_free_string(text);
    yyjson_doc_free(doc);
    first = 0;
    if (!o->all || next == NULL || ferror(stdout)) break;
  }
  if (status == 0 && o->all && o->fmt == FMT_JSON) fputs("]}\n", stdout);
  if (status == 0 && o->fmt == FMT_TABLE) {
    printf("(%lld row%s)\n", st.rows, st.rows == 1 ? "" : "s");
  }
  /* Tokens are URL-safe base64: nothing in them needs escaping. */
  if (status == 0 && !o->all && next != NULL && o->fmt != FMT_JSON) {
    fflush(stdout);
    error_message("next page: --after %s", next);
  }
  free(next);
  free(st.widths);
  return status;
}

/* --- arguments --- */

static int take_value(int argc, char **argv, int *i, const char *name, const char **value) {
  const char *arg = argv[*i];
  const size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0) return 0;
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return 1;
  }
  if (arg[n] != '\0') return 0;
  if (*i + 1 >= argc) {
    *value = NULL;
    return 1;
  }
  *value = argv[++*i];
  return 1;
}

int main(int argc, char **argv) {
  struct options o = {.fmt = FMT_AUTO, .time_limit_ms = SQLR_OP_TIMEOUT_SECS * 1000};
  int rows_option = 0;
  const char *pos[4] = {NULL, NULL, NULL, NULL};
  int npos = 0, limit_given = 0, only_positional = 0;

  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i], *v = NULL;
    if (only_positional || a[0] != '-' || strcmp(a, "-") == 0) {
      if (npos == 4) return usage_error("too many arguments: %s", a);
      pos[npos++] = a;
    } else if (strcmp(a, "--") == 0) {
      only_positional = 1;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      return finish_output(0);
    } else if (strcmp(a, "--version") == 0) {
      printf("sqlr %s (libsqlr %s)\n", SQLR_VERSION_STRING, sqlr_version());
      return finish_output(0);
    } else if (strcmp(a, "--all") == 0) {
      o.all = 1;
    } else if (strcmp(a, "--immutable") == 0) {
      o.immutable = 1;
    } else if (strcmp(a, "--sizes") == 0) {
      o.sizes = 1;
    } else if (strcmp(a, "--check") == 0) {
      o.check = 1;
    } else if (strcmp(a, "--counts") == 0) {
      o.counts = 1;
    } else if (take_value(argc, argv, &i, "--budget-ms", &v)) {
      if (v == NULL || !parse_int(v, 1, 30000, &o.budget_ms)) {
        return usage_error("--budget-ms needs a number 1..30000");
      }
    } else if (take_value(argc, argv, &i, "--where", &v) ||
               take_value(argc, argv, &i, "--order", &v)) {
      const int is_where = strncmp(a, "--where", 7) == 0;
      if (v == NULL) return usage_error("%s needs a value", is_where ? "--where" : "--order");
      const char ***list = is_where ? &o.where : &o.order;
      int *n = is_where ? &o.nwhere : &o.norder;
      const char **grown = realloc((void *)*list, (size_t)(*n + 1) * sizeof **list);
      if (grown == NULL) die_nomem();
      grown[(*n)++] = v;
      *list = grown;
      rows_option = 1;
    } else if (take_value(argc, argv, &i, "--after", &v) ||
               take_value(argc, argv, &i, "--before", &v)) {
      const int is_after = strncmp(a, "--after", 7) == 0;
      if (v == NULL) return usage_error("%s needs a token", is_after ? "--after" : "--before");
      if (is_after) o.after = v;
      else o.before = v;
      rows_option = 1;
    } else if (strcmp(a, "--count") == 0) {
      o.count = 1;
      rows_option = 1;
    } else if (take_value(argc, argv, &i, "--params", &v)) {
      if (v == NULL) return usage_error("--params needs a value");
      o.params = v;
    } else if (take_value(argc, argv, &i, "--offset", &v)) {
      if (v == NULL || !parse_int(v, 0, INT32_MAX, &o.offset)) {
        return usage_error("--offset needs a number 0..%d", INT32_MAX);
      }
    } else if (take_value(argc, argv, &i, "--limit", &v)) {
      if (v == NULL || !parse_int(v, 0, MAX_LIMIT, &o.limit)) {
        return usage_error("--limit needs a number 0..%d", MAX_LIMIT);
      }
      limit_given = 1;
    } else if (take_value(argc, argv, &i, "--time-limit-ms", &v)) {
      if (v == NULL || !parse_int(v, 1, SQLR_OP_TIMEOUT_SECS * 1000, &o.time_limit_ms)) {
        return usage_error("--time-limit-ms needs a number 1..%d", SQLR_OP_TIMEOUT_SECS * 1000);
      }
    } else if (take_value(argc, argv, &i, "--busy-timeout-ms", &v)) {
      if (v == NULL || !parse_int(v, 0, SQLR_MAX_BUSY_TIMEOUT_MS, &o.busy_timeout_ms)) {
        return usage_error("--busy-timeout-ms needs a number 0..%d", SQLR_MAX_BUSY_TIMEOUT_MS);
      }
    } else if (take_value(argc, argv, &i, "--format", &v)) {
      if (v == NULL) return usage_error("--format needs a value");
      if (strcmp(v, "table") == 0) o.fmt = FMT_TABLE;
      else if (strcmp(v, "json") == 0) o.fmt = FMT_JSON;
      else if (strcmp(v, "jsonl") == 0) o.fmt = FMT_JSONL;
      else if (strcmp(v, "csv") == 0) o.fmt = FMT_CSV;
      else return usage_error("unknown format: %s (table, json, jsonl or csv)", v);
    } else {
      return usage_error("unknown option: %s", a);
    }
  }
  if (npos == 0) return usage_error("a command is required");
  const char *cmd = pos[0];
  int want = 0;
  if (strcmp(cmd, "tables") == 0 || strcmp(cmd, "catalog") == 0) want = 2;
  else if (strcmp(cmd, "schema") == 0 || strcmp(cmd, "describe") == 0 ||
           strcmp(cmd, "query") == 0 || strcmp(cmd, "exec") == 0 || strcmp(cmd, "rows") == 0) want = 3;
  else return usage_error("unknown command: %s", cmd);
  if (npos != want) return usage_error("%s takes %d argument%s", cmd, want - 1, want == 2 ? "" : "s");
  const int is_rows = strcmp(cmd, "rows") == 0;
  const int is_query = strcmp(cmd, "query") == 0 || is_rows;
  if (o.all && limit_given) return usage_error("--limit and --all exclude each other");
  if ((o.all || limit_given || o.offset != 0) && !is_query) {
    return usage_error("--offset, --limit and --all are for query and rows");
  }
  if (o.immutable && strcmp(cmd, "exec") == 0) {
    return usage_error("--immutable opens read-only: exec cannot take it");
  }
  o.limit_given = limit_given;
  if (rows_option && !is_rows) return usage_error("--where, --order, --after, --before and --count are for rows");
  if (is_rows && o.offset != 0) return usage_error("rows pages by token: --after or --before, no --offset");
  if (is_rows && limit_given && o.limit == 0) return usage_error("--limit needs a number 1..%d for rows", SQLR_MAX_ROWS);
  if (o.after != NULL && o.before != NULL) return usage_error("--after and --before exclude each other");
  if (o.all && o.before != NULL) return usage_error("--all reads forwards: no --before");
  if (o.all && o.offset != 0) return usage_error("--all reads from the first row: no --offset");
  if (o.params != NULL && !is_query && strcmp(cmd, "exec") != 0) {
    return usage_error("--params is for query and exec");
  }
  const int is_catalog = strcmp(cmd, "catalog") == 0;
  if ((o.sizes || o.check) && !is_catalog) return usage_error("--sizes and --check are for catalog");
  if (o.counts && strcmp(cmd, "tables") != 0) return usage_error("--counts is for tables");
  if (o.budget_ms != 0 && !is_catalog && !o.counts) {
    return usage_error("--budget-ms is for catalog and tables --counts");
  }
  g_out_tty = isatty(STDOUT_FILENO);
  g_lib04 = sqlr_open_options != NULL;
  if (o.fmt == FMT_AUTO) {
    /* A person at a terminal reads a table; a pipe gets one JSON object a
     * row, which keeps every value's type (NULL, BLOB, big integers). */
    o.fmt = g_out_tty ? FMT_TABLE : FMT_JSONL;
    if (!is_query && o.fmt == FMT_JSONL) o.fmt = FMT_TABLE;
  } else if (!is_query && strcmp(cmd, "tables") != 0 && strcmp(cmd, "schema") != 0 && !is_catalog) {
    return usage_error("--format is for query, tables, schema and catalog");
  } else if (!is_query && o.fmt != FMT_TABLE && o.fmt != FMT_JSON) {
    return usage_error("%s prints table or json", cmd);
  }

  char *stdin_sql = NULL;
  const char *sql = pos[2];
  if (want == 3 && strcmp(cmd, "schema") != 0 && !is_rows && strcmp(sql, "-") == 0) {
    stdin_sql = read_stdin();
    sql = stdin_sql;
  }

  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  start_signal_watch();

  int32_t h = -1;
  int status = open_db(pos[1], strcmp(cmd, "exec") == 0, &o, &h);
  if (status == 0) {
    if (strcmp(cmd, "tables") == 0) status = o.counts ? cmd_tables_counted(h, &o) : cmd_tables(h, &o);
    else if (is_catalog) status = cmd_catalog(h, &o);
    else if (strcmp(cmd, "schema") == 0) status = cmd_schema(h, pos[2], &o);
    else if (strcmp(cmd, "describe") == 0) status = cmd_describe(h, sql);
    else if (is_rows) status = cmd_rows(h, pos[2], &o);
    else if (is_query) status = cmd_query(h, sql, &o);
    else status = cmd_exec(h, sql, &o);
    close_db(h);
  }
  free(stdin_sql);
  free((void *)o.where);
  free((void *)o.order);
  if (status == 0 && stop_requested()) status = 128 + stop_requested();
  return finish_output(status);
}
