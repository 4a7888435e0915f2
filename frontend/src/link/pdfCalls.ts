// The PDF calls: a page's text runs with their boxes, and a picture of a region of a page.
// A document the viewer has open is read from its view; any other is opened through the
// app's local-file address, which serves only what the window may read (a file outside the
// workspace is refused, and that refusal is the answer).

import type { PDFDocumentProxy } from "pdfjs-dist";
import { openPdfDocument } from "../views/pdf/api";
import { assetUrl } from "../views/paths";
import { argInt, argNumber, argTrimmed, asArgs } from "./args";
import { clampRect, pngBase64 } from "./captureRender";
import { registerCall, type LinkArgs } from "./registry";

export interface OpenedPdf {
  document: PDFDocumentProxy;
  // Releases a document opened for this call only.
  release(): void;
}

export type PdfOpener = (path: string) => Promise<OpenedPdf>;

async function openForCall(path: string): Promise<OpenedPdf> {
  const shown = openPdfDocument(path);
  if (shown) return { document: shown.document, release: () => undefined };
  const { openPdf } = await import("../views/pdf/engine");
  const { task, document } = await openPdf({ url: assetUrl(path) });
  return { document, release: () => void task.destroy() };
}

let opener: PdfOpener = openForCall;

export function setPdfOpenerForTests(next: PdfOpener | undefined): void {
  opener = next ?? openForCall;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

async function withDocument<T>(path: string, use: (document: PDFDocumentProxy) => Promise<T>): Promise<T | { error: string }> {
  let opened: OpenedPdf;
  try {
    opened = await opener(path);
  } catch (error) {
    return { error: errorText(error) };
  }
  try {
    return await use(opened.document);
  } finally {
    opened.release();
  }
}

function pageOutOfRange(page: number, count: number): { error: string } | undefined {
  return page >= 1 && page <= count ? undefined : { error: `page ${page} out of range (1..${count})` };
}

interface TextItemLike {
  str: string;
  transform: number[];
  width: number;
  height: number;
  fontName: string;
}

// Spans at scale 1, y measured from the page's top; runs of only white space are left out.
export function spansOf(items: unknown[], viewportHeight: number): { text: string; x: number; y: number; w: number; h: number; font: string }[] {
  const spans = [];
  for (const raw of items) {
    const item = raw as Partial<TextItemLike>;
    if (typeof item.str !== "string" || item.str.trim() === "" || !Array.isArray(item.transform)) continue;
    const height = item.height ?? 0;
    spans.push({
      text: item.str,
      x: Math.round(item.transform[4]),
      y: Math.round(viewportHeight - item.transform[5] - height),
      w: Math.round(item.width ?? 0),
      h: Math.round(height),
      font: item.fontName ?? "",
    });
  }
  return spans;
}

export async function pdfTextSpans(args: LinkArgs): Promise<unknown> {
  const file = argTrimmed(args, "file_path");
  if (file === "") return { error: "file_path required" };
  const page = argInt(args, "page", 1);
  return withDocument(file, async (document) => {
    const outside = pageOutOfRange(page, document.numPages);
    if (outside) return outside;
    const proxy = await document.getPage(page);
    const viewport = proxy.getViewport({ scale: 1 });
    const content = await proxy.getTextContent();
    return {
      file,
      page,
      viewport: { width: viewport.width, height: viewport.height },
      spans: spansOf(content.items, viewport.height),
    };
  });
}

export async function capturePdfRegion(args: LinkArgs): Promise<unknown> {
  const file = argTrimmed(args, "file_path");
  if (file === "") return { error: "file_path required" };
  const page = argInt(args, "page", 1);
  const scale = argNumber(args, "scale", 1.5) > 0 ? argNumber(args, "scale", 1.5) : 1.5;
  return withDocument(file, async (document) => {
    const outside = pageOutOfRange(page, document.numPages);
    if (outside) return outside;
    const proxy = await document.getPage(page);
    const full = proxy.getViewport({ scale: 1 });
    const given = asArgs(args.rect);
    const wanted =
      args.rect !== null && typeof args.rect === "object" && !Array.isArray(args.rect)
        ? { x: argNumber(given, "x", 0), y: argNumber(given, "y", 0), w: argNumber(given, "w", full.width), h: argNumber(given, "h", full.height) }
        : { x: 0, y: 0, w: full.width, h: full.height };
    const rect = clampRect(wanted, full.width, full.height);
    const viewport = proxy.getViewport({ scale });
    const canvas = globalThis.document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(rect.w * scale));
    canvas.height = Math.max(1, Math.round(rect.h * scale));
    const context = canvas.getContext("2d");
    if (!context) throw new Error("no drawing surface");
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, canvas.width, canvas.height);
    await proxy.render({ canvas, viewport, transform: [1, 0, 0, 1, -rect.x * scale, -rect.y * scale] }).promise;
    return { base64: pngBase64(canvas), width: canvas.width, height: canvas.height, page, rect, scale };
  });
}

registerCall("pdf_text_spans", pdfTextSpans);
registerCall("capture_pdf_region", capturePdfRegion);
