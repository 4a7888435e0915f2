import Papa from "papaparse";
import { HEAD_CHARS, HEAD_ROWS } from "./csvLimits";
import { decodeCsvBytes } from "./csvBytes";
import { packRows, type PackedRows } from "./csvRows";
import { countCsvBytes, type CsvCount } from "./csvCount";

// Parsing of CSV text in batches of rows, so the grid can paint the first rows long before a
// large file is through.

export interface CsvProgress {
  // Rows of this batch, in file order.
  rows: string[][];
}

export interface CsvSummary {
  rows: number;
  // The widest row (ragged rows are padded in the grid, never cut).
  columns: number;
  // The parser's complaints (an unclosed quote, …); the rows are shown all the same.
  errors: string[];
}

// Line endings of every kind (a file edited on different systems has several) are taken as
// row ends: the parser otherwise guesses one kind from the first lines and would keep the other
// kind inside cells. A byte-order mark is not part of the first cell, and the newline that ends
// the last row does not start one more, empty row.
export function prepareCsvText(text: string): string {
  let t = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  if (t.includes("\r")) t = t.replace(/\r\n?/g, "\n");
  return t.endsWith("\n") ? t.slice(0, -1) : t;
}

export { HEAD_CHARS, HEAD_ROWS };

const parseOptions = { newline: "\n" as const, delimiter: "", skipEmptyLines: false };

// The first rows of a CSV text, parsed on the spot so they can be painted before the whole file is
// through. `whole` says whether `text` is the entire file: when it is not (or it is longer than the
// part looked at), a row that reaches the end of what was parsed may be cut short and is left out.
// The rows are exactly the first rows a full `parseCsv` of the file gives: both parse from the
// start with the same settings.
export function parseCsvHead(text: string, whole: boolean): string[][] {
  const cut = text.length > HEAD_CHARS;
  const prepared = prepareCsvText(cut ? text.slice(0, HEAD_CHARS) : text);
  if (prepared === "") return [];
  const result = Papa.parse<string[]>(prepared, { ...parseOptions, preview: HEAD_ROWS } as Papa.ParseConfig<string[]>);
  const rows = result.data;
  if ((cut || !whole) && rows.length > 0 && result.meta.cursor >= prepared.length) rows.pop();
  return rows;
}

// Parses the whole text; the first `skip` rows (already painted from the head) are counted but
// not handed to `onBatch` again.
export function parseCsv(
  text: string,
  onBatch: (batch: CsvProgress) => void,
  chunkSize = 64 * 1024,
  skip = 0,
): CsvSummary {
  return parsePrepared(prepareCsvText(text), "", onBatch, chunkSize, skip).summary;
}

const CHUNK_CHARS = 64 * 1024;

// Parses a prepared text with the given delimiter ("" lets the parser guess it from the first
// slice). `quoteTrouble` counts complaints about quotes: a text that ends inside a quoted cell
// gives one.
function parsePrepared(
  prepared: string,
  delimiter: string,
  onBatch: (batch: CsvProgress) => void,
  chunkSize = CHUNK_CHARS,
  skip = 0,
): { summary: CsvSummary; quoteTrouble: number } {
  let toSkip = skip;
  let quoteTrouble = 0;
  const summary: CsvSummary = { rows: 0, columns: 0, errors: [] };
  if (prepared === "") return { summary, quoteTrouble };
  // A string is parsed in slices of `chunkSize` characters, each slice's complete rows handed to
  // `chunk` (the typings offer `chunk` for files and streams only).
  const config = {
    ...parseOptions,
    delimiter,
    chunkSize,
    chunk(results: Papa.ParseResult<string[]>) {
      const rows = results.data;
      for (const row of rows) if (row.length > summary.columns) summary.columns = row.length;
      summary.rows += rows.length;
      for (const error of results.errors) {
        if (error.type !== "Delimiter") quoteTrouble += 1;
        if (summary.errors.length < 20) summary.errors.push(`row ${error.row ?? "?"}: ${error.message}`);
      }
      let fresh = rows;
      if (toSkip > 0) {
        const dropped = Math.min(toSkip, rows.length);
        fresh = rows.slice(dropped);
        toSkip -= dropped;
      }
      if (fresh.length > 0) onBatch({ rows: fresh });
    },
  };
  Papa.parse<string[]>(prepared, config as Papa.ParseConfig<string[]>);
  return { summary, quoteTrouble };
}

