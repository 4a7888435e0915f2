import { describe, expect, it } from "vitest";
import { addedAnnotations, drawInk, inkOf, parseStrokes, removedIds, withAnnotationChanges, withPageInk, type Stroke } from "./ink";
import { emptySidecar, parseSidecar, type Sidecar } from "./model";
import { MarkSurface } from "./surface";

const LINE: Stroke[] = [{ p: [[0.1, 0.2], [0.5, 0.6]], c: "#ff0000", w: 0.01, pressure: [0.3, 0.9] }];

describe("strokes of a push", () => {
  it.each([
    ["[]", 0],
    [JSON.stringify(LINE), 1],
    ['[{"p":[[0,0]]},{"p":[[1,1],[0.5,0.5]]}]', 2],
  ])("%s holds %i strokes", (text, count) => {
    expect(parseStrokes(text)?.length).toBe(count);
  });

  it.each([
    "",
    "not json",
    "{}",
    '[{"p":[]}]',
    '[{"p":[[0,0,0]]}]',
    '[{"p":[["0",0]]}]',
    '[{"q":[[0,0]]}]',
    "[null]",
  ])("%j is no list of strokes", (text) => {
    expect(parseStrokes(text)).toBeUndefined();
  });
});

describe("a page's ink in the sidecar", () => {
  const base: Sidecar = {
    version: 1,
    highlights: [{ id: "h1", kind: "highlight" }],
    shapes: [
      { id: "ink-p1", kind: "ink", page: 1, strokes: [{ p: [[0, 0]] }] },
      { id: "ink-p2", kind: "ink", page: 2, strokes: [{ p: [[0.9, 0.9]] }] },
      { id: "box", kind: "rect", page: 1 },
    ],
    other: "kept",
  };

  it("replaces that page's strokes and leaves every other entry and member", () => {
    const next = withPageInk(base, 1, LINE);
    expect(inkOf(next).get(1)).toEqual(LINE);
    expect(inkOf(next).get(2)).toEqual([{ p: [[0.9, 0.9]] }]);
    expect(next.shapes.map((s) => s.id)).toEqual(["ink-p2", "box", "ink-p1"]);
    expect([next.highlights, next.other]).toEqual([base.highlights, "kept"]);
    // The stroke's own members survive the round trip through the stored text.
    const stored = parseSidecar(JSON.stringify(next));
    expect("sidecar" in stored && inkOf(stored.sidecar).get(1)?.[0].pressure).toEqual([0.3, 0.9]);
  });

  it("an empty list clears the page", () => {
    const next = withPageInk(base, 2, []);
    expect([...inkOf(next).keys()]).toEqual([1]);
    expect(withPageInk(emptySidecar(), 3, [])).toEqual(emptySidecar());
  });

  it("leaves out entries it cannot draw", () => {
    const odd: Sidecar = { version: 1, highlights: [], shapes: [
      { kind: "ink", page: "1", strokes: LINE },
      { kind: "ink", page: 4, strokes: [{ p: [[0, "x"]] }, ...LINE] },
    ] };
    expect([...inkOf(odd).entries()]).toEqual([[4, LINE]]);
  });
});

