import { describe, expect, it } from "vitest";
import { applyMarks, locatePassage, MARK_ATTRIBUTE, unwrapMarks, wrapPassage } from "./dom";
import type { Mark } from "./model";

function docOf(body: string): Document {
  const doc = document.implementation.createHTMLDocument("t");
  doc.body.innerHTML = body;
  return doc;
}

const BODY = `
  <h1>Title</h1>
  <p>First   paragraph
     with a line break.</p>
  <h2>Second <em>part</em></h2>
  <ul><li>An item with <strong>bold words</strong> inside.</li></ul>
  <p>Repeated text. Repeated text.</p>
  <script>var hidden = "script text";</script>
`;

const mark = (id: string, text: string, extra: Partial<Mark> = {}): Mark => ({
  id, kind: "highlight", text, note: "", section: "", block: 0, by: "ai", color: "#f2c744", createdAt: "", ...extra,
});

describe("locatePassage", () => {
  it("finds the first block holding the passage, with white space collapsed, and its section", () => {
    const doc = docOf(BODY);
    const cases: [string, { tag: string; index: number; section: string } | undefined][] = [
      ["paragraph with a line", { tag: "P", index: 1, section: "Title" }],
      ["Second part", { tag: "H2", index: 2, section: "Second part" }],
      ["with bold words inside", { tag: "LI", index: 3, section: "Second part" }],
      ["Repeated text.", { tag: "P", index: 4, section: "Second part" }],
      ["script text", undefined],
      ["line break. Second", undefined],
      ["", undefined],
    ];
    for (const [passage, expected] of cases) {
      const found = locatePassage(doc, passage);
      expect(found && { tag: found.block.tagName, index: found.index, section: found.section }, passage).toEqual(expected);
    }
  });
});

describe("wrapping marks", () => {
  it("wraps a passage across inline elements and line breaks without changing the text", () => {
    const doc = docOf(BODY);
    const before = doc.body.textContent;
    const li = doc.querySelector("li")!;
    expect(wrapPassage(li, "item with bold", () => doc.createElement("mark"))).toBe(true);
    const wrapped = [...li.querySelectorAll("mark")].map((m) => m.textContent);
    expect(wrapped).toEqual(["item with ", "bold"]);
    expect(doc.body.textContent).toBe(before);
    const p = doc.querySelectorAll("p")[0];
    expect(wrapPassage(p, "paragraph with a", () => doc.createElement("mark"))).toBe(true);
    expect(p.querySelector("mark")!.textContent).toBe("paragraph\n     with a");
    expect(wrapPassage(p, "nowhere", () => doc.createElement("mark"))).toBe(false);
  });

  it("draws each mark once, again after a redraw, and takes them all out cleanly", () => {
    const doc = docOf(BODY);
    const before = doc.body.innerHTML;
    const marks = [
      mark("mk-1", "Repeated   text."),
      mark("mk-2", "bold words", { kind: "underline", color: "#ff0000", note: "<b>not markup</b>" }),
      mark("mk-3", "not in this document"),
    ];
    expect(applyMarks(doc, marks)).toEqual(["mk-1", "mk-2"]);
    expect(applyMarks(doc, marks)).toEqual(["mk-1", "mk-2"]);
    const shown = [...doc.querySelectorAll(`[${MARK_ATTRIBUTE}]`)] as HTMLElement[];
    expect(shown.map((m) => [m.getAttribute(MARK_ATTRIBUTE), m.textContent])).toEqual([
      ["mk-2", "bold words"],
      ["mk-1", "Repeated text."],
    ]);
    expect(shown[0].title).toBe("<b>not markup</b>");
    expect(shown[0].querySelector("b")).toBeNull();
    expect(shown[0].className).toContain("cv-mark-underline");
    unwrapMarks(doc);
    expect(doc.querySelectorAll(`[${MARK_ATTRIBUTE}]`)).toHaveLength(0);
    expect(doc.body.innerHTML).toBe(before);
  });
});