// The delimiter a whole parse of the prepared text settles on: the parser guesses it from its
// first slice, and so does this.
function delimiterOf(prepared: string): string {
  const result = Papa.parse<string[]>(prepared.slice(0, CHUNK_CHARS), { ...parseOptions, preview: 1 } as Papa.ParseConfig<string[]>);
  return result.meta.delimiter;
}

// How many characters of a text the parser looks at to guess its separator; a prefix of this
// many bytes always decodes to more than that, whatever the characters and line endings.
const GUESS_BYTES = 8 * CHUNK_CHARS + 16;

// The rows of a file's bytes counted before they are parsed (see countCsvBytes), with the
// separator the parse will settle on; undefined for UTF-16 and wherever the count could differ
// from the parser's.
export function earlyCount(bytes: Uint8Array): CsvCount | undefined {
  if (bytes.length >= 2 && ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff))) return undefined;
  const whole = bytes.length <= GUESS_BYTES;
  const head = prepareCsvText(new TextDecoder("utf-8").decode(whole ? bytes : bytes.subarray(0, GUESS_BYTES), { stream: !whole }));
  if (head === "") return countCsvBytes(bytes, 0x2c);
  const delimiter = delimiterOf(head);
  if (delimiter.length !== 1 || delimiter.charCodeAt(0) > 0x7f) return undefined;
  return countCsvBytes(bytes, delimiter.charCodeAt(0));
}

// The separator a whole parse of a file settles on, from the file's head: the head must hold the
// first 64 Ki characters of the file or the whole file (a head of 256 KiB always does).
export function guessDelimiter(head: string): string {
  const prepared = prepareCsvText(head);
  return prepared === "" ? "," : delimiterOf(prepared);
}

// Where a prepared text is cut into `count` parts of about the same length: each cut is a line
// break, which leaves both parts. A cut inside a quoted cell is found out by the part before it
// (it ends inside quotes) and the text is then parsed whole.
export function partsOf(prepared: string, count: number): { begin: number; end: number }[] {
  const parts: { begin: number; end: number }[] = [];
  let begin = 0;
  for (let k = 1; k < count; k += 1) {
    const cut = prepared.indexOf("\n", Math.max(begin, Math.floor((prepared.length * k) / count)));
    if (cut < 0) break;
    parts.push({ begin, end: cut });
    begin = cut + 1;
  }
  parts.push({ begin, end: prepared.length });
  return parts;
}

export type CsvRequest =
  // A file's bytes, as the page read them: counted, decoded and parsed.
  | { type: "read"; bytes: ArrayBuffer }
  | { type: "parse"; text: string; skip: number }
  // One part of a larger text, for a helper of the worker that opened the file.
  | { type: "part"; text: string; delimiter: string };

export type CsvReply =
  // "read": the bytes are left to the app's own read (not plain text).
  | { type: "refused"; reason: string }
  // "read": every row counted from the file's bytes before the parse (not sent where that count
  // could differ from the parser's).
  | { type: "total"; count: CsvCount }
  // Every row counted: sent as soon as the parse is through, before the rows themselves.
  | { type: "done"; summary: CsvSummary }
  | { type: "rows"; rows: PackedRows }
  // The last rows were sent.
  | { type: "complete" }
  // A part's rows counted; `clean` when the parser had nothing to say about its quotes.
  | { type: "counted"; summary: CsvSummary; clean: boolean }
  | { type: "failed"; message: string }
  // A step of the worker's work reached, at this time (milliseconds since the epoch), for the
  // page's timing marks.
  | { type: "stage"; name: string; at: number };

export type CsvPost = (reply: CsvReply, transfer?: Transferable[]) => void;

