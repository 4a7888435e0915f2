// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  SaveQueue,
  assetPath,
  autocleanRequest,
  captionLayout,
  clipRangeOf,
  isEditableVideo,
  moveCard,
  newCard,
  newCardId,
  numberText,
  padPoint,
  placementOf,
  playheadSeconds,
  readRecipe,
  recipeOf,
  spanFor,
  typedNumber,
  withParam,
  withParams,
  type EditCard,
} from "./model";

const card = (id: string, kind = "cut", params: unknown = {}, enabled = true): EditCard => ({ id, kind, enabled, params });

describe("numbers as the person types them", () => {
  it.each([
    ["2", 2],
    [" 2.5 ", 2.5],
    [".5", 0.5],
    ["3.", 3],
    ["-1", -1],
    ["1e3", 1000],
    ["0.123456789", 0.123456789],
    ["", undefined],
    ["  ", undefined],
    ["2s", undefined],
    ["1,5", undefined],
    ["0x10", undefined],
    ["Infinity", undefined],
    ["NaN", undefined],
    ["1e999", undefined],
    ["--1", undefined],
  ])("%j reads as %j", (text, value) => {
    expect(typedNumber(text)).toBe(value);
  });

  it.each([
    [2, "2"],
    [0.5, "0.5"],
    ["2", ""],
    [null, ""],
    [undefined, ""],
    [Number.NaN, ""],
  ])("a stored %j shows as %j", (value, text) => {
    expect(numberText(value)).toBe(text);
  });

  it.each([
    [1.23456, 1.235],
    [0, 0],
    [-3, 0],
    [Number.NaN, 0],
    [12, 12],
  ])("the playhead at %j is taken as %j", (seconds, taken) => {
    expect(playheadSeconds(seconds)).toBe(taken);
  });
});

describe("the recipe as recipe_load answers it", () => {
  it.each<[string, unknown, EditCard[]]>([
    ["no file", null, []],
    ["not an object", "x", []],
    ["no card list", { source: "/v/a.mp4" }, []],
    ["a list that is not one", { source: "/v/a.mp4", cards: {} }, []],
    [
      "cards with their defaults",
      { source: "/v/a.mp4", cards: [{ id: "a", kind: "cut", params: { start: 1, end: 2 } }, { id: "b", kind: "fade", enabled: false }] },
      [card("a", "cut", { start: 1, end: 2 }), card("b", "fade", null, false)],
    ],
    [
      "a kind this editor does not know stays, with its params",
      { source: "/v/a.mp4", cards: [{ id: "z", kind: "wobble", enabled: true, params: [1, 2] }] },
      [card("z", "wobble", [1, 2])],
    ],
    [
      "cards that do not read are left out",
      { source: "/v/a.mp4", cards: [{ kind: "cut" }, { id: 3, kind: "cut" }, null, { id: "ok", kind: "trim", params: {} }] },
      [card("ok", "trim", {})],
    ],
  ])("%s", (_, answer, cards) => {
    expect(readRecipe(answer)).toEqual(cards);
  });

  it("is written back with the keys in their order and the video's path as its source", () => {
    const recipe = recipeOf("/v/a.mp4", [{ params: { end: 2, start: 1 }, enabled: false, kind: "cut", id: "a" } as EditCard]);
    expect(JSON.stringify(recipe)).toBe('{"source":"/v/a.mp4","cards":[{"id":"a","kind":"cut","enabled":false,"params":{"end":2,"start":1}}]}');
    expect(recipeOf("/v/a.mp4", []).cards).toEqual([]);
  });
});

