// Prints the one list of host functions, a line each: name, whether it
// clears the error text (1 or 0), the version it came in, its fuzz target.
// With --types: name, return type and parameters, separated by tabs, for
// the checks that hold the bindings' declarations to the list.
// Compiling it also holds every declaration of the header to the list.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "host_functions.h"
#include "sqlr.h"

#define SQLR_SAME_TYPE(name, ret, params, clears, since, fuzz) \
  static_assert(std::is_same_v<decltype(&name), ret(*) params>, #name " differs from the list");
SQLR_HOST_FUNCTIONS(SQLR_SAME_TYPE)
#undef SQLR_SAME_TYPE

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--types") == 0) {
#define SQLR_PRINT_TYPES(name, ret, params, clears, since, fuzz) \
  std::printf("%s\t%s\t%s\n", #name, #ret, #params);
    SQLR_HOST_FUNCTIONS(SQLR_PRINT_TYPES)
#undef SQLR_PRINT_TYPES
    return 0;
  }
#define SQLR_PRINT(name, ret, params, clears, since, fuzz) \
  std::printf("%s %d %d %s\n", #name, clears, since, #fuzz);
  SQLR_HOST_FUNCTIONS(SQLR_PRINT)
#undef SQLR_PRINT
#define SQLR_PRINT_SHARED(name) std::printf("%s internal 0 -\n", #name);
  SQLR_SHARED_INTERNALS(SQLR_PRINT_SHARED)
#undef SQLR_PRINT_SHARED
  return 0;
}
