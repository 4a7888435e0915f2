// The marks layer of the open Markdown or HTML document: adding a mark where a quoted passage
// is, removing one, listing a file's marks, and keeping the shown document marked. Each change
// reads the sidecar afresh, changes it and writes it back, one change at a time, so marks made
// elsewhere in the meantime are not lost.

import { applyMarks, locatePassage } from "./dom";
import { drawInk, inkOf, type Stroke } from "./ink";
import {
  annotationsOf,
  collapseSpace,
  DEFAULT_MARK_COLOR,
  emptySidecar,
  markedDetail,
  marksOf,
  newMarkId,
  parseSidecar,
  withMark,
  withoutMark,
  type ListedAnnotation,
  type Mark,
  type Sidecar,
} from "./model";

export interface OpenDocument {
  path: string;
  // The rendered document, null when the view shows none that the page may read.
  doc: Document | null;
}

export interface MarkSurfaceDeps {
  // The active tab when it is a Markdown or HTML document with a file.
  openDocument(): OpenDocument | undefined;
  readSidecar(path: string): Promise<string>;
  writeSidecar(path: string, json: string): Promise<unknown>;
  // Tells devices that follow the active document that its annotations changed.
  touch(): Promise<unknown>;
  now(): number;
  random?: () => number;
}

export interface MarkRequest {
  kind: string;
  text: string;
  note: string;
  color: string;
  by: "ai" | "human";
}

export type MarkAnswer = { ok: boolean; detail: string; kind?: string };

const NO_DOCUMENT = "no markdown or html document is open";
const DOC_ATTRIBUTE = "data-cv-marks";

type Listener = () => void;

export class MarkSurface {
  color = DEFAULT_MARK_COLOR;
  private cache = new Map<string, { marks: Mark[]; ink: Map<number, Stroke[]>; stamp: number }>();
  private loading = new Map<string, Promise<void>>();
  private queue: Promise<unknown> = Promise.resolve();
  private stamp = 0;
  private listeners = new Set<Listener>();

  constructor(private readonly deps: MarkSurfaceDeps) {}

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The marks known for a file (loaded by `refresh`).
  marks(path: string): Mark[] {
    return this.cache.get(path)?.marks ?? [];
  }

  add(request: MarkRequest): Promise<MarkAnswer> {
    return this.serialized(async () => {
      const open = this.deps.openDocument();
      if (!open) return { kind: request.kind, ok: false, detail: NO_DOCUMENT };
      if (!open.doc || !open.doc.body) return { ok: false, detail: "no document" };
      const passage = collapseSpace(request.text).trim();
      const located = locatePassage(open.doc, passage);
      if (!located) return { ok: false, detail: "that passage is not in the open document" };
      const read = await this.read(open.path);
      if ("error" in read) return { ok: false, detail: read.error };
      const now = this.deps.now();
      const mark: Mark = {
        id: newMarkId(now, this.deps.random),
        kind: request.kind,
        text: request.text.trim(),
        note: request.note,
        section: located.section,
        block: located.index,
        by: request.by,
        color: request.color || this.color,
        createdAt: new Date(now).toISOString(),
      };
      const saved = await this.write(open.path, withMark(read.sidecar, mark));
      if (saved) return { ok: false, detail: saved };
      this.show(open);
      return { ok: true, detail: markedDetail(passage) };
    });
  }

  remove(id: string): Promise<MarkAnswer> {
    return this.serialized(async () => {
      const open = this.deps.openDocument();
      if (!open) return { ok: false, detail: NO_DOCUMENT };
      if (id === "") return { ok: false, detail: "id is required" };
      const read = await this.read(open.path);
      if ("error" in read) return { ok: false, detail: read.error };
      const next = withoutMark(read.sidecar, id);
      if (!next) return { ok: false, detail: "no mark with that id on the open document" };
      const saved = await this.write(open.path, next);
      if (saved) return { ok: false, detail: saved };
      this.show(open);
      return { ok: true, detail: `removed ${id}` };
    });
  }

