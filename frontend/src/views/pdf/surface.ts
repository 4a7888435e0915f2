import type { PDFDocumentLoadingTask, PDFDocumentProxy } from "pdfjs-dist";
import "pdfjs-dist/web/pdf_viewer.css";
import { openPdf, pdfjs, type PdfSource } from "./engine";
import { registerPdf, type PdfHandle } from "./api";
import "./pdf.css";
import { LiveTexts } from "../../base/liveTexts";
import type { TextKey } from "../../base/lang/en";

// pdf.js's own viewer components after the library registered itself (see ./engine).
const viewer = await import("pdfjs-dist/web/pdf_viewer.mjs");

export interface SurfaceOptions {
  // The path the document is known by (the agent link finds it by this), and what "Open with
  // the system application" opens when the document cannot be shown.
  path: string;
  zoom: number;
  openExternal(url: string): void;
  openWithSystem(path: string): void;
  notice(text: string): void;
  onScroll?(ratio: number): void;
}

export interface PdfSurface {
  readonly handle: PdfHandle | undefined;
  setZoom(percent: number): void;
  fitWidth(): void;
  find(): void;
  scrollTo(ratio: number): void;
  focus(): void;
  destroy(): void;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// A button whose text and title are the table's (a symbol such as "+" is shown as it is).
function button(live: LiveTexts, label: TextKey | { symbol: string }, title: TextKey, run: () => void): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  if (typeof label === "string") live.text(b, label);
  else b.textContent = label.symbol;
  live.title(b, title);
  live.label(b, title);
  b.addEventListener("click", run);
  return b;
}

// The person is asked inside the view; undefined when they cancel.
function askPassword(stage: HTMLElement, retry: boolean, live: LiveTexts): Promise<string | undefined> {
  return new Promise((resolve) => {
    const form = document.createElement("form");
    form.className = "cv-pdf-password";
    const text = live.text(document.createElement("p"), retry ? "view.pdf.wrongPassword" : "view.pdf.protected");
    const input = document.createElement("input");
    input.type = "password";
    input.autocomplete = "off";
    live.label(input, "view.pdf.password");
    const open = live.text(document.createElement("button"), "view.pdf.open");
    open.type = "submit";
    const cancel = button(live, "common.cancel", "common.cancel", () => finish(undefined));
    form.append(text, input, open, cancel);
    const finish = (value: string | undefined) => {
      form.remove();
      resolve(value);
    };
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      finish(input.value);
    });
    stage.append(form);
    input.focus();
  });
}

