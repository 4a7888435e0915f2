// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  addPage, addStroke, addTextBox, eraseAt, NotebookError, pagesOf, parseNotebook, serializeNotebook, setTextBox,
  strokeStyle, textBoxes, toSurface,
} from "./model";

const sample = {
  v: 1,
  kind: "htmlnote",
  title: "Lab",
  futureTopLevel: { keep: [1, 2] },
  pages: [
    {
      n: 1,
      paperTint: "blue",
      deskInk: [{ p: [[0.1, 0.1], [0.2, 0.2]], c: "#ff0000", w: 0.01, pressure: [0.3, 0.9] }],
      items: [
        { id: "t1", kind: "text", text: "hello", x: 0.5, y: 0.25, w: 0.3, h: 0.05, fs: 0.02, font: "serif" },
        { id: "pic", kind: "image", x: 0, y: 0.5, w: 0.2, h: 0.2, src: "data:…" },
      ],
    },
    { n: 7 },
  ],
};

describe("the page surface", () => {
  it("puts page fractions on the 1240 × 1754 surface", () => {
    expect(toSurface([0.5, 0.25])).toEqual([620, 438.5]);
    expect(toSurface([1, 1])).toEqual([1240, 1754]);
  });

  it("draws a stroke with its colour and width, else the defaults", () => {
    expect(strokeStyle({ p: [[0.5, 0.25]], c: "#00ff00", w: 0.01, a: 0.5 })).toEqual({
      points: [[620, 438.5]], colour: "#00ff00", width: 12.4, alpha: 0.5,
    });
    const plain = strokeStyle({ p: [[0, 0], ["x", 1], [1, 1]], c: "red" });
    expect(plain.points).toEqual([[0, 0], [1240, 1754]]);
    expect(plain.colour).toBe("#141414");
    expect(plain.width).toBeCloseTo(4.96);
    expect(plain.alpha).toBe(1);
  });
});

describe("editing keeps what the editor does not know", () => {
  it("round-trips every unknown member through a pen stroke, an erased stroke, a text edit and a new page", () => {
    const doc = parseNotebook(JSON.stringify(sample));
    const [first] = pagesOf(doc);
    addStroke(first!, [[0.6, 0.6], [0.7, 0.7]], "#141414", 0.004);
    expect(setTextBox(first!, "t1", "hello again")).toBe(true);
    addTextBox(first!, 0.1, 0.9, "new");
    addPage(doc);
    const back = JSON.parse(serializeNotebook(doc));
    expect(back.futureTopLevel).toEqual({ keep: [1, 2] });
    expect(back.pages[0].paperTint).toBe("blue");
    expect(back.pages[0].deskInk[0].pressure).toEqual([0.3, 0.9]);
    expect(back.pages[0].deskInk).toHaveLength(2);
    expect(back.pages[0].items[0]).toEqual({ ...sample.pages[0]!.items![0], text: "hello again" });
    expect(back.pages[0].items[1]).toEqual(sample.pages[0]!.items![1]);
    expect(back.pages[0].items[2]).toMatchObject({ kind: "text", text: "new", x: 0.1, y: 0.9 });
    expect(back.pages.map((p: { n: number }) => p.n)).toEqual([1, 7, 8]);
  });

  it("erases whole strokes near the eraser and leaves the rest", () => {
    const doc = parseNotebook(JSON.stringify(sample));
    const page = pagesOf(doc)[0]!;
    addStroke(page, [[0.8, 0.1], [0.9, 0.1]], "#141414", 0.004);
    // The middle of the first stroke's segment, on the surface.
    expect(eraseAt(page, 0.15 * 1240, 0.15 * 1754, 4)).toBe(1);
    expect((page.deskInk as unknown[]).length).toBe(1);
    expect(eraseAt(page, 600, 1500, 4)).toBe(0);
  });

  it("gives a new text box an id no item of the page has", () => {
    const doc = parseNotebook('{"pages": [{"n": 2, "items": [{"id": "text-2-2", "kind": "text"}]}]}');
    const page = pagesOf(doc)[0]!;
    const box = addTextBox(page, 0.2, 0.3);
    expect(box.id).not.toBe("text-2-2");
    expect(textBoxes(page).map((b) => b.id)).toEqual(["text-2-2", box.id]);
  });
});

describe("reading a notebook", () => {
  it("takes a blank file as a new notebook of one page", () => {
    expect(parseNotebook("  \n")).toEqual({ v: 1, kind: "htmlnote", pages: [{ n: 1 }] });
  });

  it.each([
    ["{not json", "not a notebook:"],
    ["[1, 2]", "not a notebook: the document is not an object"],
    ['{"pages": 3}', "not a notebook: `pages` is not a list"],
  ])("refuses %j with the reason", (text, message) => {
    expect(() => parseNotebook(text)).toThrow(NotebookError);
    expect(() => parseNotebook(text)).toThrow(message);
  });
});
