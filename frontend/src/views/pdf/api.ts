import type { PDFDocumentProxy } from "pdfjs-dist";

// What the PDF views offer the rest of the page (the agent link reads documents through
// this): each open document by its path, its pages painted at any scale, its text with boxes,
// and pictures of a region of a page.

export interface PdfHandle {
  readonly path: string;
  readonly document: PDFDocumentProxy;
  readonly pageCount: number;
  readonly currentPage: number;
  goToPage(page: number): void;
  // The element a page is laid out in (pages are numbered from 1), while the view holds it.
  pageElement(page: number): HTMLElement | undefined;
  // How many page canvases the view holds right now.
  liveCanvases(): number;
}

// A run of text on a page, in CSS pixels of the page at scale 1 (top-left origin).
export interface TextSpan {
  text: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

const open = new Map<string, PdfHandle[]>();

export function registerPdf(handle: PdfHandle): () => void {
  const list = open.get(handle.path) ?? [];
  list.push(handle);
  open.set(handle.path, list);
  return () => {
    const left = (open.get(handle.path) ?? []).filter((h) => h !== handle);
    if (left.length) open.set(handle.path, left);
    else open.delete(handle.path);
  };
}

// The newest view of a document at `path`, or of any document when no path is given.
export function openPdfDocument(path?: string): PdfHandle | undefined {
  if (path !== undefined) return open.get(path)?.at(-1);
  return [...open.values()].at(-1)?.at(-1);
}

export function openPdfPaths(): string[] {
  return [...open.keys()];
}

function checkedPage(document: PDFDocumentProxy, page: number): number {
  if (!Number.isInteger(page) || page < 1 || page > document.numPages)
    throw new Error(`page ${page} is outside 1–${document.numPages}`);
  return page;
}

// The page's text runs and their boxes. A box is derived from the run's transform: its baseline
// point and font height, and the run's advance width.
export async function pageTextSpans(document: PDFDocumentProxy, page: number): Promise<TextSpan[]> {
  const proxy = await document.getPage(checkedPage(document, page));
  const viewport = proxy.getViewport({ scale: 1 });
  const content = await proxy.getTextContent();
  const spans: TextSpan[] = [];
  for (const item of content.items) {
    if (!("str" in item) || item.str === "") continue;
    const [a, b, c, d, e, f] = item.transform as number[];
    const [va, vb, vc, vd, ve, vf] = viewport.transform;
    // viewport × item: the run's origin and its vertical axis in page pixels.
    const x = va * e + vc * f + ve;
    const y = vb * e + vd * f + vf;
    const height = Math.hypot(vb * a + vd * b, va * c + vc * d) || Math.hypot(c, d);
    spans.push({ text: item.str, x, y: y - height, width: item.width * viewport.scale, height });
  }
  return spans;
}

// Paints a page (or the region of it, in page pixels at scale 1) into a new canvas.
export async function renderPage(document: PDFDocumentProxy, page: number, scale = 1, region?: Region): Promise<HTMLCanvasElement> {
  const proxy = await document.getPage(checkedPage(document, page));
  const viewport = proxy.getViewport({ scale });
  const canvas = globalThis.document.createElement("canvas");
  const area = region ?? { x: 0, y: 0, width: viewport.width / scale, height: viewport.height / scale };
  canvas.width = Math.max(1, Math.round(area.width * scale));
  canvas.height = Math.max(1, Math.round(area.height * scale));
  const transform = [1, 0, 0, 1, -area.x * scale, -area.y * scale];
  await proxy.render({ canvas, viewport, transform }).promise;
  return canvas;
}

// The PNG data address of a page or a region of it.
export async function pageImage(document: PDFDocumentProxy, page: number, scale = 1, region?: Region): Promise<string> {
  return (await renderPage(document, page, scale, region)).toDataURL("image/png");
}
