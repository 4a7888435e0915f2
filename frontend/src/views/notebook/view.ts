import type { MountedView, ViewDocument, ViewHost } from "../../base/view";
import { saveTextFile } from "../../base/documents";
import { appendJournal } from "../../base/writeJournal";
import { homeDir } from "../../base/shellPlugins";
import { baseView, button, call, errorText } from "../other/native";
import { applyZoom, createViewRoot } from "../root";
import {
  addPage, addStroke, addTextBox, DEFAULT_INK, DEFAULT_WIDTH, eraseAt, NotebookError, otherItems,
  PAGE_HEIGHT, PAGE_WIDTH, pagesOf, parseNotebook, serializeNotebook, setTextBox, strokesOf, textBoxes,
  type JsonObject, type NotebookPage,
} from "./model";
import { drawPage, drawStroke, handwritingPng, loadPicture } from "./render";
import "./notebook.css";
import { t } from "../../base/i18n";
import { LiveTexts } from "../../base/liveTexts";
import type { TextKey } from "../../base/lang/en";

export interface NotebookIo {
  read(path: string): Promise<string>;
  // Writes after the viewer's save rules (a backup copy of the old file first).
  save(path: string, text: string): Promise<void>;
}

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// The notebook's reads and writes through the given command channel. Every save attempt leaves
// its line in the write journal, as the workbench's saves do; the journal never fails a save.
export function notebookIoWith(invoke: Invoke, home: () => Promise<string | undefined> = homeDir): NotebookIo {
  return {
    read: (path) => invoke("read_file", { path }) as Promise<string>,
    save: async (path, text) => {
      let before: string | null = null;
      try {
        const old = await invoke("read_file", { path });
        before = typeof old === "string" ? old : null;
      } catch {
        before = null;  // a new or unreadable file has no text before
      }
      try {
        await saveTextFile(path, text, {
          home,
          exists: async (p) => {
            try {
              await invoke("read_file_head", { path: p, bytes: 0 });
              return true;
            } catch {
              return false;
            }
          },
          backup: (src, dest) => invoke("backup_file_copy", { src, dest }).then(() => undefined),
          write: (p, data) => invoke("plugin:fs|write_text_file", { path: p, data }).then(() => undefined),
          now: () => new Date(),
        });
      } finally {
        await appendJournal({ invoke, now: () => new Date() }, path, "save", before, text);
      }
    },
  };
}

export const notebookIo: NotebookIo = notebookIoWith((cmd, args) => call(cmd, args));

type Tool = "pen" | "eraser" | "text";

// What a notebook view leaves behind when the page takes it down while it still matters: the
// page shows a file anew whenever it changes on disk (our own save included), so unsaved work
// and the word "saved" are handed to the next view of the same file.
type Stash =
  | { kind: "unsaved"; baseline: string; text: string; inkChanged: number[] }
  | { kind: "saved"; text: string };
const stashes = new Map<string, Stash>();

interface PageView {
  page: NotebookPage;
  wrapper: HTMLDivElement;
  canvas: HTMLCanvasElement;
  overlay: HTMLDivElement;
  // The stored picture of a page that had handwriting only as a picture.
  legacyInk?: HTMLImageElement;
  inkChanged: boolean;
}

