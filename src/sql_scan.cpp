// Lexical statement classification: decides from the SQL text alone which
// statements the query and exec paths admit. Single forward passes, no
// allocation, never reads past the terminator.
#include <cctype>
#include <cstddef>

#include "sqlr.h"

namespace {

using byte = unsigned char;

bool is_space(byte c) { return std::isspace(c) != 0; }
bool is_word(byte c) { return std::isalnum(c) != 0 || c == '_'; }
bool is_quote(byte c) { return c == '\'' || c == '"' || c == '`'; }

const byte *skip_noise(const byte *p) {
  return reinterpret_cast<const byte *>(sqlr_skip_noise(reinterpret_cast<const char *>(p)));
}

// Past "/*" at p: returns the byte after the closing "*/", or the terminator.
const byte *skip_block_comment(const byte *p) {
  const byte *q = p + 2;
  while (*q != '\0' && !(q[0] == '*' && q[1] == '/')) ++q;
  return *q == '\0' ? q : q + 2;
}

// Past "--" at p: returns the line feed that ends the comment, or the terminator.
const byte *skip_line_comment(const byte *p) {
  const byte *q = p + 2;
  while (*q != '\0' && *q != '\n') ++q;
  return q;
}

// Past a quoted run opening at p: the byte after the closing quote, or the
// terminator when the run is left open. A doubled quote stays inside.
const byte *skip_quoted(const byte *p) {
  const byte quote = *p++;
  for (;;) {
    if (*p == '\0') return p;
    if (*p == quote) {
      if (p[1] != quote) return p + 1;
      p += 2;
    } else {
      ++p;
    }
  }
}

bool is_token_delimiter(const byte *p) {
  const byte c = *p;
  return is_space(c) || c == '/' || c == '(' || c == ')' || c == ',' || c == ';' ||
         (c == '-' && p[1] == '-');
}

// Past the token at p and the noise around it. Quotes are not recognised.
const byte *next_token(const byte *p) {
  p = skip_noise(p);
  while (*p != '\0' && !is_token_delimiter(p)) ++p;
  return skip_noise(p);
}

// 1 when the lower-case keyword stands at p as a whole word (ASCII case folded).
int kw_eq(const byte *p, const char *kw) {
  size_t n = 0;
  for (; kw[n] != '\0'; ++n) {
    byte c = p[n];
    if (c >= 'A' && c <= 'Z') c = static_cast<byte>(c + 32);
    if (c != static_cast<byte>(kw[n])) return 0;
  }
  return p[n] == '\0' || !is_word(p[n]) ? 1 : 0;
}

// One step of a scan at depth 0 and below: quoted runs, comments and white
// space are passed whole, brackets move the depth, and any other byte is
// left for the caller to judge and step past. Both passes of the classifier
// walk the text with it, so they cannot disagree about where a quote, a
// comment or a bracket begins or ends.
enum class Lex { end, quoted, noise, open, close, other };

struct Scan {
  const byte *p;
  int depth = 0;
};

Lex scan_step(Scan &s) {
  const byte c = *s.p;
  if (c == '\0') return Lex::end;
  if (is_quote(c)) {
    s.p = skip_quoted(s.p);  // an open run stops at the terminator
    return Lex::quoted;
  }
  if (c == '-' && s.p[1] == '-') {
    s.p = skip_line_comment(s.p);
    return Lex::noise;
  }
  if (c == '/' && s.p[1] == '*') {
    s.p = skip_block_comment(s.p);
    return Lex::noise;
  }
  if (is_space(c)) {
    ++s.p;
    return Lex::noise;
  }
  if (c == '(') {
    ++s.depth;
    ++s.p;
    return Lex::open;
  }
  if (c == ')') {
    if (s.depth > 0) --s.depth;
    ++s.p;
    return Lex::close;
  }
  return Lex::other;
}

// Refuses text holding more than one statement (a ";" at depth 0 followed by
// anything but noise).
bool single_statement(const byte *p) {
  Scan s{p};
  for (;;) {
    const Lex lex = scan_step(s);
    if (lex == Lex::end) return true;
    if (lex != Lex::other) continue;
    if (*s.p == ';' && s.depth == 0) return *skip_noise(s.p + 1) == '\0';
    ++s.p;
  }
}

int classify_explain(const byte *start) {
  const byte *p = next_token(start);
  if (kw_eq(p, "query")) {
    p = next_token(p);
    if (kw_eq(p, "plan")) p = next_token(p);
  }
  return kw_eq(p, "select") || kw_eq(p, "with") || kw_eq(p, "values") ? SQLR_SQL_READ
                                                                       : SQLR_SQL_REJECT;
}

// Classifies by the first deciding keyword that begins a word at depth 0,
// outside quotes and comments, behind the WITH list.
int classify_with(const byte *start) {
  const byte *p = next_token(start);
  if (kw_eq(p, "recursive")) p = next_token(p);
  static constexpr struct {
    const char *kw;
    int cls;
  } deciding[] = {
      {"select", SQLR_SQL_READ},    {"values", SQLR_SQL_READ},    {"update", SQLR_SQL_UPDATE},
      {"insert", SQLR_SQL_REJECT},  {"replace", SQLR_SQL_REJECT}, {"delete", SQLR_SQL_DELETE},
      {"explain", SQLR_SQL_READ},
  };
  Scan s{p};
  for (;;) {
    const Lex lex = scan_step(s);
    if (lex == Lex::end) return SQLR_SQL_REJECT;  // no deciding keyword
    if (lex != Lex::other) continue;
    if (s.depth == 0 && !is_word(s.p[-1])) {
      for (const auto &d : deciding) {
        if (kw_eq(s.p, d.kw)) return d.cls;
      }
    }
    ++s.p;
  }
}

}  // namespace

extern "C" {

const char *sqlr_skip_noise(const char *text) {
  if (text == nullptr) return nullptr;
  const byte *p = reinterpret_cast<const byte *>(text);
  for (;;) {
    if (*p == '\0') break;
    if (is_space(*p)) {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      p = skip_line_comment(p);
    } else if (p[0] == '/' && p[1] == '*') {
      p = skip_block_comment(p);
    } else {
      break;
    }
  }
  return reinterpret_cast<const char *>(p);
}

int32_t sqlr_classify_sql(const char *sql) {
  if (sql == nullptr || sql[0] == '\0') return SQLR_SQL_REJECT;
  const byte *start = skip_noise(reinterpret_cast<const byte *>(sql));
  if (*start == '\0') return SQLR_SQL_REJECT;
  if (!single_statement(start)) return SQLR_SQL_REJECT;
  if (kw_eq(start, "explain")) return classify_explain(start);
  if (kw_eq(start, "with")) return classify_with(start);
  if (kw_eq(start, "select") || kw_eq(start, "values")) return SQLR_SQL_READ;
  if (kw_eq(start, "update")) return SQLR_SQL_UPDATE;
  if (kw_eq(start, "delete")) return SQLR_SQL_DELETE;
  return SQLR_SQL_REJECT;
}

}  // extern "C"
