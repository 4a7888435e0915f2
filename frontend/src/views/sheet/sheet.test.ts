import { describe, expect, it } from "vitest";
import { columnName, rangeAsTsv, workbookCellText } from "./cells";
import { HEAD_CHARS, HEAD_ROWS, parseCsv, parseCsvHead } from "./csvParse";
import { Grid } from "./grid";

function parseAll(text: string, chunkSize?: number, skip = 0) {
  const rows: string[][] = [];
  const batches: number[] = [];
  const summary = parseCsv(text, (batch) => {
    batches.push(batch.rows.length);
    rows.push(...batch.rows);
  }, chunkSize, skip);
  return { rows, summary, batches };
}

describe("CSV rows", () => {
  it.each([
    ["mixed line endings", "a,b\r\nc,d\ne,f\rg,h\r\n", [["a", "b"], ["c", "d"], ["e", "f"], ["g", "h"]]],
    ["a quoted newline stays in its cell", 'id,note\n1,"two\r\nlines"\n2,x', [["id", "note"], ["1", "two\nlines"], ["2", "x"]]],
    ["a byte-order mark is not part of the first cell", "\uFEFFname,age\nann,3", [["name", "age"], ["ann", "3"]]],
    ["ragged rows are kept whole", "a\nb,c,d\ne,f", [["a"], ["b", "c", "d"], ["e", "f"]]],
    ["an empty line in the middle is a row", "a\n\nb", [["a"], [""], ["b"]]],
    ["quotes and commas inside a cell", '"x,""y""",z', [['x,"y"', "z"]]],
  ])("%s", (_name, text, expected) => {
    const { rows } = parseAll(text);
    expect(rows).toEqual(expected);
  });

  it("counts every row and the widest one, in batches whose first comes before the rest", () => {
    const lines = ["h1,h2,h3"];
    for (let i = 0; i < 5000; i += 1) lines.push(i % 7 === 0 ? `${i},"multi\nline ${i}",x,extra` : `${i},v${i},w`);
    const { rows, summary, batches } = parseAll(lines.join("\r\n") + "\r\n", 4096);
    expect(batches.length).toBeGreaterThan(10);
    expect(summary.rows).toBe(5001);
    expect(rows.length).toBe(5001);
    expect(summary.columns).toBe(4);
    expect(rows[5000]).toEqual(["4999", "v4999", "w"]);
    expect(rows[4999]).toEqual(["4998", "multi\nline 4998", "x", "extra"]);
  });

  it("reports an unclosed quote yet shows the rows", () => {
    const { rows, summary } = parseAll('a,b\n"open,c');
    expect(rows[0]).toEqual(["a", "b"]);
    expect(rows.length).toBe(2);
    expect(summary.errors.length).toBeGreaterThan(0);
  });
});

describe("the first rows of a CSV file", () => {
  // Rows whose quoted cells hold line breaks of both kinds and commas, so a cut anywhere can
  // fall inside a quoted cell.
  const tricky = (count: number) => {
    const lines = ["\uFEFFid,note,n"];
    for (let i = 0; i < count; i += 1) lines.push(i % 3 === 0 ? `${i},"a, ""b""\r\nc ${i}",${i * 2}` : `${i},plain ${i},${i}`);
    return lines.join(count % 2 ? "\r\n" : "\n") + "\n";
  };

  it.each([
    ["a small whole file", tricky(20), true],
    ["a file longer than the rows looked at", tricky(2000), true],
    ["a head cut inside a quoted cell", tricky(2000).slice(0, 1234), false],
    ["a head cut right after a line break", tricky(30).slice(0, tricky(30).indexOf("\n", 300) + 1), false],
  ])("are the full parse's first rows: %s", (_name, text, whole) => {
    const head = parseCsvHead(text, whole);
    const full = parseAll(tricky(2000)).rows;
    expect(head.length).toBeGreaterThan(0);
    expect(head.length).toBeLessThanOrEqual(HEAD_ROWS);
    expect(head).toEqual(full.slice(0, head.length));
    if (!whole) {
      // Nothing cut short is shown as a row: the last head row is a whole row of the file.
      const last = head[head.length - 1];
      expect(full).toContainEqual(last);
    }
  });

  it("looks at no more than its share of a long text", () => {
    const wide = "x".repeat(HEAD_CHARS / 4);
    const text = Array.from({ length: 10 }, (_, i) => `${i},${wide}`).join("\n");
    const head = parseCsvHead(text, true);
    // Three whole rows fit in the part looked at; the fourth is cut there and left out.
    expect(head.map((r) => r[0])).toEqual(["0", "1", "2"]);
  });

  it("with the head painted, the full parse counts every row and sends only the rest", () => {
    const text = tricky(2000);
    const head = parseCsvHead(text, true);
    const { rows, summary } = parseAll(text, 4096, head.length);
    const all = parseAll(text).rows;
    expect(summary.rows).toBe(all.length);
    expect([...head, ...rows]).toEqual(all);
  });
});

describe("cells", () => {
  it.each([
    [0, "A"],
    [25, "Z"],
    [26, "AA"],
    [51, "AZ"],
    [52, "BA"],
    [701, "ZZ"],
    [702, "AAA"],
  ])("column %i is %s", (index, name) => expect(columnName(index)).toBe(name));

  it("copies a range as tab-separated text a spreadsheet reads back cell for cell", () => {
    expect(rangeAsTsv([["a", "b\tc"], ['say "hi"', "two\nlines"]])).toBe('a\t"b\tc"\n"say ""hi"""\t"two\nlines"');
  });

  it.each([
    [new Date(Date.UTC(2024, 1, 29)), "2024-02-29"],
    [new Date(Date.UTC(2024, 1, 29, 13, 5, 9)), "2024-02-29 13:05:09"],
    [new Date(Date.UTC(2024, 2, 1, 14, 29, 59, 999)), "2024-03-01 14:30:00"],
    [true, "TRUE"],
    [null, ""],
    [3.25, "3.25"],
  ])("workbook value %s reads %j", (value, text) => expect(workbookCellText(value)).toBe(text));
});

describe("the grid", () => {
  it("copies the chosen range in full, though long cells are cut on screen", () => {
    const long = "x".repeat(12_000);
    const parent = document.createElement("div");
    document.body.append(parent);
    const grid = new Grid(parent);
    grid.setRows([["a", "b", "c"], ["d", long], ["g", "h", "i"]]);
    grid.select({ r: 0, c: 1 }, { r: 1, c: 2 });
    expect(grid.selectionText()).toBe(`b\tc\n${long}\t`);
    grid.select({ r: 1, c: 1 });
    const shown = parent.querySelector<HTMLElement>('.cv-grid-cell[data-row="1"][data-col="1"]')!.textContent!;
    expect(shown.length).toBeLessThan(long.length);
    expect(parent.querySelector(".cv-grid-cellbar")!.textContent).toContain(long);
    grid.destroy();
  });

  it("keeps the selection inside the sheet", () => {
    const parent = document.createElement("div");
    const grid = new Grid(parent);
    grid.setRows([["a", "b"], ["c"]]);
    grid.select({ r: -3, c: -1 }, { r: 9, c: 9 });
    expect(grid.selectionText()).toBe("a\tb\nc\t");
    grid.destroy();
  });
});
