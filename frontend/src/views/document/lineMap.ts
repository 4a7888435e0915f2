// Scroll positions of a rendered document and the source lines they came from, matched through
// the `data-line` anchors of its blocks. Between two anchors the line is interpolated, so the
// editor and the preview of a split view move together through long paragraphs too.

export interface LineAnchor {
  line: number; // 1-based source line of the block
  top: number; // its top edge, in document coordinates
}

// The anchors of a document, in source order, keeping only those whose tops go down the page
// as the lines do (nested blocks and floats would otherwise make the mapping jump back).
export function collectAnchors(doc: Document): LineAnchor[] {
  const scrollY = doc.defaultView?.scrollY ?? 0;
  const found: LineAnchor[] = [];
  for (const element of doc.querySelectorAll<HTMLElement>("[data-line]")) {
    const line = Number(element.dataset.line);
    if (!Number.isFinite(line) || line < 1) continue;
    found.push({ line, top: element.getBoundingClientRect().top + scrollY });
  }
  found.sort((a, b) => a.line - b.line || a.top - b.top);
  const anchors: LineAnchor[] = [];
  for (const anchor of found) {
    const last = anchors[anchors.length - 1];
    if (last && (anchor.line === last.line || anchor.top < last.top)) continue;
    anchors.push(anchor);
  }
  return anchors;
}

// The (fractional) source line shown at scroll offset `y`.
export function lineAtOffset(anchors: LineAnchor[], y: number): number {
  if (anchors.length === 0) return 1;
  const first = anchors[0]!;
  if (y <= first.top) return first.line;
  for (let i = 0; i < anchors.length - 1; i += 1) {
    const a = anchors[i]!;
    const b = anchors[i + 1]!;
    if (y < b.top) return a.line + ((y - a.top) / (b.top - a.top || 1)) * (b.line - a.line);
  }
  return anchors[anchors.length - 1]!.line;
}

// The scroll offset that shows the (fractional) source line `line` at the top.
export function offsetForLine(anchors: LineAnchor[], line: number): number {
  if (anchors.length === 0) return 0;
  const first = anchors[0]!;
  if (line < first.line) return 0;
  for (let i = 0; i < anchors.length - 1; i += 1) {
    const a = anchors[i]!;
    const b = anchors[i + 1]!;
    if (line < b.line) return a.top + ((line - a.line) / (b.line - a.line)) * (b.top - a.top);
  }
  return anchors[anchors.length - 1]!.top;
}

// The block that holds the line: the last one starting at or before it.
export function blockForLine(doc: Document, line: number): HTMLElement | undefined {
  let best: HTMLElement | undefined;
  let bestLine = 0;
  for (const element of doc.querySelectorAll<HTMLElement>("[data-line]")) {
    const start = Number(element.dataset.line);
    if (start <= line && start > bestLine) {
      best = element;
      bestLine = start;
    }
  }
  return best;
}
