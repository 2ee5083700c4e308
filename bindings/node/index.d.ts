/// <reference types="node" />

/**
 * A TEXT that is not well-formed UTF-8, which no JS string holds: its bytes
 * as the file has them (libsqlr 0.4.0). toString() decodes them, each bad
 * sequence as U+FFFD.
 */
export class TextBytes {
  readonly bytes: Buffer;
  toString(): string;
}

/**
 * A value as a row holds it: INTEGER as number (or bigint beyond 2^53-1), REAL as number
 * (Infinity, -Infinity or NaN too), TEXT as string (or TextBytes when it is not UTF-8),
 * BLOB as Buffer, NULL as null.
 */
export type Value = number | bigint | string | TextBytes | Buffer | null;

/** A value bound to a parameter: booleans bind as 1 and 0, any typed array or ArrayBuffer as a BLOB, undefined as NULL. */
export type Param = number | bigint | string | boolean | null | undefined | ArrayBufferView | ArrayBuffer;

/** By index (an array, element 0 for parameter 1) or by name (an object; keys with or without the prefix). */
export type Params = readonly Param[] | { readonly [name: string]: Param } | null | undefined;

export type ErrorCode =
  | 'SQLR_OK' | 'SQLR_ERR_ARGUMENT' | 'SQLR_ERR_HANDLE' | 'SQLR_ERR_LIMIT' | 'SQLR_ERR_REJECTED'
  | 'SQLR_ERR_CANNOT_OPEN' | 'SQLR_ERR_NOT_A_DATABASE' | 'SQLR_ERR_SQL' | 'SQLR_ERR_BUSY'
  | 'SQLR_ERR_CONSTRAINT' | 'SQLR_ERR_READONLY' | 'SQLR_ERR_CANCELLED' | 'SQLR_ERR_TIMEOUT'
  | 'SQLR_ERR_NOT_FOUND' | 'SQLR_ERR_NOMEM' | 'SQLR_ERR_UNWRITABLE' | 'SQLR_ERR_OTHER';

/**
 * A failure the library reported: its message, the name of its code and the code's number.
 * A text with a lone surrogate (not well-formed UTF-16) is refused as one with
 * code 'SQLR_ERR_ARGUMENT' before the library is called.
 */
export class SqlrError extends Error {
  readonly name: 'SqlrError';
  readonly code: ErrorCode;
  readonly errno: number;
}

export interface OpenOptions {
  /** Open read-write: exec() may run UPDATE and DELETE. Default false. */
  writable?: boolean;
  /**
   * Wait up to this long (0..30000 ms) for a database another connection holds locked,
   * the open itself included (libsqlr 0.4.0). Default 0.
   */
  busyTimeoutMs?: number;
  /** Stop each call after this long (1..30000 ms); default 30000. Needs libsqlr 0.3.0. */
  timeLimitMs?: number;
  /** Read-only without locks, for files nothing writes. Needs libsqlr 0.3.0. */
  immutable?: boolean;
}

export interface QueryOptions {
  /** Rows to pass over first. Default 0. */
  offset?: number;
  /** Most rows in the page, 0..100000. Default 1000 (DEFAULT_PAGE_ROWS); `more` tells whether rows follow. */
  limit?: number;
  /** 'array' (default): each row an array in column order; 'object': keyed by column name. */
  rowMode?: 'array' | 'object';
}

export interface IterateOptions {
  /** Rows fetched per call into the library, 1..100000. Default 1000 (DEFAULT_PAGE_ROWS). */
  pageSize?: number;
  rowMode?: 'array' | 'object';
}

export interface AsyncOptions {
  /** Aborting it cancels the call (sqlr_interrupt), or drops it if it has not started. */
  signal?: AbortSignal;
}

export interface Page<Row> {
  columns: string[];
  rows: Row[];
  /** Whether a row follows the page. */
  more: boolean;
}

type RowOf<O> = O extends { rowMode: 'object' } ? Record<string, Value> : Value[];