// A handwritten notebook: its pages on the 1240 × 1754 surface, and the editor for them (pen,
// eraser, text boxes, new pages). A save refuses to overwrite a file that changed on disk since
// it was read; an agent's edit through the bridge reloads the notebook.
export async function mountNotebook(
  container: HTMLElement,
  doc: ViewDocument,
  host: ViewHost,
  options: { zoom: number; theme: "light" | "dark" },
  io: NotebookIo = notebookIo,
): Promise<MountedView> {
  const root = createViewRoot(container, "none", options.theme, doc.path);
  root.classList.add("cv-notebook");
  root.dataset.document = "notebook";
  applyZoom(root, options.zoom);
  const live = new LiveTexts();

  const bar = document.createElement("div");
  bar.className = "cv-notebook-bar";
  const tools: Record<Tool, HTMLButtonElement> = {
    pen: live.text(button("", () => choose("pen"), "cv-tool-pen"), "view.nb.pen"),
    eraser: live.text(button("", () => choose("eraser"), "cv-tool-eraser"), "view.nb.eraser"),
    text: live.text(button("", () => choose("text"), "cv-tool-text"), "view.nb.text"),
  };
  const colour = document.createElement("input");
  colour.type = "color";
  colour.value = DEFAULT_INK;
  live.title(colour, "view.nb.colour");
  const width = document.createElement("select");
  live.title(width, "view.nb.width");
  const widths: [TextKey, number][] = [["view.nb.fine", 0.002], ["view.nb.medium", DEFAULT_WIDTH], ["view.nb.bold", 0.008]];
  for (const [label, value] of widths) {
    const option = live.text(document.createElement("option"), label);
    option.value = String(value);
    if (value === DEFAULT_WIDTH) option.selected = true;
    width.append(option);
  }
  const newPage = live.text(button("", () => appendPage(), "cv-notebook-newpage"), "view.nb.newPage");
  const saveButton = live.text(button("", () => void save(), "cv-notebook-save"), "common.save");
  const status = document.createElement("span");
  status.className = "cv-notebook-status";
  // The status line's words, apart from the button a conflict adds after them.
  const statusWords = document.createTextNode("");
  const statusText = live.slot((text) => void (statusWords.data = text));
  bar.append(tools.pen, tools.eraser, tools.text, colour, width, newPage, saveButton, status);
  const pagesBox = document.createElement("div");
  pagesBox.className = "cv-notebook-pages";
  pagesBox.tabIndex = 0;
  root.append(bar, pagesBox);

  let tool: Tool = "pen";
  let notebook: JsonObject | undefined;
  // The file's text when it was read (or last written): a save checks the disk against it.
  let baseline = "";
  let dirty = false;
  let views: PageView[] = [];
  let saving = false;

  function choose(next: Tool): void {
    tool = next;
    root.dataset.tool = next;
    for (const [name, b] of Object.entries(tools)) b.setAttribute("aria-pressed", String(name === next));
    for (const box of pagesBox.querySelectorAll<HTMLElement>(".cv-note-text")) {
      box.contentEditable = next === "text" ? "plaintext-only" : "false";
    }
  }

  function setStatus(key: TextKey | undefined, state = "", vars?: Record<string, string>): void {
    if (key) statusText.set(key, vars);
    else statusText.raw("");
    status.replaceChildren(statusWords);
    root.dataset.state = state;
  }

  function markDirty(): void {
    dirty = true;
    root.dataset.dirty = "true";
    setStatus("view.nb.unsaved", "dirty");
  }

  function fractionAt(view: PageView, event: PointerEvent | MouseEvent): [number, number] {
    const rect = view.canvas.getBoundingClientRect();
    return [(event.clientX - rect.left) / (rect.width || 1), (event.clientY - rect.top) / (rect.height || 1)];
  }

  function redraw(view: PageView): void {
    void drawPage(view.canvas, view.page, view.legacyInk);
  }

  function textBoxElement(view: PageView, box: ReturnType<typeof textBoxes>[number]): HTMLDivElement {
    const el = document.createElement("div");
    el.className = "cv-note-text";
    el.dataset.id = box.id;
    el.style.left = `${box.x * 100}%`;
    el.style.top = `${box.y * 100}%`;
    el.style.width = `${box.w * 100}%`;
    el.style.minHeight = `${box.h * 100}%`;
    el.style.fontSize = `${box.fs * 100}cqw`;
    el.textContent = box.text;
    el.contentEditable = tool === "text" ? "plaintext-only" : "false";
    el.addEventListener("input", () => {
      if (setTextBox(view.page, box.id, el.textContent ?? "")) markDirty();
    });
    el.addEventListener("pointerdown", (e) => e.stopPropagation());
    return el;
  }

  function renderOverlay(view: PageView): void {
    const parts: HTMLElement[] = textBoxes(view.page).map((box) => textBoxElement(view, box));
    for (const item of otherItems(view.page)) {
      const frame = document.createElement("div");
      frame.className = "cv-note-item";
      frame.style.left = `${item.x * 100}%`;
      frame.style.top = `${item.y * 100}%`;
      frame.style.width = `${item.w * 100}%`;
      frame.style.height = `${item.h * 100}%`;
      frame.textContent = item.label;
      parts.push(frame);
    }
    view.overlay.replaceChildren(...parts);
  }

  function attachDrawing(view: PageView): void {
    let points: [number, number][] | undefined;
    const context = () => view.canvas.getContext("2d");
    view.canvas.addEventListener("pointerdown", (event) => {
      if (!notebook || event.button !== 0) return;
      const at = fractionAt(view, event);
      if (tool === "text") {
        const box = addTextBox(view.page, Math.max(0, Math.min(0.9, at[0])), Math.max(0, Math.min(0.95, at[1])));
        markDirty();
        renderOverlay(view);
        view.overlay.querySelector<HTMLElement>(`.cv-note-text[data-id="${CSS.escape(box.id)}"]`)?.focus();
        return;
      }
      view.canvas.setPointerCapture?.(event.pointerId);
      if (tool === "eraser") {
        erase(view, at);
        points = [];
        return;
      }
      points = [at];
    });
    view.canvas.addEventListener("pointermove", (event) => {
      if (!points) return;
      const at = fractionAt(view, event);
      if (tool === "eraser") {
        erase(view, at);
        return;
      }
      const last = points[points.length - 1]!;
      points.push(at);
      const ctx = context();
      if (!ctx) return;
      drawStroke(ctx, { p: [last, at], c: colour.value, w: Number(width.value) });
    });
    const finish = () => {
      if (!points) return;
      const stroke = points;
      points = undefined;
      if (tool !== "pen" || stroke.length === 0) return;
      addStroke(view.page, stroke.map(([x, y]) => [round(x), round(y)]), colour.value, Number(width.value));
      view.inkChanged = true;
      markDirty();
      redraw(view);
    };
    view.canvas.addEventListener("pointerup", finish);
    view.canvas.addEventListener("pointercancel", finish);
  }

  function erase(view: PageView, at: [number, number]): void {
    const [x, y] = [at[0] * PAGE_WIDTH, at[1] * PAGE_HEIGHT];
    if (eraseAt(view.page, x, y, 12) > 0) {
      view.inkChanged = true;
      markDirty();
      redraw(view);
    }
  }

  async function pageView(page: NotebookPage): Promise<PageView> {
    const wrapper = document.createElement("div");
    wrapper.className = "cv-note-page";
    wrapper.dataset.n = String(page.n ?? "");
    const canvas = document.createElement("canvas");
    canvas.className = "cv-note-surface";
    canvas.width = PAGE_WIDTH;
    canvas.height = PAGE_HEIGHT;
    const overlay = document.createElement("div");
    overlay.className = "cv-note-overlay";
    wrapper.append(canvas, overlay);
    const view: PageView = { page, wrapper, canvas, overlay, inkChanged: false };
    if (typeof page.png === "string" && page.png !== "" && strokesOf(page).length === 0) {
      view.legacyInk = await loadPicture(page.png);
    }
    await drawPage(canvas, page, view.legacyInk);
    renderOverlay(view);
    attachDrawing(view);
    return view;
  }

  async function show(text: string): Promise<void> {
    baseline = text;
    dirty = false;
    root.dataset.dirty = "false";
    try {
      notebook = parseNotebook(text);
    } catch (error) {
      // Not a notebook this editor can read: shown as text, never saved over.
      notebook = undefined;
      const message = document.createElement("p");
      message.className = "cv-view-error";
      if (error instanceof NotebookError) live.slotText(message).show(() => error.text());
      else message.textContent = errorText(error);
      const source = document.createElement("pre");
      source.className = "cv-notebook-source";
      source.textContent = text;
      pagesBox.replaceChildren(message, source);
      saveButton.disabled = true;
      newPage.disabled = true;
      root.dataset.ready = "error";
      host.notice(message.textContent);
      return;
    }
    saveButton.disabled = false;
    newPage.disabled = false;
    views = await Promise.all(pagesOf(notebook).map(pageView));
    pagesBox.replaceChildren(...views.map((v) => v.wrapper));
    root.dataset.pages = String(views.length);
    root.dataset.ready = "true";
    setStatus(undefined);
  }

  function appendPage(): void {
    if (!notebook) return;
    const page = addPage(notebook);
    markDirty();
    void pageView(page).then((view) => {
      views.push(view);
      pagesBox.append(view.wrapper);
      root.dataset.pages = String(views.length);
      view.wrapper.scrollIntoView({ block: "start" });
    });
  }

  async function reload(): Promise<void> {
    try {
      await show(await io.read(doc.path));
    } catch (error) {
      setStatus("view.nb.cannotRead", "error", { error: errorText(error) });
    }
  }

  function conflict(diskText: string): void {
    setStatus("view.nb.changedKept", "conflict");
    status.append(" ", live.text(button("", () => void show(diskText), "cv-notebook-reload"), "view.nb.reload"));
  }

  // The first showing: the file as it is, or the work an earlier view of it left unsaved.
  async function firstShow(): Promise<void> {
    let diskText: string;
    try {
      diskText = await io.read(doc.path);
    } catch (error) {
      setStatus("view.nb.cannotRead", "error", { error: errorText(error) });
      return;
    }
    const stash = stashes.get(doc.path);
    stashes.delete(doc.path);
    if (stash?.kind === "unsaved") {
      await show(stash.text);
      baseline = stash.baseline;
      for (const index of stash.inkChanged) if (views[index]) views[index].inkChanged = true;
      markDirty();
      if (diskText !== stash.baseline) conflict(diskText);
      return;
    }
    await show(diskText);
    if (stash?.kind === "saved" && stash.text === diskText) setStatus("view.nb.saved", "saved");
  }

  async function save(): Promise<void> {
    if (!notebook || saving) return;
    saving = true;
    try {
      let onDisk: string;
      try {
        onDisk = await io.read(doc.path);
      } catch {
        onDisk = "";
      }
      if (onDisk !== baseline) {
        setStatus("view.nb.changedNotSaved", "conflict");
        const again = live.text(button("", () => void reload(), "cv-notebook-reload"), "view.nb.reload");
        status.append(" ", again);
        host.notice(t("view.nb.changedNotice", { path: doc.path }));
        return;
      }
      for (const view of views) {
        if (!view.inkChanged) continue;
        if (strokesOf(view.page).length === 0 && !view.legacyInk) delete view.page.png;
        else view.page.png = await handwritingPng(view.page, view.legacyInk);
      }
      const text = serializeNotebook(notebook);
      await io.save(doc.path, text);
      baseline = text;
      for (const view of views) view.inkChanged = false;
      dirty = false;
      root.dataset.dirty = "false";
      setStatus("view.nb.saved", "saved");
    } catch (error) {
      setStatus("view.saveFailed", "error", { error: errorText(error) });
      host.notice(t("view.saveFailed", { error: errorText(error) }));
    } finally {
      saving = false;
    }
  }

  root.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
      event.preventDefault();
      event.stopPropagation();
      void save();
    }
  });

  choose("pen");
  await firstShow();

  return {
    ...baseView("none", root, () => pagesBox),
    // The file was rewritten (an agent's edit): show it, unless the person has unsaved work,
    // which is then neither lost nor written over the agent's edit without a look.
    setText(text) {
      if (text === baseline) return;
      if (!dirty) {
        void show(text);
        return;
      }
      conflict(text);
    },
    getText: () => undefined,
    destroy() {
      live.dispose();
      if (notebook && dirty) {
        stashes.set(doc.path, {
          kind: "unsaved",
          baseline,
          text: serializeNotebook(notebook),
          inkChanged: views.flatMap((v, i) => (v.inkChanged ? [i] : [])),
        });
      } else if (root.dataset.state === "saved") {
        stashes.set(doc.path, { kind: "saved", text: baseline });
      }
      root.remove();
    },
  };
}

const round = (value: number) => Math.round(value * 10000) / 10000;
