import Papa from "papaparse";
import { HEAD_CHARS, HEAD_ROWS } from "./csvLimits";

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