// Rows go back to the page in batches of about this many characters: few messages, each small
// enough that the page takes it in between two frames.
const SEND_CHARS = 1 << 20;

// Parses the text, sends the count as soon as the parse is through, then the rows (all but the
// first `skip`, which the page painted from the head) in packed batches. Nothing is packed or
// sent while the parse runs: it would only hold up the count.
export function parseAndPost(text: string, skip: number, post: CsvPost, chunkSize?: number): void {
  stage(post, "parse-start");
  const batches: string[][][] = [];
  let summary: CsvSummary;
  try {
    summary = parseCsv(text, (batch) => batches.push(batch.rows), chunkSize, skip);
  } catch (error) {
    post({ type: "failed", message: error instanceof Error ? error.message : String(error) });
    return;
  }
  stage(post, "parsed");
  post({ type: "done", summary });
  sendRows(batches, post);
  stage(post, "sent");
  post({ type: "complete" });
}

// Rows in packed batches of about SEND_CHARS characters.
function sendRows(batches: string[][][], post: CsvPost): void {
  let pending: string[][] = [];
  let chars = 0;
  const send = () => {
    const rows = packRows(pending);
    post({ type: "rows", rows }, [rows.ends.buffer, rows.starts.buffer]);
    pending = [];
    chars = 0;
  };
  for (const batch of batches) {
    for (const row of batch) {
      pending.push(row);
      for (const cell of row) chars += cell.length;
      if (chars >= SEND_CHARS) send();
    }
  }
  if (pending.length > 0) send();
}

// A helper's work: one part, counted, then its rows.
function parsePart(text: string, delimiter: string, post: CsvPost): void {
  const batches: string[][][] = [];
  let parsed: { summary: CsvSummary; quoteTrouble: number };
  try {
    parsed = parsePrepared(text, delimiter, (batch) => batches.push(batch.rows));
  } catch (error) {
    post({ type: "failed", message: error instanceof Error ? error.message : String(error) });
    return;
  }
  post({ type: "counted", summary: parsed.summary, clean: parsed.quoteTrouble === 0 });
  sendRows(batches, post);
  post({ type: "complete" });
}

// Someone to parse a part: a helper worker's request and its replies.
export interface PartHelper {
  post(request: CsvRequest): void;
  onReply(listener: (reply: CsvReply) => void): void;
  stop(): void;
}

export interface SplitOptions {
  // How many parts a large text is parsed in side by side (1: never split).
  parts: number;
  // Texts shorter than this are parsed whole.
  above: number;
  makeHelper: () => PartHelper;
  // How long helpers may take to count their parts before the text is parsed whole here.
  helperTimeoutMs?: number;
}

// Helpers made while the file is still read, so their start-up overlaps the read.
export function readyHelpers(split: SplitOptions, length: number): PartHelper[] {
  if (split.parts < 2 || length < split.above) return [];
  const helpers: PartHelper[] = [];
  try {
    for (let k = 1; k < split.parts; k += 1) helpers.push(split.makeHelper());
  } catch {
    for (const helper of helpers) helper.stop();
    return [];
  }
  return helpers;
}

