'use strict';
// The error class every failure of the library (and every text refused before
// a call) is thrown as, kept apart so the value encoders can throw it too.

const CODES = [
  'SQLR_OK', 'SQLR_ERR_ARGUMENT', 'SQLR_ERR_HANDLE', 'SQLR_ERR_LIMIT', 'SQLR_ERR_REJECTED',
  'SQLR_ERR_CANNOT_OPEN', 'SQLR_ERR_NOT_A_DATABASE', 'SQLR_ERR_SQL', 'SQLR_ERR_BUSY',
  'SQLR_ERR_CONSTRAINT', 'SQLR_ERR_READONLY', 'SQLR_ERR_CANCELLED', 'SQLR_ERR_TIMEOUT',
  'SQLR_ERR_NOT_FOUND', 'SQLR_ERR_NOMEM', 'SQLR_ERR_UNWRITABLE', 'SQLR_ERR_OTHER',
];
const ERR_ARGUMENT = 1;

class SqlrError extends Error {
  constructor(message, errno) {
    super(message);
    this.name = 'SqlrError';
    this.errno = errno;
    this.code = CODES[errno] || 'SQLR_ERR_OTHER';
  }
}

module.exports = {CODES, ERR_ARGUMENT, SqlrError};
