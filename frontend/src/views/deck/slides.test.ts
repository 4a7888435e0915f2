import PptxGenJS from "pptxgenjs";
import { describe, expect, it } from "vitest";
import { readSlides, resolvePart } from "./slides";

// A one-pixel PNG.
const PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

async function deck(): Promise<Uint8Array> {
  const pptx = new PptxGenJS();
  const first = pptx.addSlide();
  first.addText("Quarterly results", { x: 1, y: 1, w: 8, h: 1 });
  first.addText("Revenue grew", { x: 1, y: 2, w: 8, h: 1 });
  const second = pptx.addSlide();
  second.addText("Next steps", { x: 1, y: 1, w: 8, h: 1 });
  second.addImage({ data: `image/png;base64,${PIXEL}`, x: 1, y: 2, w: 1, h: 1 });
  pptx.addSlide().addText("<script>alert(1)</script> stays text", { x: 1, y: 1, w: 8, h: 1 });
  return (await pptx.write({ outputType: "uint8array" })) as Uint8Array;
}

describe("readSlides", () => {
  it("reads the slides in order with their texts and pictures", async () => {
    const slides = await readSlides(await deck());
    expect(slides.map((s) => s.number)).toEqual([1, 2, 3]);
    expect(slides[0].paragraphs).toEqual(["Quarterly results", "Revenue grew"]);
    expect(slides[0].pictures).toEqual([]);
    expect(slides[1].paragraphs).toEqual(["Next steps"]);
    expect(slides[1].pictures).toHaveLength(1);
    expect(slides[1].pictures[0].dataUrl).toBe(`data:image/png;base64,${PIXEL}`);
    expect(slides[2].paragraphs).toEqual(["<script>alert(1)</script> stays text"]);
  });

  it("refuses a zip that is no deck, and bytes that are no zip", async () => {
    const JSZip = (await import("jszip")).default;
    const zip = new JSZip();
    zip.file("word/document.xml", "<w/>");
    await expect(readSlides(await zip.generateAsync({ type: "uint8array" }))).rejects.toThrow(/not a PowerPoint deck/);
    await expect(readSlides(new TextEncoder().encode("not a zip"))).rejects.toThrow();
  });
});

describe("resolvePart", () => {
  it.each([
    ["ppt/slides", "../media/image1.png", "ppt/media/image1.png"],
    ["ppt", "slides/slide1.xml", "ppt/slides/slide1.xml"],
    ["ppt/slides", "/ppt/media/a.png", "ppt/media/a.png"],
    ["ppt", "../../../../etc/passwd", "etc/passwd"],
  ])("%s + %s", (folder, target, expected) => {
    expect(resolvePart(folder, target)).toBe(expected);
  });
});
