import Papa from "papaparse";
import { HEAD_CHARS, HEAD_ROWS } from "./csvLimits";
import { packRows, type PackedRows } from "./csvRows";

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
  t = t.replace(/\r\n?/g, "\n");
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
  let toSkip = skip;
  const summary: CsvSummary = { rows: 0, columns: 0, errors: [] };
  const prepared = prepareCsvText(text);
  if (prepared === "") return summary;
  // A string is parsed in slices of `chunkSize` characters, each slice's complete rows handed to
  // `chunk` (the typings offer `chunk` for files and streams only).
  const config = {
    ...parseOptions,
    chunkSize,
    chunk(results: Papa.ParseResult<string[]>) {
      const rows = results.data;
      for (const row of rows) if (row.length > summary.columns) summary.columns = row.length;
      summary.rows += rows.length;
      for (const error of results.errors) if (summary.errors.length < 20) summary.errors.push(`row ${error.row ?? "?"}: ${error.message}`);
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
  return summary;
}

// The text of a CSV file's bytes, decoded exactly as the app's own file read decodes a text file
// (a UTF-8 byte-order mark dropped, UTF-16 with its mark, a NUL byte early on meaning a binary
// file), or why these bytes are left to that read: anything the read would have to repair
// (invalid UTF-8, a broken UTF-16 pair) or refuse. So a text decoded here is always the text
// the tab would get from the read.
export function decodeCsvBytes(bytes: Uint8Array): { text: string } | { refused: string } {
  const utf16 = bytes.length >= 2 && ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff));
  if (!utf16 && bytes.subarray(0, 8192).includes(0)) return { refused: "a binary file" };
  const encoding = !utf16 ? "utf-8" : bytes[0] === 0xff ? "utf-16le" : "utf-16be";
  try {
    return { text: new TextDecoder(encoding, { fatal: true }).decode(bytes) };
  } catch {
    return { refused: `not plain ${encoding}` };
  }
}

// Larger files are not read whole by the app at all.
export const MAX_FETCH_BYTES = 512 * 1024 * 1024;

export type CsvRequest = { type: "open"; url: string } | { type: "parse"; text: string; skip: number };

export type CsvReply =
  // "open": the file's text, sent before its rows.
  | { type: "text"; text: string }
  // "open": the file is left to the app's own read (not served here, not plain text).
  | { type: "refused"; reason: string }
  | { type: "rows"; rows: PackedRows }
  | { type: "done"; summary: CsvSummary }
  | { type: "failed"; message: string }
  // A step of the worker's work reached, at this time (milliseconds since the epoch), for the
  // page's timing marks.
  | { type: "stage"; name: string; at: number };

export type CsvPost = (reply: CsvReply, transfer?: Transferable[]) => void;

// Parses and sends the rows in packed batches, then the summary.
export function parseAndPost(text: string, skip: number, post: CsvPost, chunkSize?: number): void {
  stage(post, "parse-start");
  let summary: CsvSummary;
  try {
    summary = parseCsv(text, (batch) => {
      const rows = packRows(batch.rows);
      post({ type: "rows", rows }, [rows.ends.buffer, rows.starts.buffer]);
    }, chunkSize, skip);
  } catch (error) {
    post({ type: "failed", message: error instanceof Error ? error.message : String(error) });
    return;
  }
  stage(post, "parsed");
  post({ type: "done", summary });
}

function stage(post: CsvPost, name: string): void {
  post({ type: "stage", name, at: performance.timeOrigin + performance.now() });
}

// What the CSV worker does with a request. "open" reads the file itself from an address of the
// app's local-file protocol, so its bytes never pass through the page.
export async function serveCsvRequest(request: CsvRequest, post: CsvPost, fetcher: typeof fetch = fetch): Promise<void> {
  if (request.type === "parse") {
    parseAndPost(request.text, request.skip, post);
    return;
  }
  let bytes: Uint8Array;
  stage(post, "fetch-start");
  try {
    const response = await fetcher(request.url);
    if (!response.ok) {
      post({ type: "refused", reason: `the local-file address answered ${response.status}` });
      return;
    }
    const length = Number(response.headers.get("Content-Length") ?? "0");
    if (length > MAX_FETCH_BYTES) {
      post({ type: "refused", reason: "too large" });
      return;
    }
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch (error) {
    post({ type: "refused", reason: error instanceof Error ? error.message : String(error) });
    return;
  }
  stage(post, "fetched");
  const decoded = decodeCsvBytes(bytes);
  if ("refused" in decoded) {
    post({ type: "refused", reason: decoded.refused });
    return;
  }
  stage(post, "decoded");
  post({ type: "text", text: decoded.text });
  parseAndPost(decoded.text, 0, post);
}
