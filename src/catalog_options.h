// The options of sqlr_catalog: a JSON object of known keys, each checked
// for its own rule.
#pragma once

#include <cstdint>

#include "frame.h"

namespace sqlr {

enum class Counts { automatic, exact, none };

struct CatalogOptions {
  // The time the counts, sizes and check may take together.
  int32_t budget_ms = 100;
  Counts counts = Counts::automatic;
  bool sizes = false;
  bool quick_check = false;
};

inline constexpr int32_t kMaxBudgetMs = 30000;

// Reads text (NULL or "" for the defaults) into *options; false with the
// frame ended and the message set, naming the key that breaks its rule.
bool read_catalog_options(Frame &frame, const char *text, CatalogOptions *options);

}  // namespace sqlr
