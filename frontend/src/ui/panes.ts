import type { MountedView, ViewDocument, ViewHost, ViewMode } from "../base/view";
import type { Tab } from "../base/tabs";
import { t } from "../base/i18n";
import { LiveTexts } from "../base/liveTexts";
import { el } from "./dom";

// One document pane: it keeps a mounted view per tab it has shown (so switching back keeps the
// editor's undo history and scroll) and shows the one of its current tab.
export interface PaneContext {
  // Reads the document if the tab has not been read yet.
  ensureLoaded(tab: Tab): Promise<Tab | undefined>;
  documentFor(tab: Tab): ViewDocument;
  hostFor(tab: Tab): ViewHost;
  mount(container: HTMLElement, doc: ViewDocument, host: ViewHost, options: { mode: ViewMode; zoom: number; theme: "light" | "dark" }): Promise<MountedView>;
  mode(): ViewMode;
  zoom(): number;
  theme(): "light" | "dark";
  // Something to show while the tab is read (the first rows of a large table); answers how to
  // take it away.
  preview?(tab: Tab, container: HTMLElement): Promise<(() => void) | undefined>;
}

interface Mounted {
  container: HTMLElement;
  view?: MountedView;
  ready: Promise<MountedView | undefined>;
  // The tab's kind when mounted: a tab whose kind changes (after "Save As") is mounted anew.
  kind: string;
}

export class PaneHost {
  readonly element: HTMLElement;
  private readonly body: HTMLElement;
  private readonly empty: HTMLElement;
  private mounted = new Map<string, Mounted>();
  private currentId: string | undefined;
  // The pane's own words follow the interface language for the life of the window.
  private readonly texts = new LiveTexts();

  constructor(readonly index: 0 | 1, private readonly context: PaneContext, onFocus: () => void) {
    this.empty = this.texts.text(el("div", { class: "pane-empty" }), "pane.empty");
    this.body = el("div", { class: "pane-body" }, this.empty);
    this.element = el("section", { class: "pane", dataset: { pane: String(index) }, attrs: { "aria-label": `Pane ${index + 1}` } }, this.body);
    this.element.addEventListener("focusin", onFocus);
    this.element.addEventListener("mousedown", onFocus);
  }

  get currentTabId(): string | undefined {
    return this.currentId;
  }

  // The view showing `tabId` in this pane, when it is mounted.
  viewOf(tabId: string): MountedView | undefined {
    return this.mounted.get(tabId)?.view;
  }

  currentView(): MountedView | undefined {
    return this.currentId ? this.viewOf(this.currentId) : undefined;
  }

  whenReady(tabId: string): Promise<MountedView | undefined> {
    return this.mounted.get(tabId)?.ready ?? Promise.resolve(undefined);
  }

  show(tab: Tab | undefined): void {
    this.currentId = tab?.id;
    for (const [id, m] of this.mounted) m.container.hidden = id !== tab?.id;
    this.empty.hidden = tab !== undefined;
    if (!tab) return;
    const existing = this.mounted.get(tab.id);
    if (existing && existing.kind === tab.kind) return;
    if (existing) this.drop(tab.id);
    this.mountTab(tab);
  }

  private mountTab(tab: Tab): void {
    const container = el("div", { class: "pane-view", dataset: { tabId: tab.id } });
    this.body.append(container);
    const entry: Mounted = { container, kind: tab.kind, ready: Promise.resolve(undefined) };
    this.mounted.set(tab.id, entry);
    const loading = el("div", { class: "pane-loading" }, t("tree.loading"));
    container.append(loading);
    // The early preview stays until the view is mounted over it, so nothing blinks in between.
    let previewDone = false;
    let removePreview: (() => void) | undefined;
    const dropPreview = () => {
      previewDone = true;
      removePreview?.();
      removePreview = undefined;
    };
    if (!tab.loaded && this.context.preview) {
      this.context.preview(tab, container).then(
        (remove) => {
          if (previewDone) remove?.();
          else if (remove) {
            removePreview = remove;
            loading.remove();
          }
        },
        () => undefined,
      );
    }
    entry.ready = (async () => {
      const loaded = await this.context.ensureLoaded(tab);
      if (this.mounted.get(tab.id) !== entry) {
        dropPreview();
        return undefined;
      }
      loading.remove();
      if (!loaded) {
        dropPreview();
        return undefined;
      }
      if (loaded.kind !== entry.kind) entry.kind = loaded.kind;
      if (loaded.loadError !== undefined) {
        dropPreview();
        container.append(el("div", { class: "pane-error", role: "alert" }, loaded.loadError));
        return undefined;
      }
      try {
        performance.mark("corvane:mount-start");
        const options = { mode: this.context.mode(), zoom: this.context.zoom(), theme: this.context.theme() };
        const view = await this.context.mount(container, this.context.documentFor(loaded), this.context.hostFor(loaded), options);
        dropPreview();
        if (this.mounted.get(tab.id) !== entry) {
          view.destroy();
          return undefined;
        }
        entry.view = view;
        // A mode or zoom chosen while the view was being mounted (View > Source right after the
        // file was clicked) reached only the views already there: this one takes it now.
        const mode = this.context.mode();
        if (mode !== options.mode) view.setMode(mode);
        const zoom = this.context.zoom();
        if (zoom !== options.zoom) view.setZoom(zoom);
        if (loaded.scrollY > 0) view.scrollTo(loaded.scrollY);
        requestAnimationFrame(() => performance.mark("corvane:doc-painted"));
        return view;
      } catch (error) {
        dropPreview();
        container.replaceChildren(el("div", { class: "pane-error", role: "alert" }, error instanceof Error ? error.message : String(error)));
        return undefined;
      }
    })();
  }

  // Forgets the tab's view (the tab closed, or it must be mounted anew).
  drop(tabId: string): void {
    const m = this.mounted.get(tabId);
    if (!m) return;
    this.mounted.delete(tabId);
    m.view?.destroy();
    m.container.remove();
  }

  // Views of tabs that no longer exist go away.
  prune(liveIds: ReadonlySet<string>): void {
    for (const id of [...this.mounted.keys()]) if (!liveIds.has(id)) this.drop(id);
  }

  dropAll(): void {
    for (const id of [...this.mounted.keys()]) this.drop(id);
    this.currentId = undefined;
    this.empty.hidden = false;
  }

  eachView(fn: (view: MountedView, tabId: string) => void): void {
    for (const [id, m] of this.mounted) if (m.view) fn(m.view, id);
  }
}
