// Statement classifier and noise skipper over arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define SQLR_FUZZ_COUNT_ALLOCATIONS
#include "fuzz_support.h"
#include "sqlr.h"

namespace {

using fuzz::fail;

// An exact-size heap copy, so a read past the terminator trips the sanitizer.
char *copy_text(const char *prefix, const uint8_t *data, size_t size, const char *suffix) {
  const size_t np = std::strlen(prefix), ns = std::strlen(suffix);
  char *text = static_cast<char *>(std::malloc(np + size + ns + 1));
  if (text == nullptr) std::abort();
  std::memcpy(text, prefix, np);
  std::memcpy(text + np, data, size);
  std::memcpy(text + np + size, suffix, ns + 1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::count_allocations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Only the bytes before a NUL are text to the library.
  const void *nul = std::memchr(data, 0, size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const uint8_t *>(nul) - data);

  char *text = copy_text("", data, size, "");
  // Scanning must allocate nothing.
  const size_t allocs = fuzz::allocations().count;
  const char *p = sqlr_skip_noise(text);
  const char *again = sqlr_skip_noise(p);
  const int32_t cls = sqlr_classify_sql(text);
  if (fuzz::allocations().count != allocs) fail("scanning allocated");
  if (p < text || p > text + size) fail("skip_noise left the text");
  if (again != p) fail("skip_noise stopped inside noise");
  if (cls < SQLR_SQL_REJECT || cls > SQLR_SQL_DELETE) fail("class out of range");

  // Noise around a statement changes nothing: a comment and a space before
  // it, a space after it (which cannot close a quote or a comment).
  char *padded = copy_text("/**/ ", data, size, " ");
  const char *q = sqlr_skip_noise(padded);
  const char *want = *p != '\0' ? padded + 5 + (p - text) : padded + 5 + size + 1;
  if (q != want) fail("skip_noise moved with surrounding noise");
  if (sqlr_classify_sql(padded) != cls) fail("class changed with surrounding noise");

  std::free(padded);
  std::free(text);
  return 0;
}
