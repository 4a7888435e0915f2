import { afterEach, describe, expect, it } from "vitest";
import { dragRegion } from "./capture";

function area(): HTMLElement {
  const node = document.createElement("div");
  document.body.append(node);
  node.getBoundingClientRect = () => ({ left: 100, top: 50, right: 500, bottom: 350, width: 400, height: 300, x: 100, y: 50, toJSON: () => ({}) });
  return node;
}

function pointer(type: string, x: number, y: number): void {
  const layer = document.querySelector(".agent-region-layer")!;
  layer.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, button: 0, pointerId: 1, bubbles: true }));
}

afterEach(() => document.body.replaceChildren());

describe("region drag", () => {
  it("answers the dragged rectangle in page coordinates, kept inside the viewer", async () => {
    const cases: [number, number, number, number, { x: number; y: number; w: number; h: number } | null][] = [
      [120, 60, 280, 150, { x: 120, y: 60, w: 160, h: 90 }],
      // Dragged up and to the left: the same rectangle.
      [280, 150, 120, 60, { x: 120, y: 60, w: 160, h: 90 }],
      // Past the viewer's edges: cut at them.
      [450, 300, 900, 900, { x: 450, y: 300, w: 50, h: 50 }],
      // A click, or a sliver, is no region.
      [200, 200, 202, 260, null],
    ];
    for (const [x0, y0, x1, y1, expected] of cases) {
      const result = dragRegion(area());
      pointer("pointerdown", x0, y0);
      pointer("pointermove", (x0 + x1) / 2, (y0 + y1) / 2);
      pointer("pointerup", x1, y1);
      expect(await result, `${x0},${y0} → ${x1},${y1}`).toEqual(expected);
      expect(document.querySelector(".agent-region-layer")).toBeNull();
    }
  });

  it("Escape ends the drag without a region", async () => {
    const result = dragRegion(area());
    pointer("pointerdown", 120, 60);
    pointer("pointermove", 300, 200);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(await result).toBeNull();
    expect(document.querySelector(".agent-region-layer")).toBeNull();
  });
});
