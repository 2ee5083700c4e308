// The error code of each message, taken from the one list of messages, and
// the class of a failure SQLite reports. Header-only, so that the parameter
// binder (also built alone into its tests) codes its refusals the same way.
#pragma once

#include <cstdint>
#include <cstring>

#include "messages.h"
#include "sqlite3.h"
#include "sqlr.h"

namespace sqlr {

struct MessageCode {
  const char *fmt;
  int32_t code;
};

#define SQLR_MESSAGE_CODE(name, code) MessageCode{name, code},
inline constexpr MessageCode kMessageCodes[] = {SQLR_MESSAGES(SQLR_MESSAGE_CODE)};
#undef SQLR_MESSAGE_CODE

// The code of a format from the list. A call site passes the macro's literal,
// but the same literal in two files need not share one address, so the text
// decides where the address does not. A format the list does not hold (only
// a caller outside the library can pass one) is SQLR_ERR_OTHER.
inline int32_t message_code(const char *fmt) {
  for (const MessageCode &m : kMessageCodes) {
    if (m.fmt == fmt) return m.code;
  }
  if (fmt == nullptr) return SQLR_ERR_OTHER;
  for (const MessageCode &m : kMessageCodes) {
    if (std::strcmp(m.fmt, fmt) == 0) return m.code;
  }
  return SQLR_ERR_OTHER;
}

// The code of a message whose reason is SQLite's for result rc: the kinds a
// host handles apart follow SQLite, whichever step met them (a lock found
// while compiling is as busy as one found while stepping); every other
// result keeps the message's own code. A stop (SQLITE_INTERRUPT) is decided
// by the caller, which knows whether the cancel or the clock made it.
inline int32_t sqlite_code(int rc, int32_t own) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return SQLR_ERR_BUSY;
    case SQLITE_CONSTRAINT:
      return SQLR_ERR_CONSTRAINT;
    case SQLITE_READONLY:
      return SQLR_ERR_READONLY;
    case SQLITE_NOMEM:
      return SQLR_ERR_NOMEM;
    case SQLITE_TOOBIG:
      return SQLR_ERR_LIMIT;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return SQLR_ERR_NOT_A_DATABASE;
    default:
      return own;
  }
}

}  // namespace sqlr
