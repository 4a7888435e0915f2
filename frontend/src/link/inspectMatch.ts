// Finding what a forwarded call names in a pane's document: the elements a selector matches,
// and the text nodes whose text matches a passage.

export type MatchMode = "contains" | "exact" | "fuzzy";

// "exact" and "fuzzy" by name; every other word compares by containment.
export function matchModeOf(word: string): MatchMode {
  return word === "exact" || word === "fuzzy" ? word : "contains";
}

// The node's text with runs of white space collapsed to one space and the ends trimmed, and
// for every character of it the offset of the character it came from.
export function collapseWhiteSpace(text: string): { text: string; offsets: number[] } {
  let out = "";
  const offsets: number[] = [];
  let pendingSpace = -1;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (/\s/.test(c)) {
      if (out !== "" && pendingSpace < 0) pendingSpace = i;
      continue;
    }
    if (pendingSpace >= 0) {
      out += " ";
      offsets.push(pendingSpace);
      pendingSpace = -1;
    }
    out += c;
    offsets.push(i);
  }
  return { text: out, offsets };
}

export function collapse(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

// Where the (collapsed) query lies in the collapsed node text, as [start, end) in the collapsed
// text; undefined when it does not match under the mode.
export function matchIn(collapsed: string, query: string, mode: MatchMode): [number, number] | undefined {
  if (query === "") return undefined;
  if (mode === "exact") return collapsed === query ? [0, collapsed.length] : undefined;
  if (mode === "fuzzy") {
    const haystack = collapsed.toLowerCase();
    const needle = query.toLowerCase();
    const at = haystack.indexOf(needle);
    if (at < 0) return undefined;
    // Lower-casing kept the lengths: the place is the same in the original.
    if (haystack.length === collapsed.length && needle.length === query.length) return [at, at + query.length];
    return [0, collapsed.length];
  }
  const at = collapsed.indexOf(query);
  return at < 0 ? undefined : [at, at + query.length];
}

const SKIPPED = new Set(["SCRIPT", "STYLE", "NOSCRIPT"]);

export interface TextMatch {
  node: Text;
  // Offsets in the node's own text.
  start: number;
  end: number;
}

// Text nodes outside script, style and noscript elements whose collapsed text matches, in
// document order.
export function findTextMatches(root: Node, rawQuery: string, mode: MatchMode): TextMatch[] {
  const query = collapse(rawQuery);
  const doc = root.ownerDocument ?? (root as Document);
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  const found: TextMatch[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    let skipped = false;
    for (let parent = node.parentElement; parent; parent = parent.parentElement) {
      if (SKIPPED.has(parent.tagName.toUpperCase())) {
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    const text = node as Text;
    const { text: collapsed, offsets } = collapseWhiteSpace(text.data);
    const at = matchIn(collapsed, query, mode);
    if (!at) continue;
    const start = offsets[at[0]] ?? 0;
    const end = (offsets[at[1] - 1] ?? text.data.length - 1) + 1;
    found.push({ node: text, start, end });
  }
  return found;
}

// The elements a selector matches; an invalid selector is reported as such.
export function selectAll(doc: Document | Element, selector: string): { elements: Element[] } | { invalid: string } {
  try {
    return { elements: [...doc.querySelectorAll(selector)] };
  } catch (error) {
    return { invalid: error instanceof Error ? error.message : String(error) };
  }
}

// `nth` kept within the matches: past the end is the last one, below zero the first.
export function clampIndex(nth: number, count: number): number {
  return Math.max(0, Math.min(count - 1, Math.floor(nth)));
}
