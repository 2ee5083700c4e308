'use strict';
// Values in both directions: JS values to the library's params JSON, and page
// texts to rows of JS values (BLOBs as Buffer, integers beyond 2^53 as BigInt,
// REALs that are not finite as Infinity, -Infinity or NaN, texts that are not
// UTF-8 as TextBytes).
const {ERR_ARGUMENT, SqlrError} = require('./errors');

const MAX_SAFE_TEXT = '9007199254740991';

// A lone surrogate (a high half without its low half, or a low half alone)
// has no UTF-8 form: koffi writes U+FFFD for it, so the library would run
// another statement, bind another value or open another file than the host
// named. Every text bound for the library is refused unless it is
// well-formed UTF-16. isWellFormed came with Node 20; the pattern serves
// older ones and finds the place for the message.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const isWellFormed = typeof String.prototype.isWellFormed === 'function'
  ? (s) => s.isWellFormed()
  : (s) => !LONE_SURROGATE.test(s);

function refuseIllFormed(value, what) {
  const at = LONE_SURROGATE.exec(value).index;
  throw new SqlrError(`${what} is not valid UTF-8 text (a lone surrogate at index ${at})`, ERR_ARGUMENT);
}

// value itself when well-formed; else throws SQLR_ERR_ARGUMENT naming what.
function wellFormed(value, what) {
  if (!isWellFormed(value)) refuseIllFormed(value, what);
  return value;
}

// A TEXT that is not well-formed UTF-8, which no JS string can hold: its
// bytes, exactly as the file has them. toString() decodes them, each bad
// sequence as U+FFFD (so it loses what the bytes keep). A TEXT is never
// anything else, and a BLOB is a Buffer, so the two stay apart.
class TextBytes {
  constructor(bytes) {
    this.bytes = bytes;
  }

  toString() {
    return this.bytes.toString('utf8');
  }
}

function isBytes(v) {
  return ArrayBuffer.isView(v) || v instanceof ArrayBuffer;
}

function bytesBase64(v) {
  if (v instanceof ArrayBuffer) return Buffer.from(v).toString('base64');
  return Buffer.from(v.buffer, v.byteOffset, v.byteLength).toString('base64');
}

function encodeValue(v, where) {
  switch (typeof v) {
    case 'string':
      return JSON.stringify(wellFormed(v, where));
    case 'number':
      if (!Number.isFinite(v)) throw new TypeError(`sqlr: ${where} is ${v}, which SQLite cannot store`);
      // JSON.stringify writes the shortest digits that read back as the
      // double (2 ** 60 as 1152921504606847000), which the library would bind
      // as that other integer; an integral number past 2^53 is written with
      // its exact digits, and one past the 64-bit range as a REAL.
      if (Number.isInteger(v) && !Number.isSafeInteger(v)) {
        return Math.abs(v) < 2 ** 63 ? BigInt(v).toString() : v.toExponential();
      }
      return JSON.stringify(v);
    case 'bigint':
      return v.toString();
    case 'boolean':
      return v ? 'true' : 'false';
    case 'undefined':
      return 'null';
    case 'object':
      if (v === null) return 'null';
      if (isBytes(v)) return `{"base64":"${bytesBase64(v)}"}`;
      break;
    default:
      break;
  }
  throw new TypeError(`sqlr: ${where} must be a string, number, bigint, boolean, null or bytes (Buffer, TypedArray)`);
}

// null binds nothing (every parameter NULL); an array binds by index, a plain
// object by name, exactly as the library reads them.
function encodeParams(params) {
  if (params === undefined || params === null) return null;
  if (Array.isArray(params)) {
    let out = '[';
    for (let i = 0; i < params.length; i++) out += (i ? ',' : '') + encodeValue(params[i], `parameter ${i + 1}`);
    return out + ']';
  }
  if (typeof params === 'object' && !isBytes(params)) {
    let out = '{';
    let first = true;
    for (const key of Object.keys(params)) {
      // JSON escapes a lone half (\ud800), so the name is checked, not its
      // JSON; the message shows it in that escaped form.
      const name = JSON.stringify(key);
      if (!isWellFormed(key)) refuseIllFormed(key, `parameter name ${name}`);
      out += (first ? '' : ',') + name + ':' + encodeValue(params[key], `parameter ${key}`);
      first = false;
    }
    return out + '}';
  }
  throw new TypeError('sqlr: params must be an array (by index) or an object (by name)');
}

