import Papa from "papaparse";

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

export function parseCsv(
  text: string,
  onBatch: (batch: CsvProgress) => void,
  chunkSize = 64 * 1024,
): CsvSummary {
  const summary: CsvSummary = { rows: 0, columns: 0, errors: [] };
  const prepared = prepareCsvText(text);
  if (prepared === "") return summary;
  // A string is parsed in slices of `chunkSize` characters, each slice's complete rows handed to
  // `chunk` (the typings offer `chunk` for files and streams only).
  const config = {
    newline: "\n" as const,
    delimiter: "",
    skipEmptyLines: false,
    chunkSize,
    chunk(results: Papa.ParseResult<string[]>) {
      const rows = results.data;
      for (const row of rows) if (row.length > summary.columns) summary.columns = row.length;
      summary.rows += rows.length;
      for (const error of results.errors) if (summary.errors.length < 20) summary.errors.push(`row ${error.row ?? "?"}: ${error.message}`);
      if (rows.length > 0) onBatch({ rows });
    },
  };
  Papa.parse<string[]>(prepared, config as Papa.ParseConfig<string[]>);
  return summary;
}
