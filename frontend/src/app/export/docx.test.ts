import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import type { FetchBytes } from "./document";
import { htmlToDocx } from "./docx";

const PIXEL = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
const fetchBytes: FetchBytes = async (url) => (url.endsWith("/pic.png") ? { bytes: PIXEL, type: "image/png" } : undefined);

async function documentXml(html: string): Promise<{ xml: string; media: string[] }> {
  const source = new DOMParser().parseFromString(html, "text/html");
  const bytes = await htmlToDocx(source, "T", fetchBytes, "asset://localhost/w/doc.html");
  const zip = await JSZip.loadAsync(bytes);
  const xml = await zip.file("word/document.xml")!.async("string");
  return { xml, media: Object.keys(zip.files).filter((n) => n.startsWith("word/media/")) };
}

describe("htmlToDocx", () => {
  it("keeps headings as Word headings, tables, list items, text runs and pictures", async () => {
    const { xml, media } = await documentXml(
      "<h1>Plan</h1><p>Some <strong>bold</strong> and <em>soft</em> words</p><h2>Numbers</h2>" +
        "<table><tr><th>Name</th><th>Value</th></tr><tr><td>alpha</td><td>1</td></tr></table>" +
        "<ul><li>first<ul><li>inner</li></ul></li></ul><p><img src='pic.png' alt='dot'></p><pre>a\nb</pre>",
    );
    expect(xml).toMatch(/<w:pStyle w:val="Heading1"\/>[\s\S]*?Plan/);
    expect(xml).toMatch(/<w:pStyle w:val="Heading2"\/>[\s\S]*?Numbers/);
    expect(xml).toMatch(/<w:b\/>[\s\S]*?bold/);
    expect(xml).toMatch(/<w:i\/>[\s\S]*?soft/);
    expect((xml.match(/<w:tc>/g) ?? []).length).toBe(4);
    expect(xml).toContain("alpha");
    expect(xml).toMatch(/<w:ilvl w:val="1"\/>[\s\S]*?inner/);
    expect(media).toHaveLength(1);
    expect(xml).toContain(">a<");
    expect(xml).toContain(">b<");
  });

  it("writes a picture it cannot read as its description", async () => {
    const { xml, media } = await documentXml("<p><img src='gone.png' alt='lost chart'></p>");
    expect(media).toHaveLength(0);
    expect(xml).toContain("[lost chart]");
  });
});
