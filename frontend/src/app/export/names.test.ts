// @vitest-environment node
import { describe, expect, it } from "vitest";
import { documentName, exportDefaultPath, withExtension } from "./names";

describe("export names", () => {
  it.each([
    ["/w/notes.md", "", "notes"],
    ["/w/report.v2.html", "", "report.v2"],
    ["/w/.profile", "", ".profile"],
    ["/w/README", "", "README"],
    ["", "Untitled-3", "Untitled-3"],
    ["", "a/b", "a-b"],
    ["", "  ", "document"],
  ])("the name of %j (title %j) is %j", (path, title, expected) => {
    expect(documentName(path, title)).toBe(expected);
  });

  it("proposes the document's name with the format's extension beside it", () => {
    expect(exportDefaultPath("/w/docs/notes.md", "notes.md", "pdf", "/home/u")).toBe("/w/docs/notes.pdf");
    expect(exportDefaultPath("/w/Q3 report.docx", "", "md", undefined)).toBe("/w/Q3 report.md");
    expect(exportDefaultPath("/top.html", "", "docx", undefined)).toBe("/top.docx");
    expect(exportDefaultPath("", "Untitled-1", "html", "/home/u")).toBe("/home/u/Untitled-1.html");
    expect(exportDefaultPath("", "Untitled-1", "pdf", undefined)).toBe("Untitled-1.pdf");
  });

  it("adds a missing extension and keeps a present one", () => {
    expect(withExtension("/w/out", "pdf")).toBe("/w/out.pdf");
    expect(withExtension("/w/out.PDF", "pdf")).toBe("/w/out.PDF");
    expect(withExtension("/w/out.md", "html")).toBe("/w/out.md.html");
  });
});
