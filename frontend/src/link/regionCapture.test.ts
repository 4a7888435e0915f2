import { describe, expect, it } from "vitest";
import type { Picture, Rect } from "./captureRender";
import { captureRegionPixels, pngSize, type RegionDeps } from "./regionCapture";

// A 1×1 PNG header with the given size written into it (enough for the size reader).
function pngHeader(width: number, height: number): string {
  const bytes = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52];
  const word = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  return btoa(String.fromCharCode(...bytes, ...word(width), ...word(height), 8, 6, 0, 0, 0));
}

type Step = "pane" | "screen" | "webview";

function deps(outcomes: Partial<Record<Step, "ok" | "none" | "fail">>) {
  const asked: [Step, Rect][] = [];
  const picture: Picture = { base64: "RFJBV04=", width: 30, height: 20 };
  const d: RegionDeps = {
    async fromPane(rect) {
      asked.push(["pane", rect]);
      if (outcomes.pane === "fail") throw new Error("draw failed");
      return outcomes.pane === "ok" ? picture : undefined;
    },
    async native(cmd, rect) {
      const step: Step = cmd === "capture_screen_region" ? "screen" : "webview";
      asked.push([step, rect]);
      if (outcomes[step] === "fail") throw new Error(`${step} failed`);
      if (outcomes[step] === "none") return "not a picture";
      return `data:image/png;base64,${pngHeader(step === "screen" ? 31 : 32, 21)}`;
    },
    pageOrigin: () => ({ x: 100, y: 50 }),
  };
  return { d, asked };
}

describe("region capture", () => {
  const rect = { x: 10, y: 20, w: 30, h: 20 };

  it("takes the first source that answers a picture, in order", async () => {
    const cases: [Partial<Record<Step, "ok" | "none" | "fail">>, Step[], number][] = [
      [{ pane: "ok" }, ["pane"], 30],
      [{ pane: "none", screen: "ok" }, ["pane", "screen"], 31],
      [{ pane: "fail", screen: "ok" }, ["pane", "screen"], 31],
      [{ pane: "none", screen: "fail", webview: "ok" }, ["pane", "screen", "webview"], 32],
      [{ pane: "fail", screen: "none", webview: "ok" }, ["pane", "screen", "webview"], 32],
    ];
    for (const [outcomes, steps, width] of cases) {
      const { d, asked } = deps(outcomes);
      const picture = await captureRegionPixels(rect, d);
      expect(asked.map((a) => a[0]), JSON.stringify(outcomes)).toEqual(steps);
      expect(picture.width).toBe(width);
    }
  });

  it("asks the screen at the page's position plus the offset, and the webview in its own coordinates", async () => {
    const { d, asked } = deps({ pane: "none", screen: "fail", webview: "ok" });
    await captureRegionPixels(rect, d);
    expect(asked.slice(1)).toEqual([
      ["screen", { x: 110, y: 70, w: 30, h: 20 }],
      ["webview", rect],
    ]);
  });

  it("fails with the last source's error when none answers", async () => {
    const { d } = deps({ pane: "fail", screen: "fail", webview: "fail" });
    await expect(captureRegionPixels(rect, d)).rejects.toThrow("webview failed");
  });

  it("reads the size from a PNG header and refuses anything else", () => {
    expect(pngSize(pngHeader(1280, 720))).toEqual({ width: 1280, height: 720 });
    expect(() => pngSize(btoa("GIF89a..............................."))).toThrow("not a PNG picture");
  });
});
