// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { pdfTextSpans, setPdfOpenerForTests, spansOf } from "./pdfCalls";

afterEach(() => {
  setPdfOpenerForTests(undefined);
});

describe("PDF calls", () => {
  it("measures spans from the page's top and drops white-space runs", () => {
    const items = [
      { str: "Title", transform: [24, 0, 0, 24, 72.4, 700.2], width: 60.6, height: 24, fontName: "g_d0_f1" },
      { str: "   ", transform: [12, 0, 0, 12, 72, 680], width: 9, height: 12, fontName: "g_d0_f2" },
      { str: "Body", transform: [12, 0, 0, 12, 72, 650], width: 30.2, height: 12.4, fontName: "g_d0_f2" },
      { type: "beginMarkedContent" },
    ];
    expect(spansOf(items, 792)).toEqual([
      { text: "Title", x: 72, y: 68, w: 61, h: 24, font: "g_d0_f1" },
      { text: "Body", x: 72, y: 130, w: 30, h: 12, font: "g_d0_f2" },
    ]);
  });

  it("refuses a missing file, a page outside the document and a file the page may not read", async () => {
    let released = 0;
    const doc = {
      numPages: 3,
      getPage: async () => ({ getViewport: () => ({ width: 612, height: 792 }), getTextContent: async () => ({ items: [] }) }),
    } as unknown as PDFDocumentProxy;
    setPdfOpenerForTests(async (path) => {
      if (path.startsWith("/outside")) throw new Error(`cannot read ${path}: 403`);
      return { document: doc, release: () => (released += 1) };
    });
    const cases: [Record<string, unknown>, unknown][] = [
      [{}, { error: "file_path required" }],
      [{ file_path: "  " }, { error: "file_path required" }],
      [{ file_path: "/w/a.pdf", page: 4 }, { error: "page 4 out of range (1..3)" }],
      [{ file_path: "/w/a.pdf", page: 0 }, { error: "page 0 out of range (1..3)" }],
      [{ file_path: "/outside/x.pdf" }, { error: "cannot read /outside/x.pdf: 403" }],
      [{ file_path: " /w/a.pdf ", page: "x" }, { file: "/w/a.pdf", page: 1, viewport: { width: 612, height: 792 }, spans: [] }],
    ];
    for (const [args, expected] of cases) expect(await pdfTextSpans(args), JSON.stringify(args)).toEqual(expected);
    // Every document opened for a call is let go again.
    expect(released).toBe(3);
  });
});
