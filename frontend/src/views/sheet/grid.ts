import { columnName, displayText, rangeAsTsv } from "./cells";
import { RowStore, type PackedRows } from "./csvRows";

// A virtualised grid of text cells: column letters on top, row numbers on the left, only the
// cells in view are in the page, read from the row store as they are painted. Rows may keep
// arriving (a CSV still being parsed), as arrays or packed batches; ragged rows read as empty
// cells past their end. A range is chosen with the mouse (drag or shift-click)
// or the arrow keys, and copied as tab-separated text.

const ROW_HEIGHT = 24;
const COLUMN_WIDTH = 128;
const NUMBER_WIDTH = 64;
const OVERSCAN = 4;

interface Range {
  r0: number;
  c0: number;
  r1: number;
  c1: number;
}

export class Grid {
  readonly element: HTMLDivElement;
  private readonly scroller: HTMLDivElement;
  private readonly sizer: HTMLDivElement;
  private readonly layer: HTMLDivElement;
  private readonly bar: HTMLDivElement;
  private readonly rows = new RowStore();
  private anchor: { r: number; c: number } | undefined;
  private focus: { r: number; c: number } | undefined;
  private dragging = false;
  private frame = 0;

  constructor(parent: HTMLElement) {
    this.element = document.createElement("div");
    this.element.className = "cv-grid";
    this.bar = document.createElement("div");
    this.bar.className = "cv-grid-cellbar";
    this.scroller = document.createElement("div");
    this.scroller.className = "cv-grid-scroller";
    this.scroller.tabIndex = 0;
    this.sizer = document.createElement("div");
    this.sizer.className = "cv-grid-sizer";
    this.layer = document.createElement("div");
    this.layer.className = "cv-grid-layer";
    this.sizer.append(this.layer);
    this.scroller.append(this.sizer);
    this.element.append(this.bar, this.scroller);
    parent.append(this.element);

    this.scroller.addEventListener("scroll", () => this.schedule());
    this.scroller.addEventListener("mousedown", (e) => this.pointerDown(e));
    this.scroller.addEventListener("mousemove", (e) => {
      if (!this.dragging || !(e.buttons & 1)) return;
      const cell = this.cellAt(e);
      if (cell) this.select(this.anchor ?? cell, cell);
    });
    window.addEventListener("mouseup", this.pointerUp);
    this.scroller.addEventListener("keydown", (e) => this.key(e));
    this.scroller.addEventListener("copy", (e) => {
      const text = this.selectionText();
      if (text === undefined || !e.clipboardData) return;
      e.clipboardData.setData("text/plain", text);
      e.preventDefault();
    });
    if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => this.schedule()).observe(this.scroller);
  }

  get rowCount(): number {
    return this.rows.length;
  }

  get columnCount(): number {
    return this.rows.columns;
  }

  setRows(rows: readonly (readonly string[])[]): void {
    this.rows.clear();
    this.rows.appendRows(rows);
    this.anchor = this.focus = undefined;
    this.resize();
  }

  appendRows(rows: readonly (readonly string[])[]): void {
    this.rows.appendRows(rows);
    this.resize();
  }

  appendPacked(rows: PackedRows): void {
    this.rows.appendPacked(rows);
    this.resize();
  }

  cell(r: number, c: number): string {
    return this.rows.cell(r, c);
  }

  // The chosen range as tab-separated text; undefined when nothing is chosen.
  selectionText(): string | undefined {
    const range = this.range();
    if (!range) return undefined;
    const out: string[][] = [];
    for (let r = range.r0; r <= range.r1; r += 1) {
      const row: string[] = [];
      for (let c = range.c0; c <= range.c1; c += 1) row.push(this.cell(r, c));
      out.push(row);
    }
    return rangeAsTsv(out);
  }

  select(from: { r: number; c: number }, to: { r: number; c: number } = from): void {
    const clampCell = (p: { r: number; c: number }) => ({
      r: Math.max(0, Math.min(this.rows.length - 1, p.r)),
      c: Math.max(0, Math.min(Math.max(0, this.rows.columns - 1), p.c)),
    });
    if (this.rows.length === 0) return;
    this.anchor = clampCell(from);
    this.focus = clampCell(to);
    const f = this.focus;
    this.bar.textContent = `${columnName(f.c)}${f.r + 1}  ${this.cell(f.r, f.c)}`;
    this.bar.dataset.cell = `${columnName(f.c)}${f.r + 1}`;
    this.render();
  }

  // Brings a row (0-based) into view.
  scrollToRow(r: number): void {
    this.scroller.scrollTop = Math.max(0, r * ROW_HEIGHT - this.scroller.clientHeight / 2);
    this.render();
  }

  scrollRatio(): number {
    const max = this.scroller.scrollHeight - this.scroller.clientHeight;
    return max > 0 ? this.scroller.scrollTop / max : 0;
  }

  scrollToRatio(ratio: number): void {
    const max = this.scroller.scrollHeight - this.scroller.clientHeight;
    this.scroller.scrollTop = Math.max(0, Math.min(1, ratio)) * Math.max(0, max);
    this.render();
  }

  focusGrid(): void {
    this.scroller.focus();
  }

  destroy(): void {
    cancelAnimationFrame(this.frame);
    window.removeEventListener("mouseup", this.pointerUp);
    this.element.remove();
  }

  private range(): Range | undefined {
    if (!this.anchor || !this.focus) return undefined;
    return {
      r0: Math.min(this.anchor.r, this.focus.r),
      r1: Math.max(this.anchor.r, this.focus.r),
      c0: Math.min(this.anchor.c, this.focus.c),
      c1: Math.max(this.anchor.c, this.focus.c),
    };
  }

  private readonly pointerUp = () => {
    this.dragging = false;
  };

  private pointerDown(e: MouseEvent): void {
    const cell = this.cellAt(e);
    if (!cell) return;
    this.dragging = true;
    if (e.shiftKey && this.anchor) this.select(this.anchor, cell);
    else this.select(cell);
    this.scroller.focus();
  }

  private cellAt(e: MouseEvent): { r: number; c: number } | undefined {
    const target = (e.target as HTMLElement | null)?.closest<HTMLElement>(".cv-grid-cell");
    if (!target || target.dataset.row === undefined || target.dataset.col === undefined) return undefined;
    return { r: Number(target.dataset.row), c: Number(target.dataset.col) };
  }

  private key(e: KeyboardEvent): void {
    const moves: Record<string, [number, number]> = {
      ArrowUp: [-1, 0],
      ArrowDown: [1, 0],
      ArrowLeft: [0, -1],
      ArrowRight: [0, 1],
      PageUp: [-20, 0],
      PageDown: [20, 0],
    };
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    const from = this.focus ?? { r: 0, c: 0 };
    const to = { r: from.r + move[0], c: from.c + move[1] };
    if (e.shiftKey && this.anchor) this.select(this.anchor, to);
    else this.select(to);
    const f = this.focus;
    if (!f) return;
    const top = f.r * ROW_HEIGHT;
    const view = this.scroller.clientHeight - 2 * ROW_HEIGHT;
    if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
    else if (top > this.scroller.scrollTop + view) this.scroller.scrollTop = top - view;
  }

  private resize(): void {
    this.sizer.style.height = `${ROW_HEIGHT * (this.rows.length + 1)}px`;
    this.sizer.style.width = `${NUMBER_WIDTH + COLUMN_WIDTH * Math.max(1, this.rows.columns)}px`;
    this.element.dataset.rows = String(this.rows.length);
    this.element.dataset.columns = String(this.rows.columns);
    this.schedule();
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  private render(): void {
    const top = this.scroller.scrollTop;
    const left = this.scroller.scrollLeft;
    const height = this.scroller.clientHeight || 600;
    const width = this.scroller.clientWidth || 800;
    const firstRow = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    const lastRow = Math.min(this.rows.length - 1, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
    const firstCol = Math.max(0, Math.floor((left - NUMBER_WIDTH) / COLUMN_WIDTH) - 1);
    const lastCol = Math.min(this.rows.columns - 1, Math.ceil((left + width) / COLUMN_WIDTH) + 1);
    const range = this.range();
    const parts: HTMLElement[] = [];
    const place = (el: HTMLElement, x: number, y: number, w: number) => {
      el.style.transform = `translate(${x}px, ${y}px)`;
      el.style.width = `${w}px`;
      el.style.height = `${ROW_HEIGHT}px`;
      parts.push(el);
    };
    for (let r = firstRow; r <= lastRow; r += 1) {
      const y = ROW_HEIGHT * (r + 1);
      for (let c = firstCol; c <= lastCol; c += 1) {
        const cell = document.createElement("div");
        cell.className = "cv-grid-cell";
        cell.dataset.row = String(r);
        cell.dataset.col = String(c);
        cell.textContent = displayText(this.rows.cell(r, c));
        if (range && r >= range.r0 && r <= range.r1 && c >= range.c0 && c <= range.c1) cell.classList.add("cv-selected");
        place(cell, NUMBER_WIDTH + c * COLUMN_WIDTH, y, COLUMN_WIDTH);
      }
      const number = document.createElement("div");
      number.className = "cv-grid-rownum";
      number.textContent = String(r + 1);
      place(number, left, y, NUMBER_WIDTH);
    }
    for (let c = firstCol; c <= lastCol; c += 1) {
      const head = document.createElement("div");
      head.className = "cv-grid-colhead";
      head.textContent = columnName(c);
      place(head, NUMBER_WIDTH + c * COLUMN_WIDTH, top, COLUMN_WIDTH);
    }
    const corner = document.createElement("div");
    corner.className = "cv-grid-corner";
    place(corner, left, top, NUMBER_WIDTH);
    this.layer.replaceChildren(...parts);
  }
}
