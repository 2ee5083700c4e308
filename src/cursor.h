// Cursors: a read-only statement kept between calls, so that each page goes
// on from the row where the one before stopped.
#pragma once

#include <cstdint>

namespace sqlr {

// Finalizes every cursor of the handle; sqlr_close calls it first, since a
// connection with a statement left over does not close.
void close_cursors(int32_t handle);

}  // namespace sqlr
