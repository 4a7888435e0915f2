// Finding a quoted passage in a rendered document and drawing marks over it. The document is
// the preview frame's (same-origin, scripts off); marks are inline wrappers around the marked
// characters, so the text itself never changes and a re-rendered document is simply marked
// again.

import { collapseSpace, type Mark } from "./model";

// The blocks a passage is looked for in, in document order.
const BLOCKS = "p, li, h1, h2, h3, h4, h5, h6, blockquote, pre, td, th, dt, dd, figcaption, caption";
const SKIPPED = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE"]);
export const MARK_ATTRIBUTE = "data-cv-mark";

export interface Located {
  block: Element;
  index: number;
  // The text of the nearest heading at or before the block ("" before the first heading).
  section: string;
}

function textNodes(root: Node): Text[] {
  const doc = root.ownerDocument ?? (root as Document);
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  const nodes: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    let skipped = false;
    for (let parent = node.parentElement; parent && parent !== root; parent = parent.parentElement)
      if (SKIPPED.has(parent.tagName)) {
        skipped = true;
        break;
      }
    if (!skipped) nodes.push(node as Text);
  }
  return nodes;
}

// The block's visible text with white space collapsed, and where each of its characters came
// from.
function collapsedText(block: Element): { text: string; from: { node: Text; offset: number }[] } {
  let text = "";
  const from: { node: Text; offset: number }[] = [];
  let lastSpace = false;
  for (const node of textNodes(block)) {
    const data = node.data;
    for (let i = 0; i < data.length; i++) {
      const space = /\s/.test(data[i]);
      if (space && lastSpace) continue;
      text += space ? " " : data[i];
      from.push({ node, offset: i });
      lastSpace = space;
    }
  }
  return { text, from };
}

export function locatePassage(doc: Document, passage: string): Located | undefined {
  if (!doc.body || passage === "") return undefined;
  let section = "";
  const blocks = doc.body.querySelectorAll(BLOCKS);
  for (let index = 0; index < blocks.length; index++) {
    const block = blocks[index];
    const text = collapsedText(block).text;
    if (/^H[1-6]$/.test(block.tagName)) section = text.trim();
    if (text.includes(passage)) return { block, index, section };
  }
  return undefined;
}

// Wraps the first occurrence of the (collapsed) passage in the block with elements from `make`,
// one per text node it touches. False when the block does not hold it.
export function wrapPassage(block: Element, passage: string, make: () => HTMLElement): boolean {
  const { text, from } = collapsedText(block);
  const start = passage === "" ? -1 : text.indexOf(passage);
  if (start < 0) return false;
  const first = from[start];
  const last = from[start + passage.length - 1];
  const nodes = textNodes(block);
  const segments: { node: Text; from: number; to: number }[] = [];
  let inside = false;
  for (const node of nodes) {
    if (node === first.node) inside = true;
    if (!inside) continue;
    const begin = node === first.node ? first.offset : 0;
    const end = node === last.node ? last.offset + 1 : node.data.length;
    segments.push({ node, from: begin, to: end });
    if (node === last.node) break;
  }
  for (const segment of segments) {
    if (segment.to <= segment.from || segment.node.data.slice(segment.from, segment.to).trim() === "") continue;
    let target = segment.node;
    if (segment.from > 0) target = target.splitText(segment.from);
    if (segment.to - segment.from < target.data.length) target.splitText(segment.to - segment.from);
    const wrapper = make();
    target.parentNode?.insertBefore(wrapper, target);
    wrapper.append(target);
  }
  return true;
}

// Takes every mark wrapper out again, leaving the document's own text as it was.
export function unwrapMarks(doc: Document): void {
  const parents = new Set<Node>();
  for (const wrapper of doc.querySelectorAll(`[${MARK_ATTRIBUTE}]`)) {
    const parent = wrapper.parentNode;
    if (!parent) continue;
    while (wrapper.firstChild) parent.insertBefore(wrapper.firstChild, wrapper);
    wrapper.remove();
    parents.add(parent);
  }
  for (const parent of parents) parent.normalize();
}

// Draws the marks; answers the ids of those whose passage was found.
export function applyMarks(doc: Document, marks: readonly Mark[]): string[] {
  unwrapMarks(doc);
  const shown: string[] = [];
  for (const mark of marks) {
    const passage = collapseSpace(mark.text).trim();
    const located = locatePassage(doc, passage);
    if (!located) continue;
    if (wrapPassage(located.block, passage, () => markElement(doc, mark))) shown.push(mark.id);
  }
  return shown;
}

function markElement(doc: Document, mark: Mark): HTMLElement {
  const node = doc.createElement("mark");
  node.setAttribute(MARK_ATTRIBUTE, mark.id);
  node.className = `cv-mark cv-mark-${mark.kind === "underline" || mark.kind === "note" ? mark.kind : "highlight"}`;
  // Note texts come from agents and people: an attribute's text, never markup.
  if (mark.note !== "") node.title = mark.note;
  const color = mark.color || "#f2c744";
  node.style.setProperty("color", "inherit");
  node.style.setProperty("border-radius", "2px");
  if (mark.kind === "underline") {
    node.style.setProperty("background-color", "transparent");
    node.style.setProperty("text-decoration", "underline");
    node.style.setProperty("text-decoration-color", color);
    node.style.setProperty("text-decoration-thickness", "2px");
    node.style.setProperty("text-underline-offset", "2px");
  } else {
    node.style.setProperty("background-color", color);
    if (mark.kind === "note") node.style.setProperty("border-bottom", "2px dotted currentColor");
  }
  return node;
}
