// What the page path relies on from yyjson beyond its documented API: the
// string pool, the value pool and how the writer sizes its buffers. All of it
// was checked against one yyjson release; another must be checked again
// (tests/unit/floor_identity_test.cpp and `make bench` show the difference).
#pragma once

#include <cstddef>

#include "yyjson.h"

static_assert(YYJSON_VERSION_HEX == 0x000A00,
              "written for yyjson 0.10.0: check the internals below against this release");

namespace sqlr::yy {

// n bytes in the document's own string storage, and one more for a
// terminator, freed with the document; NULL when memory runs out.
inline char *string_room(yyjson_mut_doc *doc, size_t n) { return unsafe_yyjson_mut_str_alc(doc, n); }

// The writer sizes its first buffer from the number of values the document
// has room for, 16 bytes each, and grows it by half whenever it fills. A page
// of raw row text has few values, so its text would be grown several times,
// and a growth the allocator cannot do in place copies everything written so
// far into fresh memory. Room for values reserved here and never used makes
// the first buffer about the size of `text` (three quarters of it, measured
// with this release); it costs address space, not memory. A failure only
// leaves the writer to grow its buffer.
inline void presize_writer(yyjson_mut_doc *doc, size_t text) {
  (void)unsafe_yyjson_mut_val(doc, text / sizeof(yyjson_mut_val));
}

// Room write_real needs: the single-value writer asks for 32 bytes and the
// terminator for a number.
constexpr size_t kRealRoom = 48;

// The writer's own text for the REAL d, written at out (kRealRoom bytes) by
// its single-value writer, whose one buffer is out itself. Returns the length,
// or 0 when the writer does not write d: *refused then says whether it
// refuses d outright (infinite or NaN) rather than asking for more room.
inline size_t write_real(char *out, double d, bool *refused) {
  struct Here {
    static void *take(void *at, size_t size) { return size <= kRealRoom ? at : nullptr; }
    static void *retake(void *at, void *, size_t, size_t size) { return take(at, size); }
    static void give_back(void *, void *) {}
  };
  const yyjson_alc alc = {Here::take, Here::retake, Here::give_back, out};
  yyjson_mut_val v;
  yyjson_mut_set_real(&v, d);
  size_t len = 0;
  yyjson_write_err err;
  if (yyjson_mut_val_write_opts(&v, 0, &alc, &len, &err) == nullptr) {
    *refused = err.code == YYJSON_WRITE_ERROR_NAN_OR_INF;
    return 0;
  }
  return len;
}

}  // namespace sqlr::yy
