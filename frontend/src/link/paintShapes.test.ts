// @vitest-environment node
import { describe, expect, it } from "vitest";
import { arrowHeadPoints, buildShape, fitWithin, PaintHistory, snapStroke, type Shape } from "./paintShapes";

const defaults = { color: "#111111", textSize: 20 };

describe("snapStroke", () => {
  it("snaps to the nearest pen width, a tie going to the thinner", () => {
    const cases: [unknown, number | undefined][] = [
      [1, 1],
      [1.5, 1],
      [1.6, 2],
      [3, 2],
      [3.299999952316284, 4],
      [3.5, 4],
      [6, 4],
      [6.5, 8],
      [12, 8],
      [12.5, 16],
      [100, 16],
      [0.2, 1],
      [0, undefined],
      [-4, undefined],
      [Number.NaN, undefined],
      [Number.POSITIVE_INFINITY, undefined],
      ["4", undefined],
      [null, undefined],
    ];
    for (const [width, snapped] of cases) expect(snapStroke(width), String(width)).toBe(snapped);
  });
});

describe("buildShape", () => {
  it("reads each kind's coordinates, from an object or from JSON text", () => {
    const cases: [Record<string, unknown>, Partial<Shape> | undefined][] = [
      [{ kind: "rect", coords: { x: 10, y: 20, w: 30, h: 40 } }, { kind: "rect", x: 10, y: 20, w: 30, h: 40 }],
      [{ kind: "rect", coords: '{"x":1,"y":2,"w":3,"h":4}' }, { kind: "rect", x: 1, y: 2, w: 3, h: 4 }],
      [{ kind: "circle", coords: { cx: 100, cy: 80, r: 20 } }, { kind: "ellipse", cx: 100, cy: 80, rx: 20, ry: 20 }],
      [{ kind: "ellipse", coords: { cx: 5, cy: 6, rx: 7, ry: 8 } }, { kind: "ellipse", cx: 5, cy: 6, rx: 7, ry: 8 }],
      // Without centre and radii: the middle and half-size of the box.
      [{ kind: "ellipse", coords: { x: 10, y: 20, w: 100, h: 50 } }, { kind: "ellipse", cx: 60, cy: 45, rx: 50, ry: 25 }],
      [{ kind: "line", coords: { x1: 1, y1: 2, x2: 3, y2: 4 } }, { kind: "line", x1: 1, y1: 2, x2: 3, y2: 4 }],
      [{ kind: "arrow", coords: { x1: 0, y1: 0, x2: 50, y2: 0 } }, { kind: "arrow", x1: 0, y1: 0, x2: 50, y2: 0 }],
      [{ kind: "text", text: "hello", coords: { x: 3, y: 4, text: "ignored" } }, { kind: "text", x: 3, y: 4, text: "hello", size: 20 }],
      [{ kind: "text", coords: { x: 3, y: 4, text: "from coords" } }, { kind: "text", text: "from coords" }],
      [{ kind: "freehand", coords: { points: [[1, 2], [3, 4], ["x", 5]] } }, { kind: "freehand", points: [[1, 2], [3, 4], [0, 5]] }],
      // Missing, non-numeric and unparsable coordinates count as 0.
      [{ kind: "rect", coords: { x: "a", y: null } }, { kind: "rect", x: 0, y: 0, w: 0, h: 0 }],
      [{ kind: "line", coords: "{not json" }, { kind: "line", x1: 0, y1: 0, x2: 0, y2: 0 }],
      [{ kind: "rect" }, { kind: "rect", x: 0, y: 0, w: 0, h: 0 }],
      // A bare descriptor ({type, x, y, w, h}) reads its coordinates from itself.
      [{ type: "rect", x: 7, y: 8, w: 9, h: 10 }, { kind: "rect", x: 7, y: 8, w: 9, h: 10 }],
      [{ kind: "star", coords: { x: 1 } }, undefined],
      [{ coords: { x: 1 } }, undefined],
    ];
    for (const [args, expected] of cases) {
      const shape = buildShape(args, defaults);
      if (expected === undefined) expect(shape, JSON.stringify(args)).toBeUndefined();
      else expect(shape, JSON.stringify(args)).toMatchObject(expected);
    }
  });

  it("takes colour, width and fill from the arguments or the surface", () => {
    const cases: [Record<string, unknown>, { color: string; width: number; fill: string | null }][] = [
      [{}, { color: "#111111", width: 2, fill: null }],
      [{ color: "", stroke_width: 0.5 }, { color: "#111111", width: 1, fill: null }],
      [{ color: "red", stroke_width: 6 }, { color: "red", width: 6, fill: null }],
      [{ fill: "none" }, { color: "#111111", width: 2, fill: null }],
      [{ fill: null }, { color: "#111111", width: 2, fill: null }],
      [{ color: "blue", fill: "#00ff00" }, { color: "blue", width: 2, fill: "#00ff00" }],
      [{ color: "blue", fill: true }, { color: "blue", width: 2, fill: "blue" }],
    ];
    for (const [extra, expected] of cases) {
      const shape = buildShape({ kind: "rect", coords: { x: 1, y: 1, w: 2, h: 2 }, ...extra }, defaults);
      expect({ color: shape?.color, width: shape?.width, fill: shape?.fill }, JSON.stringify(extra)).toEqual(expected);
    }
  });
});

