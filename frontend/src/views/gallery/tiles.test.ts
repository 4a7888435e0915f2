// @vitest-environment node
import { describe, expect, it } from "vitest";
import { badgeText, coverAddress, eachLimited, tileSource } from "./tiles";

describe("gallery tiles", () => {
  it.each([
    ["photo.JPG", "picture"],
    ["diagram.svg", "picture"],
    ["paper.pdf", "thumbnail"],
    ["clip.webm", "thumbnail"],
    ["ideas.htmlnote", "notebook"],
    ["notes.md", "badge"],
    ["Makefile", "badge"],
    [".pdf", "badge"],
  ])("%s shows as %s", (name, kind) => {
    expect(tileSource(name).kind).toBe(kind);
  });

  it("badges name the extension", () => {
    expect(badgeText("report.docx")).toBe("DOCX");
    expect(badgeText("archive.tar.gz")).toBe("GZ");
    expect(badgeText("README")).toBe("FILE");
  });

  it("a notebook cover prefers its PNG, then its drawing, as a picture address", () => {
    expect(coverAddress({ png: "iVBOR", svg: "<svg/>" })).toBe("data:image/png;base64,iVBOR");
    expect(coverAddress({ png: null, svg: '<svg><script>x</script></svg>' })).toBe(
      `data:image/svg+xml;charset=utf-8,${encodeURIComponent('<svg><script>x</script></svg>')}`,
    );
    expect(coverAddress({ png: null, svg: null, pages: 0 })).toBeUndefined();
    expect(coverAddress("nonsense")).toBeUndefined();
  });

  it("never runs more than the limit at once and runs every item despite failures", async () => {
    let running = 0;
    let most = 0;
    const done: number[] = [];
    await eachLimited([1, 2, 3, 4, 5, 6, 7], 3, async (n) => {
      running += 1;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 1));
      running -= 1;
      if (n === 4) throw new Error("no thumbnail");
      done.push(n);
    });
    expect(most).toBe(3);
    expect(done.sort()).toEqual([1, 2, 3, 5, 6, 7]);
  });
});
