// The inspection calls: what a pane's document holds and where (layout map, rendering issues,
// computed style), and choosing an element or a passage in it for the calls that follow.

import { argInt, argPane, argText, argTrimmed, type PaneName } from "./args";
import { bboxIn, layoutPaneError, lookupPane, selectPaneError, targetForDocument, type PaneTarget } from "./capturePane";
import { clampIndex, collapse, findTextMatches, matchModeOf, selectAll } from "./inspectMatch";
import { registerCall, type LinkArgs } from "./registry";
import { computedStyleOf, getSelectedElement, setSelectedElement } from "./selection";
import { statePush } from "./statePush";

const LAYOUT_GROUPS: { kind: string; selector: string }[] = [
  { kind: "landmark", selector: "header, nav, main, aside, footer, section, article" },
  { kind: "heading", selector: "h1, h2, h3, h4, h5, h6" },
  { kind: "button", selector: "button, [role='button']" },
  { kind: "link", selector: "a[href]" },
  { kind: "image", selector: "img" },
  { kind: "table", selector: "table" },
  { kind: "form", selector: "form" },
];

const OVERLAP_SELECTOR = "h1,h2,h3,h4,h5,h6,p,button,a,li,td,th,label,span";

// At most `max` characters (whole code points); a longer text is cut and ends in "…".
export function cutText(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length > max ? `${chars.slice(0, max).join("")}…` : text;
}

// "#id", else "tag.firstclass", else the tag.
export function shortSelector(element: Element): string {
  const id = element.getAttribute("id");
  if (id) return `#${id}`;
  const tag = element.tagName.toLowerCase();
  const first = (element.getAttribute("class") ?? "").trim().split(/\s+/)[0];
  return first ? `${tag}.${first}` : tag;
}

function styleOf(element: Element): CSSStyleDeclaration | undefined {
  return element.ownerDocument.defaultView?.getComputedStyle(element);
}

function isHidden(element: Element): boolean {
  const style = styleOf(element);
  return style?.display === "none" || style?.visibility === "hidden";
}

function isShown(element: Element): boolean {
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && !isHidden(element);
}

// A link's address as the document wrote it (the shown copy keeps it aside while its own
// points into the frame's link trap).
function hrefOf(element: Element): string {
  return (element as HTMLElement).dataset?.href ?? element.getAttribute("href") ?? "";
}

export function layoutMap(args: LinkArgs): unknown {
  const name = argPane(args);
  const limit = argInt(args, "limit", 200, 1, 1000);
  const found = lookupPane(name, { framedOnly: true });
  if (!("target" in found)) return layoutPaneError(found, name);
  const target = found.target;
  const entries: Record<string, unknown>[] = [];
  let truncated = false;
  scan: for (const group of LAYOUT_GROUPS) {
    for (const element of target.doc.querySelectorAll(group.selector)) {
      if (!isShown(element)) continue;
      if (entries.length === limit) {
        truncated = true;
        break scan;
      }
      const tag = element.tagName.toLowerCase();
      const text = tag === "img" ? (element.getAttribute("alt") ?? "") : (element.textContent ?? "").trim();
      const entry: Record<string, unknown> = { kind: group.kind, tag, bbox: bboxIn(target, element), text: cutText(text, 80) };
      if (group.kind === "image") entry.src = element.getAttribute("src") ?? "";
      if (group.kind === "link") entry.href = hrefOf(element);
      entry.selector = shortSelector(element);
      entries.push(entry);
    }
  }
  return { pane: name, viewport: { ...target.viewport }, entries, total: entries.length, truncated };
}

// The element a selector names in a pane, or the answer that says why there is none.
function chooseElement(
  args: LinkArgs,
  selector: string,
): { target: PaneTarget; element: Element; index: number; count: number } | { error: string } {
  const name: PaneName = argPane(args);
  const found = lookupPane(name, { framedOnly: true });
  const paneError = selectPaneError(found, name);
  if (paneError || !("target" in found)) return paneError ?? { error: `no ${name} pane available or cross-origin` };
  const matched = selectAll(found.target.doc, selector);
  if ("invalid" in matched) return { error: `selector "${selector}" is not valid: ${matched.invalid}` };
  if (matched.elements.length === 0) return { error: `selector "${selector}" matched no elements` };
  const index = clampIndex(argInt(args, "nth", 0), matched.elements.length);
  return { target: found.target, element: matched.elements[index], index, count: matched.elements.length };
}

function attrOrNull(element: Element, name: string): string | null {
  const value = element.getAttribute(name);
  return value ? value : null;
}