// The continuous page view of a PDF: pages laid out one under another, only the visible ones
// (and the next) painted, a text layer for selection, copy and find, zoom and fit width. The
// document's scripts never run: no scripting manager is given, and links only open through the
// page's external-link rule.
export async function mountPdfSurface(root: HTMLElement, source: PdfSource, options: SurfaceOptions): Promise<PdfSurface> {
  root.classList.add("cv-pdf");
  const live = new LiveTexts();
  const bar = document.createElement("div");
  bar.className = "cv-pdf-bar";
  const pageLabel = document.createElement("span");
  pageLabel.className = "cv-pdf-page";
  const findInput = document.createElement("input");
  findInput.type = "search";
  findInput.className = "cv-pdf-find";
  live.placeholder(findInput, "view.pdf.find");
  findInput.hidden = true;
  const findCount = document.createElement("span");
  findCount.className = "cv-pdf-find-count";
  const findReport = live.slotText(findCount);
  const stage = document.createElement("div");
  stage.className = "cv-pdf-stage";
  const scroller = document.createElement("div");
  scroller.className = "cv-pdf-scroll";
  scroller.tabIndex = 0;
  const pages = document.createElement("div");
  pages.className = "pdfViewer";
  scroller.append(pages);
  stage.append(scroller);
  root.append(bar, stage);

  let task: PDFDocumentLoadingTask | undefined;
  let document_: PDFDocumentProxy | undefined;
  let unregister: (() => void) | undefined;
  let handle: PdfHandle | undefined;
  let fit = true;
  let zoom = options.zoom;
  let destroyed = false;
  let gaveUp = false;

  const eventBus = new viewer.EventBus();
  const linkService = new viewer.PDFLinkService({ eventBus, externalLinkTarget: viewer.LinkTarget.BLANK });
  const findController = new viewer.PDFFindController({ eventBus, linkService });
  const pdfViewer = new viewer.PDFViewer({
    container: scroller,
    viewer: pages,
    eventBus,
    linkService,
    findController,
    textLayerMode: 1,
    annotationMode: pdfjs.AnnotationMode.ENABLE,
    // Painted while scrolling: at most this many canvases, far below what the GPU process
    // tolerates on a long document.
    maxCanvasPixels: 2 ** 24,
  });
  linkService.setViewer(pdfViewer);

  const applyScale = () => {
    if (!document_) return;
    if (fit) pdfViewer.currentScaleValue = "page-width";
    else pdfViewer.currentScale = zoom / 100;
  };
  const showPage = () => {
    pageLabel.textContent = document_ ? `${pdfViewer.currentPageNumber} / ${document_.numPages}` : "";
  };

  const fitButton = button(live, "view.pdf.fitWidth", "view.pdf.fitWidthTitle", () => {
    fit = true;
    applyScale();
  });
  bar.append(
    button(live, { symbol: "−" }, "view.pdf.zoomOut", () => {
      fit = false;
      zoom = Math.max(25, Math.round(pdfViewer.currentScale * 100) - 10);
      applyScale();
    }),
    button(live, { symbol: "+" }, "view.pdf.zoomIn", () => {
      fit = false;
      zoom = Math.min(400, Math.round(pdfViewer.currentScale * 100) + 10);
      applyScale();
    }),
    fitButton,
    pageLabel,
    findInput,
    findCount,
  );

  eventBus.on("pagesinit", () => {
    applyScale();
    showPage();
  });
  eventBus.on("pagechanging", showPage);
  // A moment benchmarks read back: the first page painted.
  eventBus.on("pagerendered", ({ pageNumber }: { pageNumber: number }) => {
    if (pageNumber === 1 && !root.dataset.firstPainted) {
      root.dataset.firstPainted = "true";
      performance.mark("corvane:pdf-first-page");
    }
  });
  eventBus.on("scalechanging", () => fitButton.setAttribute("aria-pressed", String(fit)));
  eventBus.on("updatefindmatchescount", ({ matchesCount }: { matchesCount: { current: number; total: number } }) => {
    if (matchesCount.total) findReport.set("view.pdf.matches", { current: matchesCount.current, total: matchesCount.total });
    else findReport.raw("");
  });
  eventBus.on("updatefindcontrolstate", ({ state }: { state: number }) => {
    if (state === viewer.FindState.NOT_FOUND) findReport.set("view.pdf.notFound");
  });

  const dispatchFind = (again: boolean, previous = false) =>
    eventBus.dispatch("find", {
      source: null,
      type: again ? "again" : "",
      query: findInput.value,
      caseSensitive: false,
      entireWord: false,
      highlightAll: true,
      findPrevious: previous,
      matchDiacritics: false,
    });
  findInput.addEventListener("input", () => dispatchFind(false));
  findInput.addEventListener("keydown", (event) => {
    if (event.key === "Enter") dispatchFind(true, event.shiftKey);
    if (event.key === "Escape") {
      findInput.hidden = true;
      findReport.raw("");
      eventBus.dispatch("findbarclose", { source: null });
      scroller.focus();
    }
  });

  // Links of the document: addresses of the web go to the person's browser; nothing navigates
  // the app's page.
  scroller.addEventListener(
    "click",
    (event) => {
      const anchor = (event.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!anchor) return;
      const href = anchor.getAttribute("href") ?? "";
      if (href.startsWith("#")) return;
      event.preventDefault();
      event.stopPropagation();
      if (/^(https?:|mailto:)/i.test(href)) options.openExternal(href);
    },
    true,
  );
  scroller.addEventListener("scroll", () => {
    const room = scroller.scrollHeight - scroller.clientHeight;
    options.onScroll?.(room > 0 ? scroller.scrollTop / room : 0);
  });
  const resize = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(() => fit && applyScale());
  resize?.observe(scroller);

  const showFailure = (key: TextKey, error?: string) => {
    const box = document.createElement("div");
    box.className = "cv-view-error cv-pdf-error";
    box.setAttribute("role", "alert");
    const text = live.text(document.createElement("p"), key, error === undefined ? undefined : { error });
    box.append(text, button(live, "view.openWithSystem", "view.openWithSystem", () => options.openWithSystem(options.path)));
    stage.replaceChildren(box);
    bar.hidden = true;
    options.notice(text.textContent ?? "");
  };

  try {
    const opened = await openPdf(source, async (retry) => {
      const password = await askPassword(stage, retry, live);
      if (password === undefined) gaveUp = true;
      return password;
    });
    task = opened.task;
    document_ = opened.document;
    if (destroyed) {
      void task.destroy();
    } else {
      pdfViewer.setDocument(document_);
      linkService.setDocument(document_, null);
      handle = pdfHandle(options.path, document_, pdfViewer);
      unregister = registerPdf(handle);
      root.dataset.pages = String(document_.numPages);
    }
  } catch (error) {
    const message = errorText(error);
    if (gaveUp || (error as { name?: string })?.name === "PasswordException") showFailure("view.pdf.needsPassword");
    else showFailure("view.pdf.cannotShow", message);
  }

  return {
    get handle() {
      return handle;
    },
    setZoom(percent) {
      fit = false;
      zoom = percent;
      applyScale();
    },
    fitWidth() {
      fit = true;
      applyScale();
    },
    find() {
      findInput.hidden = false;
      findInput.focus();
      findInput.select();
    },
    scrollTo(ratio) {
      scroller.scrollTop = Math.max(0, Math.min(1, ratio)) * Math.max(0, scroller.scrollHeight - scroller.clientHeight);
    },
    focus() {
      scroller.focus();
    },
    destroy() {
      destroyed = true;
      live.dispose();
      resize?.disconnect();
      unregister?.();
      pdfViewer.cleanup();
      void task?.destroy();
      root.replaceChildren();
    },
  };
}

type Viewer = InstanceType<typeof viewer.PDFViewer>;

function pdfHandle(path: string, document_: PDFDocumentProxy, pdfViewer: Viewer): PdfHandle {
  return {
    path,
    document: document_,
    get pageCount() {
      return document_.numPages;
    },
    get currentPage() {
      return pdfViewer.currentPageNumber;
    },
    goToPage(page: number) {
      pdfViewer.currentPageNumber = Math.max(1, Math.min(document_.numPages, Math.floor(page)));
    },
    pageElement(page: number) {
      if (!Number.isInteger(page) || page < 1 || page > document_.numPages) return undefined;
      return pdfViewer.getPageView(page - 1)?.div;
    },
    liveCanvases() {
      return pdfViewer.viewer?.querySelectorAll(".page canvas").length ?? 0;
    },
  };
}
