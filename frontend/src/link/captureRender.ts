// Pictures of what a pane shows, drawn from its elements: the subtree is copied with its
// computed styles into an SVG foreignObject, which is drawn on a canvas of this page at pixel
// ratio 1 over white. The canvas belongs to this page, never to the shown document: a rendered
// document's frame runs no scripts, so nothing created inside it would ever report "loaded".

import { domToForeignObjectSvg } from "modern-screenshot";
import type { PaneTarget } from "./capturePane";

export interface Picture {
  // PNG in Base64, without a data-address prefix.
  base64: string;
  width: number;
  height: number;
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The canvas limit of the engine's 2D context; a taller document is drawn down to here.
export const MAX_SIDE = 16384;

const PNG_PREFIX = "data:image/png;base64,";

// Keeps a rectangle inside a w × h picture, at least one pixel each way, in whole pixels.
export function clampRect(rect: Rect, width: number, height: number): Rect {
  const w0 = Math.max(1, Math.floor(width));
  const h0 = Math.max(1, Math.floor(height));
  const x = Math.min(Math.max(0, Math.floor(rect.x)), w0 - 1);
  const y = Math.min(Math.max(0, Math.floor(rect.y)), h0 - 1);
  const w = Math.max(1, Math.min(Math.round(rect.w), w0 - x));
  const h = Math.max(1, Math.min(Math.round(rect.h), h0 - y));
  return { x, y, w, h };
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.decoding = "sync";
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("the page's picture could not be drawn"));
    image.src = url;
  });
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Draws an SVG document on a white canvas of this page and answers its PNG.
export async function rasterize(svg: SVGElement, width: number, height: number): Promise<Picture> {
  const markup = new XMLSerializer().serializeToString(svg);
  const image = await loadImage(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(markup)}`);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no drawing surface");
  const draw = () => {
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, width, height);
    context.drawImage(image, 0, 0, width, height);
  };
  draw();
  // Pictures inside the SVG are decoded after its first draw in this engine; a second draw
  // shows them.
  if (/<img\b|<image\b/.test(markup)) {
    await pause(60);
    draw();
  }
  return { base64: pngBase64(canvas), width, height };
}

export function pngBase64(canvas: HTMLCanvasElement): string {
  const url = canvas.toDataURL("image/png");
  if (!url.startsWith(PNG_PREFIX)) throw new Error("the picture could not be encoded");
  return url.slice(PNG_PREFIX.length);
}

// A computed value, or the property's initial value where the engine leaves it empty.
function css(style: CSSStyleDeclaration, name: "overflow" | "float" | "position", initial: string): string {
  return style[name] || initial;
}

// The top margin an element ends up with once the margins of its first children that collapse
// through its top are folded in (positive ones by their largest, negative ones by their
// smallest).
export function collapsedTopMargin(element: Element, win: Window): number {
  let positive = 0;
  let negative = 0;
  let current: Element | null = element;
  while (current) {
    const style = win.getComputedStyle(current);
    const margin = parseFloat(style.marginTop) || 0;
    if (margin > 0) positive = Math.max(positive, margin);
    else negative = Math.min(negative, margin);
    const closed =
      style.display !== "block" ||
      css(style, "overflow", "visible") !== "visible" ||
      (parseFloat(style.paddingTop) || 0) > 0 ||
      (parseFloat(style.borderTopWidth) || 0) > 0;
    if (closed) break;
    current = [...current.children].find((c) => {
      const cs = win.getComputedStyle(c);
      const position = css(cs, "position", "static");
      return cs.display !== "none" && position !== "absolute" && position !== "fixed" && css(cs, "float", "none") === "none";
    }) ?? null;
  }
  return positive + negative;
}

// Which children of a rendered document's body the picture of `region` can leave out: those of
// the normal flow wholly above it (replaced by a spacer of their height) or wholly below it. A
// long document is then copied only around what is drawn.
export function flowPlan(target: PaneTarget, region: Rect): { skip: Set<Element>; spacer?: number } {
  const skip = new Set<Element>();
  const body = target.framed ? target.doc.body : null;
  const win = target.doc.defaultView;
  if (!body || !win || win.getComputedStyle(body).display !== "block") return { skip };
  const top = region.y;
  const bottom = region.y + region.h;
  let prefix = true;
  let spacer: number | undefined;
  for (const child of body.children) {
    const style = win.getComputedStyle(child);
    if (style.display === "none") continue;
    const position = css(style, "position", "static");
    const inFlow = (position === "static" || position === "relative") && css(style, "float", "none") === "none";
    const box = child.getBoundingClientRect();
    const docTop = box.top + target.scroll.y;
    const docBottom = box.bottom + target.scroll.y;
    if (prefix) {
      if (inFlow && docBottom < top) {
        skip.add(child);
        continue;
      }
      if (!inFlow) continue;
      prefix = false;
      if (skip.size > 0) spacer = Math.max(0, docTop - collapsedTopMargin(child, win));
      continue;
    }
    if (inFlow && docTop > bottom) skip.add(child);
  }
  // Everything lies above: nothing left to place, draw it whole.
  if (prefix) return { skip: new Set() };
  return { skip, spacer };
}

// A region of the pane's document, in document coordinates, drawn at its own size.
export async function renderRegion(target: PaneTarget, region: Rect): Promise<Picture> {
  const width = Math.max(1, Math.min(MAX_SIDE, Math.round(region.w)));
  const height = Math.max(1, Math.min(MAX_SIDE, Math.round(region.h)));
  const root = target.root;
  // The copy keeps the original's layout width (so text wraps as shown) and its full height,
  // and is moved so the region's corner lands on the picture's corner.
  const layoutWidth = target.framed ? root.clientWidth || target.viewport.w : root.getBoundingClientRect().width;
  const fullHeight = Math.max(root.scrollHeight, root.getBoundingClientRect().height, region.y + height);
  const plan = flowPlan(target, region);
  const svg = await domToForeignObjectSvg(root, {
    width,
    height,
    scale: 1,
    backgroundColor: "#ffffff",
    timeout: 4000,
    // A rendered document's scroll is the region's offset; the scrolled parts of a view made of
    // the page's elements (an editor, a page list) are drawn as they are shown.
    features: { restoreScrollPosition: !target.framed },
    filter: (node) => !plan.skip.has(node as Element),
    onCloneNode: (clone) => {
      // The copy belongs to the shown document's realm: test its kind, not its class.
      if (clone.nodeType !== Node.ELEMENT_NODE) return;
      if (plan.spacer !== undefined) placeAfterSpacer(clone as Element, plan.spacer);
      const style = (clone as HTMLElement).style;
      style.setProperty("width", `${layoutWidth}px`, "important");
      style.setProperty("height", `${fullHeight}px`, "important");
      style.setProperty("transform-origin", "0 0");
      style.setProperty("transform", `translate(${-Math.round(region.x)}px, ${-Math.round(region.y)}px)`);
      // The copied root is an element like any other inside the picture: without its own block
      // context its first child's top margin would leave it, and the picture would start too high.
      if (target.framed) style.setProperty("display", "flow-root", "important");
    },
  });
  return rasterize(svg, width, height);
}

// The copied body starts at the document's top, and a block of `height` stands for what was
// left out above, so the first child kept lands where it is shown.
function placeAfterSpacer(root: Element, height: number): void {
  const body = [...root.children].find((c) => c.tagName.toLowerCase() === "body") as HTMLElement | undefined;
  if (!body) return;
  for (const name of ["margin-top", "padding-top", "border-top-width"]) body.style.setProperty(name, "0px", "important");
  const spacer = body.ownerDocument.createElement("div");
  spacer.style.setProperty("height", `${height}px`);
  spacer.style.setProperty("margin", "0");
  body.prepend(spacer);
}
