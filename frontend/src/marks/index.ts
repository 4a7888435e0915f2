// The window's marks surface: the marks layer over its Markdown and HTML documents, with the
// person's controls in the status line (mark the selected passage, list the document's marks,
// remove one).

import { invoke } from "../ipc";
import { errorText } from "../base/native";
import type { Tab } from "../base/tabs";
import { page, type Page } from "../base/page";
import { button, el } from "../ui/dom";
import { openPdfDocument } from "../views/pdf/api";
import { addedAnnotations, parseStrokes, removedIds, withAnnotationChanges, withPageInk } from "./ink";
import { MarkSurface, type MarkAnswer, type OpenDocument } from "./surface";
import "./style.css";

// How often the shown documents are checked for a fresh render that lost its marks.
const WATCH_MS = 400;

let surface: MarkSurface | undefined;
let installed = false;

function isMarkable(tab: Tab | undefined): tab is Tab {
  return tab !== undefined && (tab.kind === "markdown" || tab.kind === "html") && tab.path !== "";
}

function activeDocument(wb: Page): OpenDocument | undefined {
  const tab = wb.tabs.active;
  if (!isMarkable(tab)) return undefined;
  return { path: tab.path, doc: wb.activeView()?.renderedDocument() ?? null };
}

function isPdf(tab: Tab | undefined): tab is Tab {
  return tab !== undefined && tab.kind === "pdf" && tab.path !== "";
}

// Reads a PDF's sidecar (again with `force`) and draws its handwriting on the pages shown.
function showPdfInk(marks: MarkSurface, path: string, force = false): Promise<void> {
  return marks.refresh({ path, doc: null }, force).then(() => {
    const handle = openPdfDocument(path);
    if (handle) marks.showInk(path, handle.pageCount, (page) => handle.pageElement(page));
  });
}

// A paired device's handwriting for one page of a document: the page's strokes in the sidecar
// become `strokesJson` (a JSON list of strokes); a text that is no such list changes nothing.
export async function replacePageInk(path: string, page: number, strokesJson: string): Promise<MarkAnswer> {
  const strokes = parseStrokes(strokesJson);
  if (!strokes) return { ok: false, detail: "the strokes are not a list of strokes" };
  const marks = markSurface();
  const answer = await marks.change(path, (sidecar) => withPageInk(sidecar, page, strokes));
  if (answer.ok) await showPdfInk(marks, path);
  return answer;
}

// A paired device's removal and addition of annotations: `removed` the ids, `addedJson` a JSON
// text of one annotation or a list of them. A malformed addition changes nothing.
export async function changeAnnotations(path: string, removed: unknown, addedJson: string): Promise<MarkAnswer> {
  const added = addedAnnotations(addedJson);
  if (!added) return { ok: false, detail: "the added annotations are not JSON objects" };
  const marks = markSurface();
  const answer = await marks.change(path, (sidecar) => withAnnotationChanges(sidecar, removedIds(removed), added));
  if (answer.ok && /\.pdf$/i.test(path)) await showPdfInk(marks, path);
  return answer;
}

export function markSurface(): MarkSurface {
  surface ??= new MarkSurface({
    openDocument: () => {
      const wb = page();
      return wb ? activeDocument(wb) : undefined;
    },
    readSidecar: (path) => invoke<string>("read_pdf_annotations", { pdfPath: path }),
    writeSidecar: (path, json) => invoke("write_pdf_annotations", { pdfPath: path, json }),
    touch: () => invoke("active_doc_annot_touch"),
    now: () => Date.now(),
  });
  return surface;
}

// Puts the controls into the page once it has its workbench (the page makes it right after its
// modules are loaded; a page without one, such as a test's, stops asking after a while).
export function installMarkSurface(tries = 50): void {
  if (installed || typeof window === "undefined") return;
  const wb = page();
  if (!wb) {
    if (tries > 0) globalThis.setTimeout(() => installMarkSurface(tries - 1), 100);
    return;
  }
  installed = true;
  mountControls(wb, markSurface());
}

