import { afterEach, describe, expect, it, vi } from "vitest";
import { captureActiveElement, captureRect, captureSelector, captureTextMatch, captureViewport, setRendererForTests } from "./capture";
import type { PaneTarget } from "./capturePane";
import { clampRect, collapsedTopMargin, flowPlan, type Rect } from "./captureRender";
import { lookupPane, paneIndex, setPaneSource } from "./capturePane";
import { resetPanes, showDocument } from "./inspectFixture";
import { setPushForTests, setSelectedElement } from "./selection";

// Records what would be drawn instead of drawing it.
function recordRenders() {
  const regions: Rect[] = [];
  setRendererForTests(async (_target: PaneTarget, region: Rect) => {
    regions.push(region);
    return { base64: "UE5H", width: Math.round(region.w), height: Math.round(region.h) };
  });
  return regions;
}

function scrolled(x: number, y: number, w: number, h: number): void {
  for (const [name, value] of Object.entries({ scrollX: x, scrollY: y, innerWidth: w, innerHeight: h }))
    vi.spyOn(window, name as "scrollX", "get").mockReturnValue(value);
}

afterEach(() => {
  setRendererForTests(undefined);
  setPushForTests(undefined);
  resetPanes();
});

describe("keeping a rectangle inside a picture", () => {
  it("clamps into the picture, at least one pixel each way", () => {
    const cases: [Rect, Rect][] = [
      [{ x: 10, y: 10, w: 50, h: 50 }, { x: 10, y: 10, w: 50, h: 50 }],
      [{ x: -20, y: 5, w: 50, h: 500 }, { x: 0, y: 5, w: 50, h: 195 }],
      [{ x: 300, y: 300, w: 10, h: 10 }, { x: 99, y: 199, w: 1, h: 1 }],
      [{ x: 0.6, y: 0, w: 0.2, h: 10 }, { x: 0, y: 0, w: 1, h: 10 }],
    ];
    for (const [rect, expected] of cases) expect(clampRect(rect, 100, 200), JSON.stringify(rect)).toEqual(expected);
  });
});

describe("capture calls", () => {
  it("refuses a rectangle without size before drawing anything", async () => {
    const regions = recordRenders();
    resetPanes(); // no pane at all: the size check comes first
    for (const args of [{ w: 0, h: 10 }, { w: 10, h: 0 }, { w: -5, h: 10 }, {}, { w: "x", h: 3 }])
      expect(await captureRect(args), JSON.stringify(args)).toEqual({ error: "w and h must be > 0" });
    expect(regions).toEqual([]);
  });

  it("draws the pane at its size where it is scrolled, or the whole document", async () => {
    const regions = recordRenders();
    showDocument(`<div data-box="0,0,10,10"></div>`);
    scrolled(0, 300, 640, 480);
    Object.defineProperty(document.documentElement, "scrollHeight", { value: 5000, configurable: true });
    expect(await captureViewport({})).toEqual({ base64: "UE5H", width: 640, height: 480, pane: "active", full_page: false });
    expect(regions.at(-1)).toEqual({ x: 0, y: 300, w: 640, h: 480 });
    const full = (await captureViewport({ full_page: true, pane: "left" })) as Record<string, unknown>;
    expect([full.height, full.pane, full.full_page]).toEqual([5000, "left", true]);
    expect(await captureViewport({ pane: "right" })).toEqual({ error: "no right viewer pane available — open a file first" });
  });

  it("moves viewport coordinates by the scroll and keeps the rectangle in the document", async () => {
    const regions = recordRenders();
    showDocument("<p>x</p>");
    scrolled(0, 100, 800, 600);
    Object.defineProperty(document.documentElement, "scrollHeight", { value: 1000, configurable: true });
    const viewport = (await captureRect({ x: 10, y: 20, w: 30, h: 40 })) as Record<string, unknown>;
    expect(viewport.rect).toEqual({ x: 10, y: 120, w: 30, h: 40 });
    const inDocument = (await captureRect({ x: 10, y: 980, w: 30, h: 40, coordinate_space: "document" })) as Record<string, unknown>;
    expect(inDocument.rect).toEqual({ x: 10, y: 980, w: 30, h: 20 });
    expect([inDocument.width, inDocument.height, inDocument.full_page]).toEqual([30, 20, false]);
    expect(regions).toHaveLength(2);
  });

  it("draws the chosen match with padding, clamped to the matches and to the document", async () => {
    const regions = recordRenders();
    showDocument(`<h2 data-box="100,50,200,30">a</h2><h2 data-box="5,400,100,20">b</h2>`);
    scrolled(0, 0, 800, 600);
    const answer = (await captureSelector({ selector: "h2", nth: 9, padding: 10 })) as Record<string, unknown>;
    expect(regions.at(-1)).toEqual({ x: 0, y: 390, w: 115, h: 40 });
    expect([answer.selector, answer.match_count, answer.matched_index, answer.full_page]).toEqual(["h2", 2, 1, false]);
    await captureSelector({ selector: "h2", nth: -3 });
    expect(regions.at(-1)).toEqual({ x: 100, y: 50, w: 200, h: 30 });
    expect(await captureSelector({ selector: "  " })).toEqual({ error: "selector is required" });
    expect(await captureSelector({ selector: "table" })).toEqual({ error: 'selector "table" matched no elements' });
  });

  it("draws the element holding a passage, and the selected element", async () => {
    const regions = recordRenders();
    setPushForTests(async () => null);
    showDocument(`<p data-box="0,10,300,20">alpha <b data-box="40,10,30,20">beta</b></p>`);
    scrolled(0, 0, 800, 600);
    const answer = (await captureTextMatch({ text: "BETA", match_mode: "fuzzy" })) as Record<string, unknown>;
    expect([answer.text, answer.match_count, answer.matched_index]).toEqual(["BETA", 1, 0]);
    expect(regions.at(-1)).toEqual({ x: 40, y: 10, w: 30, h: 20 });
    expect(await captureTextMatch({ text: "" })).toEqual({ error: "text is required" });
    expect(await captureTextMatch({ text: "gamma" })).toEqual({ error: 'text "gamma" not found (mode=contains)' });

    expect(await captureActiveElement({})).toEqual({ error: "no active element — click an element in the viewer first" });
    setSelectedElement(document.querySelector("b"));
    expect(await captureActiveElement({ padding: 2 })).toEqual({ base64: "UE5H", width: 34, height: 24, tag: "b" });
  });
});

