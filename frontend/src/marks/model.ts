// Marks on Markdown and HTML documents as their annotations sidecar keeps them: the file's
// object {"version": 1, "highlights": [...], "shapes": [...]}, each mark a highlight entry with
// its id, kind, the marked passage, a note, where it was found, who made it, its colour and
// when. Members this page does not know are kept as they were, so another writer's data
// survives our writes.

export type MarkKind = "highlight" | "underline" | "note";
export const MARK_KINDS: readonly MarkKind[] = ["highlight", "underline", "note"];
export const DEFAULT_MARK_COLOR = "#f2c744";

export interface Mark {
  id: string;
  kind: string;
  text: string;
  note: string;
  section: string;
  block: number;
  by: string;
  color: string;
  createdAt: string;
}

export interface Sidecar {
  version: number;
  highlights: Record<string, unknown>[];
  shapes: Record<string, unknown>[];
  [other: string]: unknown;
}

export function emptySidecar(): Sidecar {
  return { version: 1, highlights: [], shapes: [] };
}

// The sidecar's text as the native side answered it: "" when there is none. A text that is not
// such an object is refused, so a write never replaces what could not be read.
export function parseSidecar(text: string): { sidecar: Sidecar } | { error: string } {
  if (text.trim() === "") return { sidecar: emptySidecar() };
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (error) {
    return { error: `the marks file is not JSON (${error instanceof Error ? error.message : String(error)})` };
  }
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) return { error: "the marks file does not hold an object" };
  const object = raw as Record<string, unknown>;
  const entries = (value: unknown) =>
    Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v)) : [];
  return { sidecar: { ...object, version: 1, highlights: entries(object.highlights), shapes: entries(object.shapes) } };
}

// The marks of a sidecar: its highlight entries that carry an id, with defaults for the rest.
export function marksOf(sidecar: Sidecar): Mark[] {
  const marks: Mark[] = [];
  for (const entry of sidecar.highlights) {
    if (typeof entry.id !== "string" || entry.id === "") continue;
    const text = (key: string, fallback = "") => (typeof entry[key] === "string" ? (entry[key] as string) : fallback);
    marks.push({
      id: entry.id,
      kind: text("kind", "highlight") || "highlight",
      text: text("text"),
      note: text("note"),
      section: text("section"),
      block: typeof entry.block === "number" ? entry.block : -1,
      by: text("by", "human") || "human",
      color: text("color"),
      createdAt: text("createdAt"),
    });
  }
  return marks;
}

export function withMark(sidecar: Sidecar, mark: Mark): Sidecar {
  return { ...sidecar, highlights: [...sidecar.highlights, { ...mark }] };
}

// The sidecar without the mark of that id; undefined when it has none.
export function withoutMark(sidecar: Sidecar, id: string): Sidecar | undefined {
  const highlights = sidecar.highlights.filter((entry) => entry.id !== id);
  if (highlights.length === sidecar.highlights.length) return undefined;
  return { ...sidecar, highlights };
}

// "mk-", the Unix milliseconds, "-" and five base-36 characters.
export function newMarkId(now: number, random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 5; i++) tail += Math.floor(random() * 36).toString(36);
  return `mk-${now}-${tail}`;
}

// Runs of white space become one space; the passage an agent quotes and the document's text
// are compared in this form, so line breaks and indentation never get in the way.
export function collapseSpace(text: string): string {
  return text.replace(/\s+/g, " ");
}

export function markedDetail(collapsedPassage: string): string {
  return `marked "${[...collapsedPassage].slice(0, 40).join("")}"`;
}

export interface ListedAnnotation {
  kind: string;
  target: string;
  data: unknown;
}

// What `annotation_list` shows of one file's sidecar: a PDF's stored highlights and shapes, or
// a document's marks.
export function annotationsOf(file: string, sidecar: Sidecar): ListedAnnotation[] {
  if (/\.pdf$/i.test(file)) {
    return [
      ...sidecar.highlights.map((h) => ({ kind: "pdf-highlight", target: file, data: h })),
      ...sidecar.shapes.map((s) => ({
        kind: `pdf-${typeof s.kind === "string" && s.kind !== "" ? s.kind : "shape"}`,
        target: file,
        data: s,
      })),
    ];
  }
  return marksOf(sidecar).map((m) => ({
    kind: m.kind,
    target: file,
    data: { id: m.id, text: m.text, note: m.note, section: m.section, block: m.block, by: m.by, color: m.color },
  }));
}