export function selectElement(args: LinkArgs): unknown {
  const selector = argTrimmed(args, "selector");
  if (selector === "") return { error: "selector is required" };
  const chosen = chooseElement(args, selector);
  if ("error" in chosen) return chosen;
  setSelectedElement(chosen.element);
  return {
    selector,
    matched_index: chosen.index,
    match_count: chosen.count,
    tag: chosen.element.tagName.toLowerCase(),
    id: attrOrNull(chosen.element, "id"),
    class: attrOrNull(chosen.element, "class"),
    bbox: bboxIn(chosen.target, chosen.element),
  };
}

export function selectTextRange(args: LinkArgs): unknown {
  const text = argTrimmed(args, "text");
  if (text === "") return { error: "text is required" };
  const modeWord = argText(args, "match_mode", "contains");
  const name = argPane(args);
  const found = lookupPane(name, { framedOnly: true });
  if (!("target" in found)) return selectPaneError(found, name);
  const target = found.target;
  const matches = findTextMatches(target.doc.body ?? target.root, text, matchModeOf(modeWord));
  if (matches.length === 0) return { error: `text "${text}" not found (mode=${modeWord})` };
  const index = clampIndex(argInt(args, "nth", 0), matches.length);
  const match = matches[index];
  let range: Range;
  try {
    range = target.doc.createRange();
    range.setStart(match.node, match.start);
    range.setEnd(match.node, match.end);
    const selection = target.doc.getSelection();
    if (!selection) throw new Error("the document has no selection");
    selection.removeAllRanges();
    selection.addRange(range);
  } catch (error) {
    return { error: `range setup failed: ${error instanceof Error ? error.message : String(error)}` };
  }
  // The bridge learns of it now: the calls that read the selection may follow at once.
  statePush()?.selection.pushContents(target.doc);
  return { text, match_mode: modeWord, matched_index: index, match_count: matches.length, bbox: bboxIn(target, range) };
}

export function computedStyleGet(args: LinkArgs): unknown {
  const selector = argTrimmed(args, "selector");
  let target: PaneTarget | undefined;
  let element: Element | null;
  if (selector !== "") {
    const chosen = chooseElement(args, selector);
    if ("error" in chosen) return chosen;
    target = chosen.target;
    element = chosen.element;
  } else {
    element = getSelectedElement();
    target = element ? targetForDocument(element.ownerDocument) : undefined;
    if (!element || !target) return { error: "no active element — pass a selector or click an element in the viewer" };
  }
  return {
    tag: element.tagName.toLowerCase(),
    id: attrOrNull(element, "id"),
    class: attrOrNull(element, "class"),
    bbox: bboxIn(target, element),
    computed_style: computedStyleOf(element),
  };
}

export function visualOverlapCheck(args: LinkArgs): unknown {
  const name = argPane(args);
  const selector = argTrimmed(args, "selector") || OVERLAP_SELECTOR;
  const limit = argInt(args, "limit", 100, 1, 500);
  const found = lookupPane(name, { framedOnly: true });
  if (!("target" in found)) return layoutPaneError(found, name);
  const target = found.target;
  const matched = selectAll(target.doc, selector);
  if ("invalid" in matched) return { error: `selector "${selector}" is not valid: ${matched.invalid}` };
  const issues: Record<string, unknown>[] = [];
  let scanned = 0;
  for (const element of matched.elements) {
    if (scanned === limit) break;
    if (isHidden(element)) continue;
    scanned += 1;
    const html = element as HTMLElement;
    const style = styleOf(element);
    const text = collapse(element.textContent ?? "");
    const box = element.getBoundingClientRect();
    const issue = (kind: string, detail: string) =>
      issues.push({ kind, tag: element.tagName.toLowerCase(), text: Array.from(text).slice(0, 60).join(""), bbox: bboxIn(target, element), detail });
    const w = Math.round(box.width);
    const h = Math.round(box.height);
    if (text !== "" && (w === 0 || h === 0)) issue("zero-size", `rendered as ${w}×${h}`);
    const clipsX = style?.overflowX === "hidden" || style?.textOverflow === "ellipsis";
    if (html.scrollWidth > html.clientWidth + 1 && clipsX)
      issue("text-truncation", `scrollWidth ${html.scrollWidth} > clientWidth ${html.clientWidth}`);
    if (html.scrollHeight > html.clientHeight + 1 && style?.overflowY === "hidden")
      issue("vertical-overflow", `scrollHeight ${html.scrollHeight} > clientHeight ${html.clientHeight}`);
  }
  return { pane: name, viewport: { ...target.viewport }, issues, scanned };
}

registerCall("layout_map", layoutMap);
registerCall("select_element", selectElement);
registerCall("select_text_range", selectTextRange);
registerCall("computed_style_get", computedStyleGet);
registerCall("visual_overlap_check", visualOverlapCheck);
