// A VFS registered as the default over the real one that keeps every write
// made since its file's last sync apart, so that a power loss can be played
// out: writes go through to the file at once (later reads see them), and at
// the loss each unsynced write is dropped, kept, or torn (some of its
// 512-byte sectors kept, the others left as they were at the last sync).
// A sync makes a file's writes durable; a truncate or a delete is durable at
// once. The shared-memory file is the caller's to remove after a loss.
#pragma once

#include <cstdint>

namespace power {

// Initialises the library and registers the shim as the default VFS; safe to
// call more than once.
void install();

// The VFS underneath, for opening files with plain SQLite past the shim.
const char *real_vfs();

// The power goes out at the nth write or sync from now (that call and every
// later I/O call fails, and nothing more reaches the files) until lose().
void arm(long nth);

// With on, a delete is durable only once a journal is synced after it (as
// SQLite syncs the folder with a new journal's first sync); until then the
// loss brings the file back, each time with even odds. Off (the default):
// a delete is durable at once.
void lose_unsynced_deletes(bool on);

// Whether the power is out.
bool dead();

// Completed syncs since install (any file).
long syncs();

// Plays the loss out on the files with the choices of seed, forgets what it
// kept, and turns the power back on. Returns the unsynced writes it met.
struct Loss {
  long writes = 0;
  long kept = 0;
  long dropped = 0;
  long torn = 0;
  long undeleted = 0;  // files a delete had removed, back after the loss
};
Loss lose(uint64_t seed);

}  // namespace power
