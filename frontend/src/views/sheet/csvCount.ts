// The rows and the widest row of a UTF-8 CSV file counted straight from its bytes, long before
// the parser has turned them into cells: a person sees how large the table is at once. The count
// is the parser's own for every file it can be sure of (cells quoted or not, quoted line breaks,
// doubled quotes, line endings of every kind, an empty last line); a file with anything the
// parser would have to guess about (a quote closed before something other than a separator or a
// line end, a quote left open) gets no early count and waits for the parse.

const QUOTE = 0x22;
const LF = 0x0a;
const CR = 0x0d;

export interface CsvCount {
  rows: number;
  columns: number;
}

// `delimiter`: the separator's character code (always a single ASCII character); the counting
// follows the parser's settings: a line break of any kind ends a row, a quote opens a quoted
// cell only as a cell's first character, the newline that ends the file does not start a row.
export function countCsvBytes(bytes: Uint8Array, delimiter: number): CsvCount | undefined {
  const start = textStart(bytes);
  let i = start;
  const length = bytes.length;
  if (i === length) return { rows: 0, columns: 0 };
  let rows = 0;
  let columns = 0;
  let cells = 1;
  let endsWithBreak = false;
  while (i < length) {
    // Here a cell starts.
    if (bytes[i] === QUOTE) {
      i += 1;
      for (;;) {
        const close = bytes.indexOf(QUOTE, i);
        if (close < 0) return undefined;
        if (bytes[close + 1] === QUOTE) {
          i = close + 2;
          continue;
        }
        i = close + 1;
        break;
      }
      if (i === length) {
        endsWithBreak = false;
        break;
      }
      const next = bytes[i];
      if (next !== delimiter && next !== LF && next !== CR) return undefined;
    }
    // An unquoted cell (or what follows a quoted one): up to the next separator or line break.
    let c = bytes[i];
    while (i < length && c !== delimiter && c !== LF && c !== CR) {
      i += 1;
      c = bytes[i];
    }
    if (i === length) {
      endsWithBreak = false;
      break;
    }
    if (c === delimiter) {
      cells += 1;
      i += 1;
      endsWithBreak = false;
      // A separator at the very end leaves one more, empty cell.
      continue;
    }
    // A line break: "\r\n", "\r" or "\n".
    i += c === CR && bytes[i + 1] === LF ? 2 : 1;
    rows += 1;
    if (cells > columns) columns = cells;
    cells = 1;
    endsWithBreak = true;
  }
  if (endsWithBreak) {
    // The file's last line break ends its last row; nothing follows it. A file that is one line
    // break and nothing more holds no row at all.
    return rows === 1 && columns === 1 && isOneBreak(bytes, start) ? { rows: 0, columns: 0 } : { rows, columns };
  }
  rows += 1;
  if (cells > columns) columns = cells;
  return { rows, columns };
}

function isOneBreak(bytes: Uint8Array, start: number): boolean {
  const rest = bytes.length - start;
  if (rest === 1) return bytes[start] === LF || bytes[start] === CR;
  return rest === 2 && bytes[start] === CR && bytes[start + 1] === LF;
}

// Where the text starts: the decoder drops a byte-order mark and the parser's preparation one
// more, so up to two are skipped.
function textStart(bytes: Uint8Array): number {
  let at = 0;
  for (let k = 0; k < 2; k += 1) {
    if (bytes[at] === 0xef && bytes[at + 1] === 0xbb && bytes[at + 2] === 0xbf) at += 3;
  }
  return at;
}

// Counts the app gave for a file while its first rows were showing, for the table view that
// takes over from them: taken once, and only while fresh.
const known = new Map<string, { count: CsvCount; at: number }>();
const KNOWN_MS = 30_000;

export function rememberCount(path: string, count: CsvCount): void {
  known.set(path, { count, at: Date.now() });
}

export function takeKnownCount(path: string): CsvCount | undefined {
  const entry = known.get(path);
  known.delete(path);
  return entry && Date.now() - entry.at < KNOWN_MS ? entry.count : undefined;
}
