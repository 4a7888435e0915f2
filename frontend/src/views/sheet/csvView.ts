import type { MountedView, ViewDocument, ViewHost, ViewMode } from "../api";
import { mountEditor } from "../editor/view";
import { baseView, button } from "../other/native";
import { applyZoom, createViewRoot } from "../root";
import { parseCsv, parseCsvHead, type CsvSummary } from "./csvParse";
import { Grid } from "./grid";
import "./sheet.css";

type Message = { type: "rows"; rows: string[][] } | { type: "done"; summary: CsvSummary } | { type: "failed"; message: string };

// Parses in a worker so a large file never holds up the page; where a worker cannot be made
// the same parse runs here, still painting the first batch first.
function startParse(text: string, skip: number, onMessage: (m: Message) => void): () => void {
  let cancelled = false;
  let worker: Worker | undefined;
  try {
    worker = new Worker(new URL("./csvWorker.ts", import.meta.url), { type: "module" });
  } catch {
    worker = undefined;
  }
  if (worker) {
    let heard = false;
    let fellBack = false;
    const fallBack = () => {
      if (heard || fellBack) return;
      fellBack = true;
      worker?.terminate();
      worker = undefined;
      runHere();
    };
    // A worker that never starts (a script the engine would not load) gives no word at all.
    const watchdog = setTimeout(fallBack, 10_000);
    worker.onmessage = (event: MessageEvent<Message>) => {
      if (fellBack) return;
      heard = true;
      clearTimeout(watchdog);
      onMessage(event.data);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      clearTimeout(watchdog);
      fallBack();
    };
    worker.postMessage({ text, skip });
    return () => {
      clearTimeout(watchdog);
      cancelled = true;
      worker?.terminate();
    };
  }
  function runHere(): void {
    // The first batch goes out at once; the rest after the page had a chance to paint it.
    const batches: string[][][] = [];
    let summary: CsvSummary;
    try {
      summary = parseCsv(text, (batch) => batches.push(batch.rows), undefined, skip);
    } catch (error) {
      onMessage({ type: "failed", message: error instanceof Error ? error.message : String(error) });
      return;
    }
    const first = batches.shift();
    if (first) onMessage({ type: "rows", rows: first });
    setTimeout(() => {
      if (cancelled) return;
      for (const rows of batches) onMessage({ type: "rows", rows });
      onMessage({ type: "done", summary });
    }, 0);
  }
  runHere();
  return () => {
    cancelled = true;
  };
}

// A CSV file: the grid of its rows, and its text in the editor as the source view.
export async function mountCsv(
  container: HTMLElement,
  doc: ViewDocument,
  host: ViewHost,
  options: { mode: ViewMode; zoom: number; theme: "light" | "dark" },
): Promise<MountedView> {
  const root = createViewRoot(container, "csv", options.theme, doc.path);
  root.classList.add("cv-sheet");
  applyZoom(root, options.zoom);
  let text = doc.text ?? "";
  let parsedText: string | undefined;
  let stopParse: (() => void) | undefined;

  const bar = document.createElement("div");
  bar.className = "cv-sheet-bar";
  const gridButton = button("Grid", () => show("preview"));
  const sourceButton = button("Source", () => show("source"));
  const status = document.createElement("span");
  status.className = "cv-sheet-status";
  bar.append(gridButton, sourceButton, status);
  const body = document.createElement("div");
  body.className = "cv-sheet-body";
  const grid = new Grid(body);
  const sourceBox = document.createElement("div");
  sourceBox.className = "cv-sheet-source";
  sourceBox.hidden = true;
  body.append(sourceBox);
  root.append(bar, body);

  let source: MountedView | undefined;
  let sourceLoading: Promise<MountedView> | undefined;
  let zoom = options.zoom;
  let showing: "preview" | "source" = "preview";

  function parse(): void {
    if (parsedText === text) return;
    parsedText = text;
    stopParse?.();
    grid.setRows([]);
    root.dataset.parsed = "running";
    status.textContent = "reading…";
    const started = performance.now();
    let firstPainted = false;
    const painted = () => {
      if (firstPainted) return;
      firstPainted = true;
      // Marks for whoever measures how soon the first rows show.
      requestAnimationFrame(() => {
        root.dataset.firstRows = String(performance.now() - started);
        performance.mark?.("corvane:csv-first-rows");
      });
    };
    // The first rows are parsed here and painted at once; the worker parses the whole text
    // and sends the rest.
    let head: string[][] = [];
    try {
      head = parseCsvHead(text, true);
    } catch {
      head = [];
    }
    if (head.length > 0) {
      grid.appendRows(head);
      status.textContent = `${grid.rowCount.toLocaleString()} rows…`;
      painted();
    }
    performance.mark?.("corvane:csv-parse-start");
    stopParse = startParse(text, head.length, (message) => {
      if (message.type === "rows") {
        grid.appendRows(message.rows);
        status.textContent = `${grid.rowCount.toLocaleString()} rows…`;
        painted();
      } else if (message.type === "done") {
        const { summary } = message;
        status.textContent = `${summary.rows.toLocaleString()} rows × ${summary.columns} columns`;
        if (summary.errors.length > 0) status.title = summary.errors.join("\n");
        root.dataset.parsed = "done";
        root.dataset.rows = String(summary.rows);
        performance.mark?.("corvane:csv-all-rows");
      } else {
        status.textContent = message.message;
        root.dataset.parsed = "failed";
        host.notice(`CSV: ${message.message}`);
      }
    });
  }

  async function ensureSource(): Promise<MountedView> {
    sourceLoading ??= mountEditor(sourceBox, { ...doc, kind: "csv", text }, {
      ...host,
      onTextChange: (next) => {
        text = next;
        host.onTextChange(next);
      },
    }, { zoom, theme: options.theme }).then((view) => (source = view));
    return sourceLoading;
  }

  function show(mode: ViewMode): void {
    showing = mode === "source" ? "source" : "preview";
    root.dataset.mode = showing;
    gridButton.setAttribute("aria-pressed", String(showing === "preview"));
    sourceButton.setAttribute("aria-pressed", String(showing === "source"));
    grid.element.hidden = showing !== "preview";
    sourceBox.hidden = showing !== "source";
    if (showing === "source") void ensureSource();
    else parse();
  }

  show(options.mode);
  if (options.mode === "source") await ensureSource();

  return {
    ...baseView("csv", root, () => root),
    setText(next) {
      text = next;
      source?.setText(next);
      if (showing === "preview") parse();
    },
    getText: () => source?.getText() ?? text,
    setMode: show,
    setZoom(percent) {
      zoom = percent;
      applyZoom(root, percent);
      source?.setZoom(percent);
    },
    gotoLine(line) {
      if (showing === "source") source?.gotoLine(line);
      else grid.scrollToRow(line - 1);
    },
    scrollTo(ratio) {
      if (showing === "source") source?.scrollTo(ratio);
      else grid.scrollToRatio(ratio);
    },
    command(name) {
      if (showing === "source" && source) return source.command(name);
      if (name !== "focus") return false;
      grid.focusGrid();
      return true;
    },
    undoDepth: () => source?.undoDepth() ?? { undo: 0, redo: 0 },
    destroy() {
      stopParse?.();
      grid.destroy();
      source?.destroy();
      root.remove();
    },
  };
}
