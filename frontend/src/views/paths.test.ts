// @vitest-environment node
import { describe, expect, it } from "vitest";
import { extensionOf, fileName, folderOf } from "./paths";
import { livePreviewTitle } from "./preview/folders";

describe("path text", () => {
  it.each([
    ["/home/me/notes.md", "notes.md"],
    ["/home/me/deck/", "deck"],
    ["/home/me/deck//", "deck"],
    ["notes.md", "notes.md"],
    ["/", "/"],
    ["/한글 폴더/보고서.md", "보고서.md"],
  ])("the file name of %j is %j", (path, name) => {
    expect(fileName(path)).toBe(name);
  });

  it("names a live preview by its folder, a trailing slash or not", () => {
    expect(livePreviewTitle("/work/talk")).toBe("Live preview · talk");
    expect(livePreviewTitle("/work/talk/")).toBe("Live preview · talk");
  });

  it("keeps the extension and folder rules beside it", () => {
    expect(extensionOf("/a/.bashrc")).toBe("");
    expect(extensionOf("/a/Report.PDF")).toBe("pdf");
    expect(folderOf("/a/b/")).toBe("/a");
    expect(folderOf("/top")).toBe("/");
  });
});
