// The capture calls: pictures of a pane, of an element, of the element holding a passage and
// of a rectangle, each as PNG in Base64 at pixel ratio 1 on white.

import { argBool, argInt, argNumber, argPane, argText, argTrimmed, type PaneName } from "./args";
import { documentRectOf, documentSize, layoutPaneError, lookupPane, targetForDocument, type PaneTarget } from "./capturePane";
import { clampRect, renderRegion, type Picture, type Rect } from "./captureRender";
import { clampIndex, findTextMatches, matchModeOf, selectAll } from "./inspectMatch";
import { registerCall, type LinkArgs } from "./registry";
import { getSelectedElement } from "./selection";

type Renderer = (target: PaneTarget, region: Rect) => Promise<Picture>;

let render: Renderer = renderRegion;

export function setRendererForTests(next: Renderer | undefined): void {
  render = next ?? renderRegion;
}

// The element's box grown by `padding` on every side, kept inside the document.
export function paddedRegion(target: PaneTarget, element: Element | Range, padding: number): Rect {
  const box = documentRectOf(target, element.getBoundingClientRect());
  const size = documentSize(target);
  const grown = { x: box.x - padding, y: box.y - padding, w: box.w + 2 * padding, h: box.h + 2 * padding };
  // Grown past the top or left edge: what is left of the box starts at the edge.
  const x = Math.max(0, grown.x);
  const y = Math.max(0, grown.y);
  return clampRect({ x, y, w: grown.w - (x - grown.x), h: grown.h - (y - grown.y) }, size.w, size.h);
}

function paddingOf(args: LinkArgs): number {
  return Math.max(0, Math.round(argNumber(args, "padding", 0)));
}

function pane(args: LinkArgs): { name: PaneName; target?: PaneTarget; error?: { error: string } } {
  const name = argPane(args);
  const found = lookupPane(name);
  const error = layoutPaneError(found, name);
  return "target" in found ? { name, target: found.target } : { name, error };
}

function framedPane(args: LinkArgs): { name: PaneName; target?: PaneTarget; error?: { error: string } } {
  const name = argPane(args);
  const found = lookupPane(name, { framedOnly: true });
  const error = layoutPaneError(found, name);
  return "target" in found ? { name, target: found.target } : { name, error };
}

export async function captureViewport(args: LinkArgs): Promise<unknown> {
  const fullPage = argBool(args, "full_page", false);
  const { name, target, error } = pane(args);
  if (!target) return error;
  const region = fullPage
    ? { x: 0, y: 0, ...documentSize(target) }
    : { x: target.scroll.x, y: target.scroll.y, w: target.viewport.w, h: target.viewport.h };
  const picture = await render(target, region);
  return { ...picture, pane: name, full_page: fullPage };
}

export async function captureSelector(args: LinkArgs): Promise<unknown> {
  const selector = argTrimmed(args, "selector");
  if (selector === "") return { error: "selector is required" };
  const { name, target, error } = framedPane(args);
  if (!target) return error;
  const matched = selectAll(target.doc, selector);
  if ("invalid" in matched) return { error: `selector "${selector}" is not valid: ${matched.invalid}` };
  if (matched.elements.length === 0) return { error: `selector "${selector}" matched no elements` };
  const index = clampIndex(argInt(args, "nth", 0), matched.elements.length);
  const picture = await render(target, paddedRegion(target, matched.elements[index], paddingOf(args)));
  return {
    ...picture,
    pane: name,
    full_page: false,
    selector,
    match_count: matched.elements.length,
    matched_index: index,
  };
}

export async function captureActiveElement(args: LinkArgs): Promise<unknown> {
  const element = getSelectedElement();
  const target = element ? targetForDocument(element.ownerDocument) : undefined;
  if (!element || !target) return { error: "no active element — click an element in the viewer first" };
  const picture = await render(target, paddedRegion(target, element, paddingOf(args)));
  return { ...picture, tag: element.tagName.toLowerCase() };
}

export async function captureTextMatch(args: LinkArgs): Promise<unknown> {
  const text = argTrimmed(args, "text");
  if (text === "") return { error: "text is required" };
  const modeWord = argText(args, "match_mode", "contains");
  const { name, target, error } = framedPane(args);
  if (!target) return error;
  const matches = findTextMatches(target.doc.body ?? target.root, text, matchModeOf(modeWord));
  if (matches.length === 0) return { error: `text "${text}" not found (mode=${modeWord})` };
  const index = clampIndex(argInt(args, "nth", 0), matches.length);
  const element = matches[index].node.parentElement;
  if (!element) return { error: `text "${text}" not found (mode=${modeWord})` };
  const picture = await render(target, paddedRegion(target, element, paddingOf(args)));
  return { ...picture, pane: name, full_page: false, text, matched_index: index, match_count: matches.length };
}

export async function captureRect(args: LinkArgs): Promise<unknown> {
  const w = argNumber(args, "w", 0);
  const h = argNumber(args, "h", 0);
  // Refused before anything is looked up or drawn.
  if (!(w > 0) || !(h > 0)) return { error: "w and h must be > 0" };
  const { name, target, error } = pane(args);
  if (!target) return error;
  const inViewport = argText(args, "coordinate_space", "viewport") === "viewport";
  const x = argNumber(args, "x", 0) + (inViewport ? target.scroll.x : 0);
  const y = argNumber(args, "y", 0) + (inViewport ? target.scroll.y : 0);
  const size = documentSize(target);
  const kept = clampRect({ x, y, w, h }, size.w, size.h);
  const picture = await render(target, kept);
  return { ...picture, pane: name, full_page: false, rect: kept };
}

registerCall("capture_viewport", captureViewport);
registerCall("capture_selector", captureSelector);
registerCall("capture_active_element", captureActiveElement);
registerCall("capture_text_match", captureTextMatch);
registerCall("capture_rect", captureRect);
