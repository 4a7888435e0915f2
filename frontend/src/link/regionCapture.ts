// The pixels of a rectangle the person dragged over the viewer. The pane's own document is
// drawn first (sharp, and it works while the window is covered); when that is not possible (a
// view of another origin, a drawing failure) the native side reads the screen at the window's
// position, and as a last resort takes a snapshot of the webview itself.

import { invoke } from "../ipc";
import { lookupPane, type PaneTarget } from "./capturePane";
import { renderRegion, type Picture, type Rect } from "./captureRender";
import type { PaneName } from "./args";

export interface RegionDeps {
  // The picture drawn from the document of the pane under the rectangle; undefined when the
  // rectangle lies over no readable pane.
  fromPane(rect: Rect): Promise<Picture | undefined>;
  // A native command answering a PNG data address.
  native(cmd: "capture_screen_region" | "capture_webview_region", rect: Rect): Promise<unknown>;
  // Where the page's top-left corner is on the screen, in logical units.
  pageOrigin(): { x: number; y: number };
}

const PNG_PREFIX = "data:image/png;base64,";

// Width and height from the PNG header inside a Base64 text.
export function pngSize(base64: string): { width: number; height: number } {
  const head = atob(base64.slice(0, 32));
  const word = (at: number) =>
    ((head.charCodeAt(at) << 24) | (head.charCodeAt(at + 1) << 16) | (head.charCodeAt(at + 2) << 8) | head.charCodeAt(at + 3)) >>> 0;
  if (head.slice(1, 4) !== "PNG") throw new Error("not a PNG picture");
  return { width: word(16), height: word(20) };
}

export function pictureFromDataUrl(value: unknown): Picture {
  if (typeof value !== "string" || !value.startsWith(PNG_PREFIX)) throw new Error("the capture answered no PNG picture");
  const base64 = value.slice(PNG_PREFIX.length);
  return { base64, ...pngSize(base64) };
}

// The pane under the rectangle's centre, and the rectangle in its document's coordinates.
export function paneRegion(rect: Rect): { target: PaneTarget; region: Rect } | undefined {
  const cx = rect.x + rect.w / 2;
  const cy = rect.y + rect.h / 2;
  for (const name of ["left", "right"] as PaneName[]) {
    const found = lookupPane(name);
    if (!("target" in found)) continue;
    const target = found.target;
    const holder = target.framed ? target.doc.defaultView?.frameElement : target.root;
    if (!holder) continue;
    const box = holder.getBoundingClientRect();
    if (cx < box.left || cx >= box.right || cy < box.top || cy >= box.bottom) continue;
    return {
      target,
      region: { x: rect.x - box.left + target.scroll.x, y: rect.y - box.top + target.scroll.y, w: rect.w, h: rect.h },
    };
  }
  return undefined;
}

const defaultDeps: RegionDeps = {
  async fromPane(rect) {
    const found = paneRegion(rect);
    return found ? renderRegion(found.target, found.region) : undefined;
  },
  native: (cmd, rect) => invoke(cmd, { x: rect.x, y: rect.y, w: rect.w, h: rect.h }),
  pageOrigin() {
    // The frame around the page: the same border on the left, right and bottom; whatever else
    // the outer height holds (title, menu bar) is above the page.
    const side = Math.max(0, (window.outerWidth - window.innerWidth) / 2);
    const top = Math.max(0, window.outerHeight - window.innerHeight - side);
    return { x: window.screenX + side, y: window.screenY + top };
  },
};

// `rect` in the page's CSS pixels. Answers the first source that gives a picture; the error of
// the last one when none does.
export async function captureRegionPixels(rect: Rect, deps: RegionDeps = defaultDeps): Promise<Picture> {
  try {
    const drawn = await deps.fromPane(rect);
    if (drawn) return drawn;
  } catch {
    // Drawing failed: the native pixels below.
  }
  try {
    const origin = deps.pageOrigin();
    const screen = { x: origin.x + rect.x, y: origin.y + rect.y, w: rect.w, h: rect.h };
    return pictureFromDataUrl(await deps.native("capture_screen_region", screen));
  } catch {
    // No screen to read (or nothing there): the webview's own snapshot.
  }
  return pictureFromDataUrl(await deps.native("capture_webview_region", rect));
}