describe("PaintHistory", () => {
  const dot = (x: number): Shape => ({ kind: "rect", x, y: 0, w: 1, h: 1, color: "#000", width: 1, fill: null });
  const xs = (h: PaintHistory) => h.shapes.map((s) => (s.kind === "rect" ? s.x : -1));

  it("undoes and redoes in order, and a new step drops the undone future", () => {
    const h = new PaintHistory();
    h.add(dot(1));
    h.add(dot(2));
    h.add(dot(3));
    expect(h.undo()).toBe(true);
    expect(h.undo()).toBe(true);
    expect(xs(h)).toEqual([1]);
    expect(h.redo()).toBe(true);
    expect(xs(h)).toEqual([1, 2]);
    h.add(dot(4));
    expect(h.canRedo).toBe(false);
    expect(h.redo()).toBe(false);
    expect(xs(h)).toEqual([1, 2, 4]);
    expect(h.undo() && h.undo() && h.undo()).toBe(true);
    expect(h.undo()).toBe(false);
    expect(xs(h)).toEqual([]);
  });

  it("makes clearing a step that undo takes back", () => {
    const h = new PaintHistory();
    expect(h.clear()).toBe(false);
    h.add(dot(1));
    h.add(dot(2));
    expect(h.clear()).toBe(true);
    expect(xs(h)).toEqual([]);
    h.add(dot(3));
    expect(xs(h)).toEqual([3]);
    h.undo();
    h.undo();
    expect(xs(h)).toEqual([1, 2]);
  });
});

describe("drawing helpers", () => {
  it("puts the arrow's head on the second point, its wings behind it", () => {
    const [a, tip, b] = arrowHeadPoints(0, 0, 100, 0, 2);
    expect(tip).toEqual([100, 0]);
    for (const wing of [a, b]) expect(wing[0]).toBeLessThan(100);
    expect(Math.sign(a[1])).toBe(-Math.sign(b[1]));
    const [c] = arrowHeadPoints(100, 0, 0, 0, 2);
    expect(c[0]).toBeGreaterThan(0);
  });

  it("scales the surface down to fit the sent box, never up", () => {
    expect(fitWithin(2000, 1500, 1280, 720)).toEqual({ width: 960, height: 720, scale: 0.48 });
    expect(fitWithin(640, 360, 1280, 720)).toEqual({ width: 640, height: 360, scale: 1 });
    expect(fitWithin(4000, 1000, 1280, 720)).toEqual({ width: 1280, height: 320, scale: 0.32 });
  });
});
