import { invoke } from "../../ipc";
import type { Rect } from "./regions";

// Turns a rectangle of the page (CSS pixels of the viewport) into a PNG. The agent link's own
// routine draws it from the pane's document first and falls back to native pixels; until that
// module is part of the build, the webview's own snapshot of the rectangle stands in for it.

export interface Picture {
  base64: string;
  width: number;
  height: number;
}

type CaptureModule = { captureRegionPixels(rect: Rect): Promise<Picture> };

const linkCapture = import.meta.glob<CaptureModule>("../../link/regionCapture.ts");

export async function captureRegionPixels(rect: Rect): Promise<Picture> {
  const load = Object.values(linkCapture)[0];
  if (load) return (await load()).captureRegionPixels(rect);
  return webviewPixels(rect);
}

async function webviewPixels(rect: Rect): Promise<Picture> {
  const url = await invoke<string>("capture_webview_region", { x: rect.x, y: rect.y, w: rect.w, h: rect.h });
  const base64 = stripDataUrl(url);
  const size = pngSize(base64);
  return { base64, width: size?.width ?? Math.round(rect.w), height: size?.height ?? Math.round(rect.h) };
}

export function stripDataUrl(url: string): string {
  const comma = url.indexOf(",");
  return url.startsWith("data:") && comma >= 0 ? url.slice(comma + 1) : url;
}

// The size written in a PNG's header chunk, or undefined when the data is no PNG.
export function pngSize(base64: string): { width: number; height: number } | undefined {
  let head: string;
  try {
    head = atob(base64.slice(0, 32));
  } catch {
    return undefined;
  }
  if (head.length < 24 || head.slice(1, 4) !== "PNG" || head.slice(12, 16) !== "IHDR") return undefined;
  const word = (at: number) =>
    ((head.charCodeAt(at) << 24) | (head.charCodeAt(at + 1) << 16) | (head.charCodeAt(at + 2) << 8) | head.charCodeAt(at + 3)) >>> 0;
  return { width: word(16), height: word(20) };
}

// Lets the person drag a rectangle over `area` (the viewer); answers it in viewport
// coordinates, or null when they press Escape or only click. The layer covers the documents'
// frames too, so the drag is never swallowed by a document.
export function dragRegion(area: HTMLElement, minimum = 4): Promise<Rect | null> {
  return new Promise((resolve) => {
    const bounds = area.getBoundingClientRect();
    const layer = document.createElement("div");
    layer.className = "agent-region-layer";
    layer.setAttribute("role", "application");
    layer.setAttribute("aria-label", "Drag over the viewer to capture a region; Escape cancels");
    Object.assign(layer.style, {
      left: `${bounds.left}px`,
      top: `${bounds.top}px`,
      width: `${bounds.width}px`,
      height: `${bounds.height}px`,
    });
    const band = document.createElement("div");
    band.className = "agent-region-band";
    band.hidden = true;
    layer.append(band);
    document.body.append(layer);

    let start: { x: number; y: number } | undefined;
    let rect: Rect | null = null;
    const finish = (value: Rect | null) => {
      layer.remove();
      window.removeEventListener("keydown", onKey, true);
      resolve(value);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      finish(null);
    };
    const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
    const update = (event: PointerEvent) => {
      if (!start) return;
      const x = clamp(event.clientX, bounds.left, bounds.right);
      const y = clamp(event.clientY, bounds.top, bounds.bottom);
      rect = { x: Math.min(start.x, x), y: Math.min(start.y, y), w: Math.abs(x - start.x), h: Math.abs(y - start.y) };
      Object.assign(band.style, {
        left: `${rect.x - bounds.left}px`,
        top: `${rect.y - bounds.top}px`,
        width: `${rect.w}px`,
        height: `${rect.h}px`,
      });
      band.hidden = false;
    };
    layer.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      layer.setPointerCapture?.(event.pointerId);
      start = { x: event.clientX, y: event.clientY };
      rect = null;
    });
    layer.addEventListener("pointermove", update);
    layer.addEventListener("pointerup", (event) => {
      if (!start) return;
      update(event);
      const done = rect && rect.w >= minimum && rect.h >= minimum ? roundRect(rect) : null;
      finish(done);
    });
    window.addEventListener("keydown", onKey, true);
  });
}

function roundRect(r: Rect): Rect {
  return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.w), h: Math.round(r.h) };
}

// Two frames: the layer and its band are gone from the screen before pixels are read.
export function afterPaint(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}
