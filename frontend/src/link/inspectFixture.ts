// Test fixture of the link's inspection and capture tests: the test page's own document stands
// in for a pane's rendered document, and elements take their boxes from a `data-box`
// attribute ("x,y,w,h"), since the simulated DOM lays nothing out.

import { vi } from "vitest";
import { setPaneSource, type PaneSource } from "./capturePane";

export function boxOf(element: Element): DOMRect {
  const [x, y, w, h] = (element.getAttribute("data-box") ?? "0,0,0,0").split(",").map(Number);
  return { x, y, width: w, height: h, left: x, top: y, right: x + w, bottom: y + h, toJSON: () => ({}) } as DOMRect;
}

// Shows `html` as the document of the left pane (and, with `dual`, of the right one too).
export function showDocument(html: string, options: { dual?: boolean; focused?: 0 | 1; rendered?: boolean } = {}): PaneSource {
  document.body.innerHTML = html;
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    return boxOf(this);
  });
  const container = document.createElement("div");
  const source: PaneSource = {
    dual: () => options.dual ?? false,
    focusedPane: () => options.focused ?? 0,
    paneView: () => ({ container, rendered: options.rendered === false ? null : document }),
  };
  setPaneSource(source);
  return source;
}

export function resetPanes(): void {
  setPaneSource({ dual: () => false, focusedPane: () => 0, paneView: () => undefined });
  vi.restoreAllMocks();
  document.body.innerHTML = "";
}