  // The handwriting known for each page of a file (loaded by `refresh`).
  ink(path: string): Map<number, Stroke[]> {
    return this.cache.get(path)?.ink ?? new Map();
  }

  // Changes a file's sidecar however `change` says: read afresh, changed, written back, one
  // change at a time like every other. Nothing is written when the sidecar cannot be read.
  change(path: string, change: (sidecar: Sidecar) => Sidecar): Promise<MarkAnswer> {
    return this.serialized(async () => {
      const read = await this.read(path);
      if ("error" in read) return { ok: false, detail: read.error };
      const saved = await this.write(path, change(read.sidecar));
      if (saved) return { ok: false, detail: saved };
      const open = this.deps.openDocument();
      if (open?.path === path) this.show(open);
      return { ok: true, detail: "" };
    });
  }

  // Draws a PDF's handwriting on the pages its view holds right now.
  showInk(path: string, pageCount: number, pageElement: (page: number) => HTMLElement | undefined): void {
    const entry = this.cache.get(path);
    if (!entry) return;
    for (let page = 1; page <= pageCount; page++) {
      const element = pageElement(page);
      if (element) drawInk(element, entry.ink.get(page) ?? [], `${path}#${entry.stamp}`);
    }
  }

  // A file's marks for a listing; a sidecar that cannot be read adds nothing.
  async list(file: string): Promise<ListedAnnotation[]> {
    const read = await this.read(file).catch(() => undefined);
    if (!read || "error" in read) return [];
    return annotationsOf(file, read.sidecar);
  }

  // Loads a file's marks (once, or again with `force`) and marks the document when it is shown.
  refresh(open: OpenDocument, force = false): Promise<void> {
    if (!force && this.cache.has(open.path)) {
      this.show(open);
      return Promise.resolve();
    }
    let pending = this.loading.get(open.path);
    if (!pending) {
      pending = this.read(open.path)
        .then((read) => {
          this.remember(open.path, "error" in read ? emptySidecar() : read.sidecar);
        })
        .catch(() => this.remember(open.path, emptySidecar()))
        .finally(() => this.loading.delete(open.path));
      this.loading.set(open.path, pending);
    }
    return pending.then(() => this.show(open));
  }

  // Marks the shown document unless it already carries the newest marks of its file (a
  // re-rendered preview is a fresh document without them).
  show(open: OpenDocument): void {
    const doc = open.doc;
    const entry = this.cache.get(open.path);
    if (!doc || !doc.body || !entry) return;
    const stamp = `${open.path}#${entry.stamp}`;
    if (doc.documentElement.getAttribute(DOC_ATTRIBUTE) === stamp) return;
    applyMarks(doc, entry.marks);
    doc.documentElement.setAttribute(DOC_ATTRIBUTE, stamp);
  }

  private async read(path: string): Promise<{ sidecar: Sidecar } | { error: string }> {
    let text: string;
    try {
      text = await this.deps.readSidecar(path);
    } catch (error) {
      return { error: `the marks could not be read: ${error instanceof Error ? error.message : String(error)}` };
    }
    return parseSidecar(text);
  }

  // Writes the sidecar and tells followers; answers the failure's text, or undefined.
  private async write(path: string, sidecar: Sidecar): Promise<string | undefined> {
    try {
      await this.deps.writeSidecar(path, JSON.stringify(sidecar));
    } catch (error) {
      return `the marks could not be saved: ${error instanceof Error ? error.message : String(error)}`;
    }
    await this.deps.touch().catch(() => undefined);
    this.remember(path, sidecar);
    return undefined;
  }

  private remember(path: string, sidecar: Sidecar): void {
    this.cache.set(path, { marks: marksOf(sidecar), ink: inkOf(sidecar), stamp: ++this.stamp });
    for (const listener of [...this.listeners]) listener();
  }

  private serialized<T>(run: () => Promise<T>): Promise<T> {
    const next = this.queue.then(run, run);
    this.queue = next.catch(() => undefined);
    return next;
  }
}