describe("copying only what a picture shows", () => {
  it("folds the margins that collapse through an element's top", () => {
    const cases: [string, number][] = [
      ["<div id=e style='margin-top:5px'><h2 style='margin-top:20px'>x</h2></div>", 20],
      ["<div id=e style='margin-top:5px; padding-top:1px'><h2 style='margin-top:20px'>x</h2></div>", 5],
      ["<div id=e style='margin-top:-5px'><p style='margin-top:10px'>x</p></div>", 5],
      ["<div id=e style='margin-top:8px; display:flex'><p style='margin-top:30px'>x</p></div>", 8],
      ["<div id=e><p style='display:none; margin-top:50px'>x</p><p style='margin-top:12px'>y</p></div>", 12],
    ];
    for (const [html, expected] of cases) {
      document.body.innerHTML = html;
      expect(collapsedTopMargin(document.getElementById("e")!, window), html).toBe(expected);
    }
  });

  it("leaves out the body's children wholly above or below the region, a spacer standing for those above", () => {
    showDocument(`
      <p id=a data-box="0,0,100,100">a</p><p id=b data-box="0,100,100,100">b</p>
      <p id=c style="margin-top:20px" data-box="0,200,100,100">c</p><p id=d data-box="0,300,100,100">d</p>
      <div style="position:absolute" data-box="0,0,100,100">fixed box</div><p style="display:none">e</p>
      <p id=f data-box="0,1000,100,100">f</p>`);
    scrolled(0, 0, 800, 600);
    const found = lookupPane("active");
    if (!("target" in found)) throw new Error("no pane");
    const plan = flowPlan(found.target, { x: 0, y: 250, w: 100, h: 100 });
    expect([...plan.skip].map((e) => e.id)).toEqual(["a", "b", "f"]);
    expect(plan.spacer).toBe(180);
    // From the top nothing above is left out, and no spacer is needed.
    const top = flowPlan(found.target, { x: 0, y: 0, w: 100, h: 150 });
    expect([...top.skip].map((e) => e.id)).toEqual(["c", "d", "f"]);
    expect(top.spacer).toBeUndefined();
    // Below everything: drawn whole.
    expect(flowPlan(found.target, { x: 0, y: 5000, w: 10, h: 10 }).skip.size).toBe(0);
  });
});

describe("pane names", () => {
  it("maps left, right and active to the primary or the second pane", () => {
    const cases: [boolean, 0 | 1, "active" | "left" | "right", 0 | 1 | undefined][] = [
      [false, 0, "active", 0],
      [false, 0, "left", 0],
      [false, 0, "right", undefined],
      [true, 0, "active", 0],
      [true, 1, "active", 1],
      [true, 1, "left", 0],
      [true, 0, "right", 1],
    ];
    for (const [dual, focused, name, expected] of cases) {
      setPaneSource({ dual: () => dual, focusedPane: () => focused, paneView: () => undefined });
      expect(paneIndex(name), `${name} dual=${dual} focused=${focused}`).toBe(expected);
    }
  });
});