describe("annotations removed and added", () => {
  const base: Sidecar = {
    version: 1,
    highlights: [{ id: "a", kind: "highlight" }, { id: "b", kind: "note" }],
    shapes: [{ id: "s", kind: "arrow" }, { kind: "rect" }],
  };

  it.each([
    ["ids in a list", ["a", "s"], "", ["b"], [undefined]],
    ["one id", "b", "", ["a"], ["s", undefined]],
    ["text marks and shapes added where they belong", [], '[{"id":"n","kind":"underline"},{"id":"k","kind":"ink","page":1}]',
      ["a", "b", "n"], ["s", undefined, "k"]],
    ["one object", null, '{"id":"x"}', ["a", "b", "x"], ["s", undefined]],
    ["an added id replaces its entry", [], '{"id":"a","kind":"highlight","note":"new"}', ["b", "a"], ["s", undefined]],
  ])("%s", (_, removed, added, highlights, shapes) => {
    const next = withAnnotationChanges(base, removedIds(removed), addedAnnotations(added)!);
    expect(next.highlights.map((h) => h.id)).toEqual(highlights);
    expect(next.shapes.map((s) => s.id)).toEqual(shapes);
  });

  it.each(["{", "[1]", "null", '"text"', '[{"id":"a"}, 2]'])("%j adds nothing and is refused", (text) => {
    expect(addedAnnotations(text)).toBeUndefined();
  });

  it.each([[42, []], [[1, "a", ""], ["a"]], ["", []], [{ id: "a" }, []]])("removed %j is %j", (value, ids) => {
    expect(removedIds(value)).toEqual(ids);
  });
});

describe("drawing on a page", () => {
  function page(width = 200, height = 100): HTMLElement {
    const element = document.createElement("div");
    Object.defineProperty(element, "clientWidth", { value: width });
    Object.defineProperty(element, "clientHeight", { value: height });
    return element;
  }

  it("draws each stroke in page pixels, with a colour only when it is one", () => {
    const element = page();
    drawInk(element, [...LINE, { p: [[0, 0], [1, 1]], c: "red;background:url(x)" }], "s1");
    const lines = [...element.querySelectorAll("svg.cv-ink-layer polyline")];
    expect(lines.map((l) => l.getAttribute("points"))).toEqual(["20,20 100,60", "0,0 200,100"]);
    expect(lines.map((l) => l.getAttribute("stroke"))).toEqual(["#ff0000", null]);
    expect(lines.map((l) => l.getAttribute("stroke-width"))).toEqual(["2", "1"]);
  });

  it("redraws only for new strokes, and an empty page has no layer", () => {
    const element = page();
    drawInk(element, LINE, "s1");
    const layer = element.querySelector("svg")!;
    layer.querySelector("polyline")!.setAttribute("data-seen", "1");
    drawInk(element, LINE, "s1");
    expect(element.querySelector("polyline")!.getAttribute("data-seen")).toBe("1");
    drawInk(element, [{ p: [[0.5, 0.5]] }], "s2");
    expect(element.querySelectorAll("polyline")).toHaveLength(1);
    expect(element.querySelector("polyline")!.getAttribute("data-seen")).toBeNull();
    drawInk(element, [], "s3");
    expect(element.querySelector("svg")).toBeNull();
  });
});

describe("the surface's sidecar changes", () => {
  function surface(initial: string) {
    const files = new Map([["/w/a.pdf", initial]]);
    const writes: string[] = [];
    const marks = new MarkSurface({
      openDocument: () => undefined,
      readSidecar: async (path) => files.get(path) ?? "",
      writeSidecar: async (path, json) => {
        writes.push(path);
        files.set(path, json);
      },
      touch: async () => undefined,
      now: () => 0,
    });
    return { marks, files, writes };
  }

  it("reads afresh, changes, writes and knows the new ink", async () => {
    const { marks, files } = surface(JSON.stringify({ version: 1, highlights: [], shapes: [], mine: 1 }));
    const answer = await marks.change("/w/a.pdf", (s) => withPageInk(s, 1, LINE));
    expect(answer.ok).toBe(true);
    expect(JSON.parse(files.get("/w/a.pdf")!).mine).toBe(1);
    expect(marks.ink("/w/a.pdf").get(1)).toEqual(LINE);
  });

  it("writes nothing over a sidecar it cannot read", async () => {
    const { marks, files, writes } = surface("{broken");
    const answer = await marks.change("/w/a.pdf", (s) => withPageInk(s, 1, LINE));
    expect(answer.ok).toBe(false);
    expect(writes).toEqual([]);
    expect(files.get("/w/a.pdf")).toBe("{broken");
  });
});
