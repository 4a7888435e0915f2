// Names and text of grid cells.

// The letters of a column (0 → "A", 25 → "Z", 26 → "AA", …).
export function columnName(index: number): string {
  let n = index + 1;
  let name = "";
  while (n > 0) {
    const rest = (n - 1) % 26;
    name = String.fromCharCode(65 + rest) + name;
    n = Math.floor((n - 1) / 26);
  }
  return name;
}

// Longer cells are cut in the grid (the selected cell's full text shows above it).
export const CELL_DISPLAY_LIMIT = 10_000;

export function displayText(text: string): string {
  return text.length > CELL_DISPLAY_LIMIT ? `${text.slice(0, CELL_DISPLAY_LIMIT)}…` : text;
}

// A cell as tab-separated text: quoted when it holds a tab, a line break or a quote, so a
// spreadsheet that takes the paste keeps it one cell.
function tsvCell(text: string): string {
  return /[\t\n\r"]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function rangeAsTsv(rows: readonly (readonly string[])[]): string {
  return rows.map((row) => row.map(tsvCell).join("\t")).join("\n");
}

// A workbook value as the grid shows it: dates as dates (with the time when it is not
// midnight), booleans as the workbook writes them, numbers as they read.
export function workbookCellText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (value instanceof Date) {
    if (Number.isNaN(value.getTime())) return "";
    // Workbooks keep times as fractions of a day, which land a hair off the second.
    const iso = new Date(Math.round(value.getTime() / 1000) * 1000).toISOString();
    const time = iso.slice(11, 19);
    return time === "00:00:00" ? iso.slice(0, 10) : `${iso.slice(0, 10)} ${time}`;
  }
  if (typeof value === "boolean") return value ? "TRUE" : "FALSE";
  return String(value);
}