// A page's integers beyond +-(2^53-1) would lose digits in JSON.parse, and
// the library's string form of them cannot be told from a TEXT of digits. So
// pages are asked for with the integers as numbers, and where one may be too
// large (a run of 16 digits anywhere) the text is walked once: strings are
// skipped whole with indexOf, and each integer literal outside them beyond
// the safe range is rewritten as a string that starts with a lone surrogate
// (\ud800). The library writes only well-formed UTF-8 and escapes nothing
// above U+001F, so no TEXT can start with one, and the mark is unambiguous.
// REALs always carry a '.' or an exponent, so a digit run followed by one of
// those is a REAL and stays as it is.
const MAY_HOLD_BIG_INT = /\d{16}/;
const MARK = 0xd800;

function markBigInts(text) {
  const n = text.length;
  let out = '';
  let last = 0;
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === 34 /* " */) {
      let j = i + 1;
      for (;;) {
        j = text.indexOf('"', j);
        if (j < 0) return last ? out + text.slice(last) : text;  // not JSON: let JSON.parse say so
        let k = j - 1;
        while (text.charCodeAt(k) === 92 /* \ */) k--;
        if (((j - 1 - k) & 1) === 0) break;
        j++;
      }
      i = j + 1;
      continue;
    }
    if (c === 45 /* - */ || (c >= 48 && c <= 57)) {
      const start = c === 45 ? i + 1 : i;
      let j = start;
      let d;
      while (j < n && (d = text.charCodeAt(j)) >= 48 && d <= 57) j++;
      const digits = j - start;
      const next = j < n ? text.charCodeAt(j) : 0;
      if (digits >= 16 && next !== 46 /* . */ && next !== 101 /* e */ && next !== 69 /* E */ &&
          (digits > 16 || text.slice(start, j) > MAX_SAFE_TEXT)) {
        out += text.slice(last, i) + '"\\ud800' + text.slice(i, j) + '"';
        last = j;
      }
      while (j < n && ((d = text.charCodeAt(j)) === 46 || d === 101 || d === 69 || d === 43 || d === 45 ||
                       (d >= 48 && d <= 57))) {
        j++;
      }
      i = j;
      continue;
    }
    i++;
  }
  return last ? out + text.slice(last) : text;
}

// Parses a page text; returns {columns, rows, more} with rows as arrays of JS
// values. rowsAreObjects: the library wrote object rows (a library without
// row arrays); they are put back into column order, and of two columns of
// one name both positions then hold the last one's value.
function parsePage(text, rowsAreObjects) {
  let big = false;
  if (MAY_HOLD_BIG_INT.test(text)) {
    const marked = markBigInts(text);
    big = marked !== text;
    text = marked;
  }
  const page = JSON.parse(text);
  const columns = page.columns;
  let rows = page.rows;
  if (rowsAreObjects) rows = rows.map((o) => columns.map((name) => o[name]));
  // An object's text is {"base64": (a BLOB), {"real": or {"text_base64":
  // (a value kept exactly) with its quotes bare, which no string value can
  // hold (a string's quotes are escaped), so without one no value is an
  // object.
  const objects = text.indexOf('{"base64":') >= 0 || text.indexOf('{"real":') >= 0 ||
                  text.indexOf('{"text_base64":') >= 0;
  if (objects || big) {
    for (let r = 0; r < rows.length; r++) {
      const row = rows[r];
      for (let i = 0; i < row.length; i++) {
        const v = row[i];
        if (typeof v === 'object') {
          if (v !== null) row[i] = objectValue(v);
        } else if (big && typeof v === 'string' && v.charCodeAt(0) === MARK) {
          row[i] = BigInt(v.slice(1));
        }
      }
    }
  }
  return {columns, rows, more: page.more === true};
}

// The JS value of an object in a value's place: one key tells which.
function objectValue(v) {
  if (v.base64 !== undefined) return Buffer.from(v.base64, 'base64');
  if (v.real !== undefined) return Number(v.real);  // "Infinity", "-Infinity", "NaN"
  return new TextBytes(Buffer.from(v.text_base64, 'base64'));
}

function toObjects(columns, rows) {
  const n = columns.length;
  const out = new Array(rows.length);
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r];
    const o = {};
    for (let i = 0; i < n; i++) o[columns[i]] = row[i];
    out[r] = o;
  }
  return out;
}

module.exports = {encodeParams, encodeValue, parsePage, markBigInts, toObjects, wellFormed, TextBytes};