describe("new cards", () => {
  const atPlayhead = { playhead: 3.2004, duration: 10 };
  it.each([
    ["trim", atPlayhead, { start: 3.2, end: 5.2 }],
    ["cut", { ...atPlayhead, clip: { start: 2, end: 4 } }, { start: 2, end: 4 }],
    ["cut", { playhead: 9.5, duration: 10 }, { start: 9.5, end: 10 }],
    // A player that does not know the length yet still gives a span after the playhead.
    ["cut", { playhead: 1, duration: 0 }, { start: 1, end: 3 }],
    ["caption", { ...atPlayhead, clip: { start: 1, end: 2 } }, { start: 1, end: 2, text: "", pos: "bc" }],
    ["title", atPlayhead, { start: 3.2, end: 5.2, text: "", pos: "center" }],
    ["fade", atPlayhead, {}],
    ["speed", atPlayhead, { factor: 2 }],
    ["kenburns", atPlayhead, { mode: "in" }],
    ["ai", atPlayhead, { script: "" }],
  ] as const)("a %s card from %j", (kind, context, params) => {
    expect(newCard(kind, "id1", context)).toEqual({ id: "id1", kind, enabled: true, params });
  });

  it("a clip range that ends before it starts is not used", () => {
    expect(spanFor({ playhead: 1, duration: 10, clip: { start: 4, end: 2 } })).toEqual({ start: 1, end: 3 });
  });

  it("ids never repeat within a recipe, even when the clock and the chance repeat", () => {
    const first = newCardId([], 1000, () => 0);
    const second = newCardId([card(first)], 1000, () => 0);
    expect(second).not.toBe(first);
    expect([first, second].every((id) => /^[a-z0-9]+$/.test(id))).toBe(true);
  });

  it("parameters are set and removed one by one; other keys stay", () => {
    const base = card("a", "caption", { start: 1, text: "hi", extra: [1] });
    expect(withParam(base, "start", 2).params).toEqual({ start: 2, text: "hi", extra: [1] });
    expect(withParam(base, "start", undefined).params).toEqual({ text: "hi", extra: [1] });
    expect(withParams(card("b", "cut", null), { start: 1, end: 2 }).params).toEqual({ start: 1, end: 2 });
    expect(base.params).toEqual({ start: 1, text: "hi", extra: [1] });
  });
});

describe("card order", () => {
  const list = [card("a"), card("b"), card("c")];
  it.each([
    [0, 1, ["b", "a", "c"]],
    [2, -1, ["a", "c", "b"]],
    [0, -1, ["a", "b", "c"]],
    [2, 1, ["a", "b", "c"]],
    [5, 1, ["a", "b", "c"]],
  ] as const)("moving card %i by %i gives %j", (index, by, order) => {
    expect(moveCard(list, index, by).map((c) => c.id)).toEqual(order);
  });
});

describe("where a caption's image goes", () => {
  it.each([
    ["/v/clip.mp4", "c1", "/v/.corvane/edits/assets/c1.png"],
    ["/v/my clip.mov", "cap_2-x", "/v/.corvane/edits/assets/cap_2-x.png"],
  ])("%s, card %s: %s", (source, id, path) => {
    expect(assetPath(source, id)).toBe(path);
  });

  it.each(["../../etc/x", "a/b", "..", "", "c".repeat(81), "ä"])("a card id %j never reaches the path as it is", (id) => {
    const path = assetPath("/v/clip.mp4", id);
    expect(path).toMatch(/^\/v\/\.corvane\/edits\/assets\/card-[0-9a-f]{8}\.png$/);
  });

  it("different odd ids get different names", () => {
    expect(assetPath("/v/a.mp4", "a/b")).not.toBe(assetPath("/v/a.mp4", "a/c"));
  });
});

describe("overlay placement", () => {
  it.each([
    [{ pos: "tl" }, { kind: "name", name: "tl" }],
    [{ pos: "xx" }, { kind: "name", name: "xx" }],
    [{ pos: { x: 10, y: 20 } }, { kind: "point", x: 10, y: 20 }],
    [{ pos: { x: 10 } }, { kind: "none" }],
    [{ pos: [{ t: 0, x: 1, y: 2 }] }, { kind: "path" }],
    [{}, { kind: "none" }],
    [null, { kind: "none" }],
  ])("%j is %j", (params, placement) => {
    expect(placementOf(card("a", "caption", params))).toEqual(placement);
  });

  const pad = { left: 100, top: 50, width: 200, height: 100 };
  const frame = { width: 1920, height: 1080 };
  it.each([
    [{ x: 200, y: 100 }, { x: 960, y: 540 }],
    [{ x: 100, y: 50 }, { x: 0, y: 0 }],
    [{ x: 300, y: 150 }, { x: 1920, y: 1080 }],
    [{ x: 0, y: 500 }, { x: 0, y: 1080 }],
    [{ x: 150, y: 75 }, { x: 480, y: 270 }],
  ])("a press at %j on the pad places the centre at %j", (at, point) => {
    expect(padPoint(at, pad, frame)).toEqual(point);
  });

  it("a pad without a size places the centre in the middle", () => {
    expect(padPoint({ x: 5, y: 5 }, { left: 0, top: 0, width: 0, height: 0 }, frame)).toEqual({ x: 960, y: 540 });
  });
});

