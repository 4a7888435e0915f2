// Handwriting on the pages of a PDF as its annotations sidecar keeps it: one "ink" entry among
// the sidecar's shapes per page, {"id", "kind": "ink", "page", "strokes", "by"}, each stroke in
// the notebook's form {"p": [[x, y], …] as fractions of the page, "c": colour, "w": width as a
// fraction of the page width}. Members of a stroke this page does not draw are kept as sent.
// Also the removal and addition of annotations by id, the way a paired device sends them.

import { MARK_KINDS, type Sidecar } from "./model";

export interface Stroke {
  p: [number, number][];
  c?: string;
  w?: number;
  [other: string]: unknown;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

const isPoint = (value: unknown): value is [number, number] =>
  Array.isArray(value) && value.length === 2 && value.every((n) => typeof n === "number" && Number.isFinite(n));

// The strokes of a JSON text: undefined when the text is not a list of strokes with at least one
// [x, y] point each, so a malformed push changes nothing.
export function parseStrokes(text: string): Stroke[] | undefined {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!Array.isArray(raw)) return undefined;
  const strokes: Stroke[] = [];
  for (const stroke of raw) {
    if (!isObject(stroke) || !Array.isArray(stroke.p) || stroke.p.length === 0 || !stroke.p.every(isPoint)) return undefined;
    strokes.push(stroke as Stroke);
  }
  return strokes;
}

function isInkOf(entry: Record<string, unknown>, page: number): boolean {
  return entry.kind === "ink" && entry.page === page;
}

// The sidecar with the page's ink replaced by `strokes` (none left when the list is empty).
export function withPageInk(sidecar: Sidecar, page: number, strokes: Stroke[]): Sidecar {
  const shapes = sidecar.shapes.filter((entry) => !isInkOf(entry, page));
  if (strokes.length > 0) shapes.push({ id: `ink-p${page}`, kind: "ink", page, strokes, by: "device" });
  return { ...sidecar, shapes };
}

// Every page's strokes; entries whose strokes cannot be drawn are left out.
export function inkOf(sidecar: Sidecar): Map<number, Stroke[]> {
  const pages = new Map<number, Stroke[]>();
  for (const entry of sidecar.shapes) {
    if (entry.kind !== "ink" || typeof entry.page !== "number" || !Array.isArray(entry.strokes)) continue;
    const strokes = entry.strokes.filter(
      (s): s is Stroke => isObject(s) && Array.isArray(s.p) && s.p.length > 0 && s.p.every(isPoint),
    );
    pages.set(entry.page, [...(pages.get(entry.page) ?? []), ...strokes]);
  }
  return pages;
}

// The ids of "removed": a list of texts, or one text; anything else removes nothing.
export function removedIds(value: unknown): string[] {
  if (typeof value === "string") return value === "" ? [] : [value];
  if (!Array.isArray(value)) return [];
  return value.filter((id): id is string => typeof id === "string" && id !== "");
}

// The annotations of "added": a JSON text of one annotation object or a list of them. Undefined
// when the text is not that, so a malformed change alters nothing; "" adds nothing.
export function addedAnnotations(text: string): Record<string, unknown>[] | undefined {
  if (text.trim() === "") return [];
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return undefined;
  }
  const list = Array.isArray(raw) ? raw : [raw];
  if (!list.every(isObject)) return undefined;
  return list as Record<string, unknown>[];
}

// Removes the entries with those ids from the highlights and the shapes, then adds the new ones:
// text marks (a highlight, underline or note, or no kind at all) among the highlights, the rest
// (ink, boxes, arrows) among the shapes. An added entry replaces one with the same id.
export function withAnnotationChanges(sidecar: Sidecar, removed: string[], added: Record<string, unknown>[]): Sidecar {
  const gone = new Set([...removed, ...added.map((a) => a.id).filter((id): id is string => typeof id === "string")]);
  const keep = (entry: Record<string, unknown>) => !(typeof entry.id === "string" && gone.has(entry.id));
  const highlights = sidecar.highlights.filter(keep);
  const shapes = sidecar.shapes.filter(keep);
  for (const entry of added) {
    const kind = entry.kind;
    if (kind === undefined || (typeof kind === "string" && (MARK_KINDS as readonly string[]).includes(kind))) highlights.push(entry);
    else shapes.push(entry);
  }
  return { ...sidecar, highlights, shapes };
}

const SVG = "http://www.w3.org/2000/svg";
const LAYER_CLASS = "cv-ink-layer";
// A colour the page can pass to the drawing as it is; anything else draws in the theme's colour.
const COLOUR = /^#[0-9a-f]{3,8}$/i;

// Draws the strokes over a PDF page element, replacing what was drawn there before. The layer
// remembers what it shows (`stamp`), so drawing the same again costs nothing.
export function drawInk(page: HTMLElement, strokes: Stroke[], stamp: string): void {
  const width = page.clientWidth;
  const height = page.clientHeight;
  const key = `${stamp}@${width}x${height}`;
  let layer = page.querySelector<SVGSVGElement>(`:scope > svg.${LAYER_CLASS}`);
  if (layer?.dataset.stamp === key) return;
  if (strokes.length === 0) {
    layer?.remove();
    return;
  }
  if (!layer) {
    layer = page.ownerDocument.createElementNS(SVG, "svg") as SVGSVGElement;
    layer.classList.add(LAYER_CLASS);
    layer.setAttribute("aria-hidden", "true");
    page.append(layer);
  }
  layer.dataset.stamp = key;
  layer.setAttribute("viewBox", `0 0 ${Math.max(1, width)} ${Math.max(1, height)}`);
  layer.replaceChildren(
    ...strokes.map((stroke) => {
      const line = page.ownerDocument.createElementNS(SVG, "polyline");
      line.setAttribute("points", stroke.p.map(([x, y]) => `${x * width},${y * height}`).join(" "));
      if (typeof stroke.c === "string" && COLOUR.test(stroke.c)) line.setAttribute("stroke", stroke.c);
      const w = typeof stroke.w === "number" && Number.isFinite(stroke.w) && stroke.w > 0 ? stroke.w : 0.004;
      line.setAttribute("stroke-width", String(Math.max(1, w * width)));
      return line;
    }),
  );
}
