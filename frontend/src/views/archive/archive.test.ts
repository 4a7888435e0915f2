// @vitest-environment node
import { describe, expect, it } from "vitest";
import { entryTitle, extractReport, listingRows, refusedEntries } from "./entries";

describe("archive listing", () => {
  it("names the entries extraction refuses: absolute names and names that climb out", () => {
    const entries = [
      { name: "ok/a.txt", size: 1, is_dir: false },
      { name: "../evil.txt", size: 1, is_dir: false },
      { name: "/etc/x", size: 1, is_dir: false },
      { name: "a/../../b", size: 1, is_dir: false },
      { name: "a/..b/c", size: 1, is_dir: false },
      { name: "docs/", size: 0, is_dir: true },
    ];
    expect(refusedEntries(entries)).toEqual(["../evil.txt", "/etc/x", "a/../../b"]);
    expect(extractReport(2, "/out", refusedEntries(entries))).toBe(
      "Extracted 2 files to /out; refused 3 outside the folder: ../evil.txt, /etc/x, a/../../b",
    );
    expect(extractReport(1, "/out", [])).toBe("Extracted 1 file to /out");
  });

  it("indents by folder depth and titles an opened entry after the archive", () => {
    const rows = listingRows([
      { name: "docs/", size: 0, is_dir: true },
      { name: "docs/guide/intro.md", size: 10, is_dir: false },
    ]);
    expect(rows.map((r) => [r.depth, r.label])).toEqual([[0, "docs/"], [2, "intro.md"]]);
    expect(listingRows([{ name: "a/../../b", size: 1, is_dir: false }])[0]).toMatchObject({ depth: 0, label: "a/../../b" });
    expect(entryTitle("/w/bundle.zip", "docs/guide/intro.md")).toBe("bundle.zip › docs/guide/intro.md");
  });
});