function mountControls(wb: Page, marks: MarkSurface): void {
  const list = el("div", { class: "marks-list", hidden: true, role: "dialog", attrs: { "aria-label": "Marks" } });
  const countButton = button("", () => {
    list.hidden = !list.hidden;
    renderList();
  }, { class: "marks-count", title: "The marks of this document" });
  // The selection is read before the button takes the focus away from the document.
  let selected = "";
  const markButton = button("Mark", () => void markSelection(), { class: "marks-add", title: "Mark the selected passage" });
  markButton.addEventListener("pointerdown", () => (selected = selectionText(wb)));
  const control = el("div", { class: "marks-control", hidden: true }, markButton, countButton, list);
  wb.statusExtras.push(control);

  async function markSelection(): Promise<void> {
    const text = selected || selectionText(wb);
    selected = "";
    if (text.trim() === "") {
      wb.notices.show("Select a passage in the document first");
      return;
    }
    const answer = await marks.add({ kind: "highlight", text, note: "", color: "", by: "human" });
    if (!answer.ok) wb.notices.show(answer.detail);
  }

  function renderList(): void {
    const open = activeDocument(wb);
    const shown = open ? marks.marks(open.path) : [];
    countButton.textContent = `Marks: ${shown.length}`;
    if (list.hidden) return;
    list.replaceChildren(
      shown.length === 0
        ? el("div", { class: "marks-empty" }, "No marks yet — select a passage and choose Mark")
        : el(
            "ul",
            { class: "marks-items" },
            ...shown.map((mark) =>
              el(
                "li",
                { class: "marks-item", dataset: { markId: mark.id } },
                el("span", { class: "marks-swatch", style: { background: mark.color || marks.color } }),
                el(
                  "span",
                  { class: "marks-text", title: mark.note || mark.text },
                  el("span", { class: "marks-quote" }, mark.text.length > 60 ? `${mark.text.slice(0, 60)}…` : mark.text),
                  el("span", { class: "marks-by" }, mark.by === "ai" ? "AI" : "you"),
                  mark.note ? el("span", { class: "marks-note" }, mark.note) : null,
                ),
                button("Show", () => reveal(mark.id), { class: "marks-show", title: "Scroll to this mark" }),
                button("Remove", () => void remove(mark.id), { class: "marks-remove", title: "Remove this mark" }),
              ),
            ),
          ),
    );
  }

  function reveal(id: string): void {
    const doc = activeDocument(wb)?.doc;
    doc?.querySelector(`[data-cv-mark="${CSS.escape(id)}"]`)?.scrollIntoView({ block: "center", behavior: "smooth" });
  }

  async function remove(id: string): Promise<void> {
    const answer = await marks.remove(id);
    if (!answer.ok) wb.notices.show(answer.detail);
  }

  function update(force: boolean): void {
    const open = activeDocument(wb);
    control.hidden = open === undefined;
    if (!open) list.hidden = true;
    renderList();
    if (open) marks.refresh(open, force).catch((error) => wb.notices.error(errorText(error)));
  }

  let lastActive: string | undefined;
  wb.tabs.subscribe(() => {
    const path = wb.tabs.active?.path;
    const changed = path !== lastActive;
    lastActive = path;
    // A document coming to the front reads its marks again: another window or device may have
    // changed them.
    update(changed);
    const tab = wb.tabs.active;
    if (changed && isPdf(tab)) void showPdfInk(marks, tab.path, true);
  });
  marks.subscribe(() => renderList());
  window.setInterval(() => {
    for (const pane of wb.panes) {
      const tab = wb.tabs.paneTab(pane.index);
      // A PDF view paints its pages anew as they scroll into sight: the handwriting follows.
      if (isPdf(tab)) void showPdfInk(marks, tab.path);
      if (!isMarkable(tab)) continue;
      const doc = pane.currentView()?.renderedDocument() ?? null;
      if (doc) void marks.refresh({ path: tab.path, doc });
    }
  }, WATCH_MS);
  update(true);
}

function selectionText(wb: Page): string {
  const doc = activeDocument(wb)?.doc;
  return doc?.getSelection()?.toString() ?? "";
}
