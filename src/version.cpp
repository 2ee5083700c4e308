// The header's version, so a host can tell which build it has loaded.
#include "sqlr.h"

extern "C" const char *sqlr_version(void) { return SQLR_VERSION_STRING; }