describe("the video view's clip range", () => {
  it.each([
    ["", undefined],
    [undefined, undefined],
    ["not json", undefined],
    ['{"version":1,"kind":"clips","items":[{"start":1,"end":3.5,"createdAt":""}]}', { start: 1, end: 3.5 }],
    ['{"version":1,"kind":"bookmarks","items":[{"start":1,"end":3.5}]}', undefined],
    ['[{"start":4,"end":2}]', undefined],
  ])("%j gives %j", (text, range) => {
    expect(clipRangeOf(text)).toEqual(range);
  });
});

describe("the silence clean-up's request", () => {
  it.each([
    ["0.04", "0.2sec", { threshold: "0.04", margin: "0.2sec" }],
    ["", "", { threshold: null, margin: null }],
    ["  ", " 0.1sec ", { threshold: null, margin: "0.1sec" }],
    ["4%", "", { threshold: "4%", margin: null }],
  ])("threshold %j and margin %j", (threshold, margin, expected) => {
    expect(autocleanRequest("/v/a.mp4", threshold, margin)).toEqual({ input_path: "/v/a.mp4", ...expected });
  });
});

describe("files the editor works on", () => {
  it.each([
    ["/v/a.mp4", true],
    ["/v/a.MOV", true],
    ["/v/a.webm", true],
    ["/v/a.mp3", false],
    ["/v/a.md", false],
    ["a.mp4", false],
    ["remote:1:/v/a.mp4", false],
    [undefined, false],
  ])("%j: %j", (path, editable) => {
    expect(isEditableVideo(path)).toBe(editable);
  });
});

describe("saving one after another", () => {
  it("writes the newest value after the running save and skips the ones it overtook", async () => {
    const written: number[] = [];
    const releases: (() => void)[] = [];
    const queue = new SaveQueue<number>(
      (value) =>
        new Promise((resolve) => {
          written.push(value);
          releases.push(resolve);
        }),
      () => undefined,
    );
    queue.push(1);
    queue.push(2);
    queue.push(3);
    expect(written).toEqual([1]);
    releases.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    expect(written).toEqual([1, 3]);
    releases.shift()!();
    await queue.settled();
    expect(written).toEqual([1, 3]);
  });

  it("a failed save is reported and the next one still runs", async () => {
    const failures: unknown[] = [];
    const written: number[] = [];
    const queue = new SaveQueue<number>(async (value) => {
      written.push(value);
      if (value === 1) throw new Error("write: disk full");
    }, (error) => failures.push(error));
    queue.push(1);
    await queue.settled();
    queue.push(2);
    await queue.settled();
    expect(written).toEqual([1, 2]);
    expect(failures.map((e) => (e as Error).message)).toEqual(["write: disk full"]);
  });
});

describe("caption layout", () => {
  it.each([
    ["One line", "caption", 720, ["One line"], 40],
    ["Two\nlines\n\n", "title", 1080, ["Two", "lines"], 97],
    ["a\r\nb", "caption", 0, ["a", "b"], 40],
    ["tiny", "caption", 100, ["tiny"], 12],
  ] as const)("%j as a %s on a frame %i high", (text, kind, height, lines, fontPx) => {
    const layout = captionLayout(text, kind, height);
    expect([layout.lines, layout.fontPx]).toEqual([lines, fontPx]);
    expect(layout.padPx).toBeGreaterThan(0);
  });
});
