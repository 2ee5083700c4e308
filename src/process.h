// The library inside the host's process: what a fork does to it.
#pragma once

namespace sqlr {

// Installs the fork handlers, once; sqlr_open calls it before its first
// connection exists.
void install_fork_handlers();

}  // namespace sqlr
