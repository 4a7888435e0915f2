// Rows of a table kept compact: a batch of rows is one string holding every cell's text one after
// the other, the end of each cell in that string, and the first cell of each row. A worker sends
// such a batch as one string and two buffers it hands over, instead of thousands of small arrays
// the page would have to copy one by one; the grid reads only the cells it paints.

export interface PackedRows {
  // Every cell's text, in row order, without separators.
  text: string;
  // ends[k]: where cell k ends in `text` (it starts where cell k - 1 ends, or at 0).
  ends: Uint32Array;
  // starts[i]: the index of row i's first cell; one more entry than rows, so row i has
  // starts[i + 1] - starts[i] cells.
  starts: Uint32Array;
}

export function packRows(rows: readonly (readonly string[])[]): PackedRows {
  let cells = 0;
  for (const row of rows) cells += row.length;
  const starts = new Uint32Array(rows.length + 1);
  const ends = new Uint32Array(cells);
  // Appending builds the string in pieces the engine joins once, cheaper than an array join.
  let text = "";
  let k = 0;
  let offset = 0;
  for (let i = 0; i < rows.length; i += 1) {
    starts[i] = k;
    const row = rows[i];
    for (let j = 0; j < row.length; j += 1) {
      const cell = row[j];
      text += cell;
      offset += cell.length;
      ends[k] = offset;
      k += 1;
    }
  }
  starts[rows.length] = k;
  return { text, ends, starts };
}

export function packedRowCount(block: PackedRows): number {
  return Math.max(0, block.starts.length - 1);
}

// The block without its first `count` rows (nothing is copied).
export function dropRows(block: PackedRows, count: number): PackedRows {
  const n = Math.min(Math.max(0, count), packedRowCount(block));
  return { text: block.text, ends: block.ends, starts: block.starts.subarray(n) };
}

// What the grid reads its rows from.
export interface RowSource {
  readonly length: number;
  // The widest row's cell count.
  readonly columns: number;
  // A cell's text; "" past a (ragged) row's end or outside the table.
  cell(r: number, c: number): string;
}

interface Block {
  first: number;
  count: number;
  packed?: PackedRows;
  plain?: readonly (readonly string[])[];
}

// Rows that arrive in batches (a file still being parsed), plain or packed, read by position.
export class RowStore implements RowSource {
  private blocks: Block[] = [];
  private rows = 0;
  private widest = 0;
  // The block of the last lookup: the grid reads row after row.
  private last = 0;

  get length(): number {
    return this.rows;
  }

  get columns(): number {
    return this.widest;
  }

  clear(): void {
    this.blocks = [];
    this.rows = 0;
    this.widest = 0;
    this.last = 0;
  }

  appendRows(rows: readonly (readonly string[])[]): void {
    if (rows.length === 0) return;
    for (const row of rows) if (row.length > this.widest) this.widest = row.length;
    this.blocks.push({ first: this.rows, count: rows.length, plain: rows });
    this.rows += rows.length;
  }

  appendPacked(packed: PackedRows): void {
    const count = packedRowCount(packed);
    if (count === 0) return;
    const { starts } = packed;
    for (let i = 0; i < count; i += 1) {
      const width = starts[i + 1] - starts[i];
      if (width > this.widest) this.widest = width;
    }
    this.blocks.push({ first: this.rows, count, packed });
    this.rows += count;
  }

  cell(r: number, c: number): string {
    if (c < 0 || r < 0 || r >= this.rows) return "";
    const block = this.blockOf(r);
    const i = r - block.first;
    if (block.plain) return block.plain[i][c] ?? "";
    const { text, ends, starts } = block.packed!;
    const k = starts[i] + c;
    if (k >= starts[i + 1]) return "";
    return text.slice(k === 0 ? 0 : ends[k - 1], ends[k]);
  }

  // The row's cells (as many as it has).
  row(r: number): string[] {
    if (r < 0 || r >= this.rows) return [];
    const block = this.blockOf(r);
    const i = r - block.first;
    if (block.plain) return [...block.plain[i]];
    const { starts } = block.packed!;
    const out: string[] = [];
    for (let c = 0; c < starts[i + 1] - starts[i]; c += 1) out.push(this.cell(r, c));
    return out;
  }

  private blockOf(r: number): Block {
    const hint = this.blocks[this.last];
    if (hint && r >= hint.first && r < hint.first + hint.count) return hint;
    let lo = 0;
    let hi = this.blocks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.blocks[mid].first <= r) lo = mid;
      else hi = mid - 1;
    }
    this.last = lo;
    return this.blocks[lo];
  }
}
