// The options of sqlr_open_options, read from their JSON text.
#pragma once

#include <cstdint>

namespace sqlr {

struct OpenOptions {
  bool writable = false;
  bool immutable = false;
  int32_t busy_timeout_ms = 0;  // 0: fail at once on a locked database
  int32_t time_limit_ms = 0;    // 0: the default limit
};

// Reads text (NULL or "" for none) into *out; false with the message set for
// a text that is not one JSON object of the known options with their values.
bool read_open_options(const char *text, OpenOptions *out);

}  // namespace sqlr