// Parses a large text in parts side by side: this worker the first, helpers the others. The
// count goes out once every part is counted, then the rows part after part. When a part other
// than the last ends inside quotes (a cut fell inside a quoted cell), has anything else to say
// about quotes, or a helper cannot be had, the text is parsed whole here instead; the answer is
// the same either way.
export async function parseInParts(text: string, post: CsvPost, split: SplitOptions, ready: PartHelper[] = []): Promise<void> {
  const prepared = prepareCsvText(text);
  const helpers = ready.length > 0 ? ready : readyHelpers(split, prepared.length);
  const parts = helpers.length > 0 && prepared.length >= split.above ? partsOf(prepared, helpers.length + 1) : [];
  // Helpers left without a part (a text with too few line breaks) go at once.
  for (const helper of helpers.slice(Math.max(0, parts.length - 1))) helper.stop();
  if (parts.length < 2) return parseAndPost(text, 0, post);
  stage(post, "parse-start");
  const working = helpers.slice(0, parts.length - 1);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<"timeout">((resolve) => (timer = setTimeout(() => resolve("timeout"), split.helperTimeoutMs ?? 15_000)));
  // Each helper answers its count first, then its rows; the count waits for the counts only.
  type Counted = Extract<CsvReply, { type: "counted" }>;
  const counted: Promise<Counted | undefined>[] = [];
  const finished: Promise<CsvReply[]>[] = [];
  try {
    const delimiter = delimiterOf(prepared);
    working.forEach((helper, k) => {
      const part = parts[k + 1];
      let count: (c: Counted | undefined) => void = () => {};
      let finish: (got: CsvReply[]) => void = () => {};
      counted.push(new Promise((resolve) => (count = resolve)));
      finished.push(new Promise((resolve) => (finish = resolve)));
      const got: CsvReply[] = [];
      helper.onReply((reply) => {
        got.push(reply);
        if (reply.type === "counted") count(reply);
        if (reply.type === "complete" || reply.type === "failed") {
          count(undefined);
          finish(got);
        }
      });
      helper.post({ type: "part", text: prepared.slice(part.begin, part.end), delimiter });
    });
  } catch {
    clearTimeout(timer);
    for (const helper of working) helper.stop();
    return parseAndPost(text, 0, post);
  }
  const first: string[][][] = [];
  const head = parsePrepared(prepared.slice(parts[0].begin, parts[0].end), "", (batch) => first.push(batch.rows));
  const answered = await Promise.race([Promise.all(counted), timedOut]);
  const giveUp = () => {
    clearTimeout(timer);
    for (const helper of working) helper.stop();
    return parseAndPost(text, 0, post);
  };
  if (answered === "timeout") return giveUp();
  const counts = answered;
  const usable = head.quoteTrouble === 0 && counts.every((c, k) => c !== undefined && (c.clean || k === counts.length - 1));
  if (!usable) return giveUp();
  const summary: CsvSummary = { rows: head.summary.rows, columns: head.summary.columns, errors: [...head.summary.errors] };
  for (const count of counts) {
    summary.rows += count!.summary.rows;
    summary.columns = Math.max(summary.columns, count!.summary.columns);
    summary.errors.push(...count!.summary.errors.slice(0, Math.max(0, 20 - summary.errors.length)));
  }
  stage(post, "parsed");
  post({ type: "done", summary });
  sendRows(first, post);
  const rest = await Promise.race([Promise.all(finished), timedOut]);
  clearTimeout(timer);
  for (const helper of working) helper.stop();
  if (rest === "timeout" || rest.some((got) => got[got.length - 1]?.type !== "complete")) {
    post({ type: "failed", message: "the rows of a part did not come" });
    return;
  }
  for (const got of rest) {
    for (const reply of got) if (reply.type === "rows") post(reply, [reply.rows.ends.buffer, reply.rows.starts.buffer]);
  }
  stage(post, "sent");
  post({ type: "complete" });
}

function stage(post: CsvPost, name: string): void {
  post({ type: "stage", name, at: performance.timeOrigin + performance.now() });
}

// What the CSV worker does with a request.
export async function serveCsvRequest(request: CsvRequest, post: CsvPost, split?: SplitOptions): Promise<void> {
  if (request.type === "parse") {
    parseAndPost(request.text, request.skip, post);
    return;
  }
  if (request.type === "part") {
    parsePart(request.text, request.delimiter, post);
    return;
  }
  const bytes = new Uint8Array(request.bytes);
  stage(post, "received");
  // Helpers start while the bytes are counted and decoded here.
  const helpers = split ? readyHelpers(split, bytes.length) : [];
  const count = earlyCount(bytes);
  if (count) post({ type: "total", count });
  stage(post, "counted");
  const decoded = decodeCsvBytes(bytes);
  if ("refused" in decoded) {
    helpers.forEach((helper) => helper.stop());
    post({ type: "refused", reason: decoded.refused });
    return;
  }
  stage(post, "decoded");
  if (split) await parseInParts(decoded.text, post, split, helpers);
  else parseAndPost(decoded.text, 0, post);
}