export interface RowIterator<Row> extends IterableIterator<Row> {
  /** The statement's column names, once the first page has been read. */
  readonly columns: string[] | null;
  /** Closes the cursor; later calls of next() are done. */
  return(value?: unknown): IteratorResult<Row>;
}

export interface AsyncRowIterator<Row> extends AsyncIterableIterator<Row> {
  readonly columns: string[] | null;
  return(value?: unknown): Promise<IteratorResult<Row>>;
}

export interface TableColumn {
  cid: number;
  name: string;
  type: string;
  notnull: number;
  dflt_value: string | null;
  pk: number;
}

export interface TableSchema {
  name: string;
  type: 'table' | 'view';
  columns: TableColumn[];
}

export interface StatementDescription {
  class: number;
  readonly: boolean;
  columns: { name: string; decltype: string | null; database: string | null; table: string | null; column: string | null }[];
  params: (string | null)[];
}

export interface CatalogOptions {
  /** What the counts, sizes and check may take together, 1..30000 ms (default 100). */
  budgetMs?: number;
  /** Bytes of every table and index. */
  sizes?: boolean;
  /** 'quick': PRAGMA quick_check within the budget. */
  check?: 'none' | 'quick';
  /** 'auto' (default): tables; 'exact': views and virtual tables too, nothing estimated; 'none'. */
  counts?: 'auto' | 'exact' | 'none';
}

/** A count: exact, or cut short by the budget (at least so many, or an estimate). */
export type CatalogRows =
  | { count: number; exact: true }
  | { count: number; exact: false; kind: 'at_least' }
  | { count: number; exact: false; kind: 'estimate'; method: string }
  | { count: null; exact: false; kind: 'unknown' };

export interface CatalogSize {
  bytes: number;
  exact: boolean;
}

export interface CatalogIndex {
  name: string;
  unique: boolean;
  origin: 'c' | 'u' | 'pk';
  partial: boolean;
  columns: { cid: number; name: string | null; desc: boolean; coll: string | null }[];
  size?: CatalogSize | null;
}

export interface CatalogTable {
  name: string;
  type: 'table' | 'view' | 'virtual' | 'shadow';
  module?: string | null;
  without_rowid: boolean;
  strict: boolean;
  columns: (TableColumn & { hidden: number })[];
  primary_key: string[];
  foreign_keys: {
    id: number; columns: string[]; table: string; to: (string | null)[];
    on_update: string; on_delete: string; match: string;
  }[];
  indexes: CatalogIndex[];
  triggers: { name: string; timing: 'before' | 'after' | 'instead of'; event: 'insert' | 'update' | 'delete' }[];
  rows: CatalogRows | null;
  size?: CatalogSize | null;
  shadow_tables?: CatalogTable[];
}

export interface CatalogWarning {
  kind: 'functions' | 'refused' | 'statistics' | 'wal' | 'hot_journal' | 'freelist' | 'unreadable' | string;
  object?: string;
  [member: string]: unknown;
}

export interface Catalog {
  file: {
    page_size: number; page_count: number; freelist_pages: number; file_bytes: number | null;
    encoding: string; journal_mode: string; auto_vacuum: string | null; user_version: number;
    application_id: number; format: { name: string; version: string | null } | null;
    schema_format: number; wal: { bytes: number } | null; journal: { bytes: number; hot: boolean } | null;
  };
  tables: CatalogTable[];
  warnings: CatalogWarning[];
  check: { kind: 'quick'; finished: boolean; ok: boolean | null; problems: string[] } | null;
  budget_ms: number;
  elapsed_ms: number;
  complete: boolean;
}

export interface Stats {
  op: string;
  ok: boolean;
  ms: number;
  rows: number;
  bytes: number;
  [figure: string]: unknown;
}

export type BrowseOp = '=' | '!=' | '<' | '<=' | '>' | '>=' | 'like' | 'glob' | 'in' | 'match';

