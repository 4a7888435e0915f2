// The viewer's selected element: the one the person clicked last in a rendered document, or
// the one an agent chose with `select_element`. Capturing it and reading its style use it; the
// bridge keeps a description of it for the agent's `selected_element`.

import { invoke } from "../ipc";

// The computed properties an agent reads of an element, in this order.
export const STYLE_PROPERTIES = [
  "display", "position", "visibility", "opacity", "z-index", "color", "background-color", "background-image",
  "font-family", "font-size", "font-weight", "font-style", "line-height", "letter-spacing", "text-align",
  "text-decoration", "text-transform", "margin-top", "margin-right", "margin-bottom", "margin-left",
  "padding-top", "padding-right", "padding-bottom", "padding-left", "border-top-width", "border-right-width",
  "border-bottom-width", "border-left-width", "border-radius", "box-shadow", "width", "height", "min-width",
  "min-height", "max-width", "max-height", "overflow", "overflow-x", "overflow-y", "flex-direction",
  "justify-content", "align-items", "gap", "transform", "transition",
] as const;

export interface ElementSnapshot {
  tag: string;
  id: string | null;
  class: string | null;
  outer_html: string | null;
  inner_text: string | null;
  computed_style: Record<string, string> | null;
}

let selected: Element | null = null;

// The element, while it is still part of its document (a document shown again after an edit
// holds new elements).
export function getSelectedElement(): Element | null {
  if (selected && !selected.isConnected) selected = null;
  return selected;
}

export function computedStyleOf(element: Element): Record<string, string> {
  const view = element.ownerDocument.defaultView;
  const style = view?.getComputedStyle(element);
  const out: Record<string, string> = {};
  for (const name of STYLE_PROPERTIES) out[name] = style?.getPropertyValue(name) ?? "";
  return out;
}

function nonEmpty(text: string | null | undefined): string | null {
  return text === null || text === undefined || text === "" ? null : text;
}

export function snapshotOf(element: Element): ElementSnapshot {
  const html = element as HTMLElement;
  return {
    tag: element.tagName.toLowerCase(),
    id: nonEmpty(element.getAttribute("id")),
    class: nonEmpty(element.getAttribute("class")),
    outer_html: element.outerHTML,
    // innerText needs layout; an element of a document that is not shown has only its text.
    inner_text: typeof html.innerText === "string" ? html.innerText : element.textContent,
    computed_style: computedStyleOf(element),
  };
}

export type Push = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

let push: Push = (cmd, args) => invoke(cmd, args);

export function setPushForTests(next: Push | undefined): void {
  push = next ?? ((cmd, args) => invoke(cmd, args));
}

// Makes `element` the selected element and tells the bridge (a failed push is ignored: the
// agent then sees the previous element, and the next selection tries again).
export function setSelectedElement(element: Element | null): void {
  selected = element;
  const snapshot = element ? snapshotOf(element) : null;
  push("mcp_bridge_set_selected_element", { element: snapshot }).catch(() => undefined);
}
