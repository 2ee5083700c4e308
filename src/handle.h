// The host functions that act on an open handle without an operation:
// sqlr_interrupt, sqlr_set_busy_timeout, sqlr_set_time_limit,
// sqlr_last_stats and sqlr_handle_error, all declared in sqlr.h.
#pragma once

#include "sqlr.h"