export interface BrowseOptions {
  /** A table, view or virtual table, by its exact name. */
  table: string;
  /** The page's columns; default every column SELECT * gives. */
  columns?: string[];
  /** Filters that must all hold: [column, op, value] (a list for 'in'), or [column, 'is null' | 'is not null']. */
  where?: ([string, BrowseOp, Value | Value[]] | [string, 'is null' | 'is not null'])[];
  /** Sort terms: a column, or [column, 'asc' | 'desc']; the table's key always ends the order. */
  order?: (string | [string] | [string, 'asc' | 'desc'])[];
  /** Rows a page, 1..100000 (default 100). */
  limit?: number;
  /** A page's next token: the page after it (the same table, columns, where and order). */
  after?: string;
  /** A page's prev token: the page before it. */
  before?: string;
  /** Also count the matching rows, within budgetMs (default 1000). */
  count?: boolean;
  budgetMs?: number;
  rowMode?: 'array' | 'object';
}

export interface BrowsePage<Row> extends Page<Row> {
  /** The next page's token; null on the last page. */
  next: string | null;
  /** The previous page's token; null on the first page. */
  prev: string | null;
  /** The statement the library ran, for display, and its values. */
  sql: string;
  params: unknown[];
  /** 'offset' for a view or a table whose rowid cannot be read. */
  paging: 'keyset' | 'offset';
  count?: { count: number; exact: boolean; kind?: 'at_least' };
}

/**
 * One open database file. Calls run one at a time: the async ones are queued
 * in order, and a synchronous call made while one is queued or running
 * throws (code 'ERR_SQLR_IN_USE').
 */
export class Database {
  readonly path: string;
  readonly writable: boolean;
  readonly open: boolean;
  /** Table and view names, sorted. */
  tables(): string[];
  schema(name: string): TableSchema;
  describe(sql: string): StatementDescription;
  /** The whole file in one answer, counts within a budget. Needs libsqlr 0.4.0. */
  catalog(options?: CatalogOptions): Catalog;
  catalogAsync(options?: CatalogOptions & AsyncOptions): Promise<Catalog>;
  query<O extends QueryOptions>(sql: string, params?: Params, options?: O): Page<RowOf<O>>;
  queryAsync<O extends QueryOptions & AsyncOptions>(sql: string, params?: Params, options?: O): Promise<Page<RowOf<O>>>;
  /** One page of a table's rows by filters, sorts and page tokens, without SQL. Needs libsqlr 0.4.0. */
  browse<O extends BrowseOptions>(options: O): BrowsePage<RowOf<O>>;
  browseAsync<O extends BrowseOptions & AsyncOptions>(options: O): Promise<BrowsePage<RowOf<O>>>;
  /** Runs one UPDATE or DELETE; the number of rows it changed. */
  exec(sql: string, params?: Params): number;
  execAsync(sql: string, params?: Params, options?: AsyncOptions): Promise<number>;
  iterate<O extends IterateOptions>(sql: string, params?: Params, options?: O): RowIterator<RowOf<O>>;
  iterateAsync<O extends IterateOptions & AsyncOptions>(sql: string, params?: Params, options?: O): AsyncRowIterator<RowOf<O>>;
  /**
   * Cancels what runs on the database now, and stops every iterator open on it at its next
   * page, even between pages ('SQLR_ERR_CANCELLED'); false once it is closed.
   */
  interrupt(): boolean;
  /** Figures of the last finished call. Needs libsqlr 0.3.0. */
  stats(): Stats;
  /** Closes the database and its iterators. Throws while an async call holds it. */
  close(): void;
}

export function open(path: string, options?: OpenOptions): Database;
/** The loaded library's version. */
export function version(): string;
/** The shared object the package loaded. */
export const libraryPath: string;
/** Each error code's number by name. */
export const codes: Readonly<Record<ErrorCode, number>>;
/** Rows a page when none is named: query()'s limit, iterate()'s page size (1000). */
export const DEFAULT_PAGE_ROWS: number;
