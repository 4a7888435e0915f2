import { describe, expect, it } from "vitest";
import { selfContainedHtml, textDocumentHtml, type FetchBytes } from "./document";

function page(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

const files: Record<string, { text: string; type: string }> = {
  "asset://localhost/w/style.css": { text: "h1{color:red}", type: "text/css" },
  "asset://localhost/w/pic.png": { text: "PNGDATA", type: "image/png" },
};
const fetchBytes: FetchBytes = async (url) => {
  const file = files[url];
  return file ? { bytes: new TextEncoder().encode(file.text), type: file.type } : undefined;
};

describe("selfContainedHtml", () => {
  it("writes style sheets in, pictures as data, and keeps nothing that runs or loads", async () => {
    const source = page(
      `<html><head><link rel="stylesheet" href="style.css"><link rel="preload" href="x.js"><script>evil()</script></head>` +
        `<body><h1 onclick="evil()">Title</h1><img src="pic.png" srcset="big.png 2x"><img src="missing.png">` +
        `<a href="javascript:evil()">x</a><iframe src="https://example.com"></iframe><p>Body</p></body></html>`,
    );
    const out = await selfContainedHtml(source, "My <doc>", fetchBytes, "asset://localhost/w/doc.html");
    const doc = page(out);
    expect(out.startsWith("<!DOCTYPE html>")).toBe(true);
    expect(doc.title).toBe("My <doc>");
    expect(doc.querySelector("style")?.textContent).toBe("h1{color:red}");
    expect(doc.querySelectorAll("link, script, iframe").length).toBe(0);
    expect(doc.querySelector("h1")?.getAttribute("onclick")).toBeNull();
    expect(doc.querySelector("a")?.hasAttribute("href")).toBe(false);
    const [pic, missing] = Array.from(doc.querySelectorAll("img"));
    expect(pic.getAttribute("src")).toBe(`data:image/png;base64,${btoa("PNGDATA")}`);
    expect(pic.hasAttribute("srcset")).toBe(false);
    expect(missing.getAttribute("src")).toBe("missing.png");
    expect(doc.querySelector("p")?.textContent).toBe("Body");
    // The source document is left as it was.
    expect(source.querySelectorAll("script").length).toBe(1);
  });

  it("prints a text as itself, markup and all", () => {
    const doc = page(textDocumentHtml("a < b && </pre><script>x</script>", "t"));
    expect(doc.querySelector("pre")?.textContent).toBe("a < b && </pre><script>x</script>");
    expect(doc.querySelectorAll("script").length).toBe(0);
  });
});
