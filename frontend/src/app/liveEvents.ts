import { t } from "../base/i18n";
import { LiveTexts } from "../base/liveTexts";
import type { NoticeAction } from "../base/notices";
import { basename, isInside } from "../base/paths";
import type { Tab } from "../base/tabs";
import type { MountedView } from "../base/view";
import { el } from "../ui/dom";
import "./liveEvents.css";

// This desktop as a paired phone or tablet acts on it through the live channel: the device asks
// to write into a workspace, writes a file, draws on a page, changes marks, scrolls, opens the
// settings, has a recording transcribed. The events reach every main window; each window acts
// on what it shows and leaves the rest to the others. Names in the events are the device's
// (file and workspace names): they only ever go into the page as text.

export const WRITE_REQUEST_EVENT = "corvane:live-write-request";
export const WROTE_EVENT = "live:wrote";
export const INK_EVENT = "corvane:live-ink";
export const ANNOT_EVENT = "corvane:live-annot";
export const SCROLL_EVENT = "corvane:live-scroll";
export const SETTINGS_EVENT = "settings:open";
export const WORKING_EVENT = "live:working";
export const PLACED_EVENT = "transcript:placed";

export interface LiveEventDeps {
  // The workspace this window shows, if any.
  root(): string | undefined;
  // The tab of this window that shows the file.
  tabByPath(path: string): Tab | undefined;
  // The view of the focused pane.
  activeView(): MountedView | undefined;
  notice(text: string, options?: { action?: NoticeAction; keep?: boolean; kind?: "info" | "error" }): void;
  allowWrites(root: string): Promise<unknown>;
  // The settings dialog, opened the way the "settings" menu item opens it.
  openSettings(): void;
  replacePageInk(path: string, page: number, strokes: string): Promise<{ ok: boolean; detail: string }>;
  changeAnnotations(path: string, removed: unknown, added: string): Promise<{ ok: boolean; detail: string }>;
  // The status line's item for a transcription under way; false once it is done.
  working(name: string, on: boolean): void;
}

type Payload = Record<string, unknown>;

function objectOf(payload: unknown): Payload | undefined {
  return payload !== null && typeof payload === "object" && !Array.isArray(payload) ? (payload as Payload) : undefined;
}

function textOf(payload: Payload | undefined, key: string): string | undefined {
  const value = payload?.[key];
  return typeof value === "string" && value !== "" ? value : undefined;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Whether the file belongs to what this window shows: one of its tabs, or its workspace.
function concernsWindow(path: string, deps: LiveEventDeps): boolean {
  if (deps.tabByPath(path)) return true;
  const root = deps.root();
  return root !== undefined && isInside(root, path);
}

// {"root", "name"}: a card that stays until the person answers it; "Allow" switches the
// workspace's remote writes on.
export function handleWriteRequest(payload: unknown, deps: LiveEventDeps): void {
  const event = objectOf(payload);
  const root = textOf(event, "root");
  if (root === undefined) return;
  const name = textOf(event, "name") ?? (basename(root) || root);
  deps.notice(t("live.writeAsk", { name }), {
    keep: true,
    action: {
      label: t("live.allow"),
      run: () => {
        deps.allowWrites(root).then(
          () => deps.notice(t("live.writeAllowed", { name })),
          (error) => deps.notice(t("live.writeAllowFailed", { name, error: errorText(error) }), { kind: "error" }),
        );
      },
    },
  });
}

// {"path"}: sent before the file is replaced, so the page only tells the person; the window's
// own watch of the folder shows the new content once it is on disk (an unmodified tab reloads,
// a tab with unsaved edits offers to reload or keep them).
export function handleWrote(payload: unknown, deps: LiveEventDeps): void {
  const path = textOf(objectOf(payload), "path");
  if (path === undefined || !concernsWindow(path, deps)) return;
  deps.notice(t("live.wrote", { name: basename(path) || path }));
}

// {"path", "page", "strokes", …}: the page's handwriting of a PDF this window shows.
export async function handleInk(payload: unknown, deps: LiveEventDeps): Promise<void> {
  const event = objectOf(payload);
  const path = textOf(event, "path");
  const page = event?.page;
  const strokes = event?.strokes;
  if (path === undefined || typeof page !== "number" || !Number.isInteger(page) || typeof strokes !== "string") return;
  const tab = deps.tabByPath(path);
  if (!tab || tab.kind !== "pdf") return;
  const answer = await deps.replacePageInk(tab.path, page, strokes);
  if (!answer.ok) deps.notice(t("live.inkFailed", { name: tab.title, detail: answer.detail }), { kind: "error" });
}

// {"path", "removed", "added"}: marks removed by id and added, on a document this window shows.
export async function handleAnnot(payload: unknown, deps: LiveEventDeps): Promise<void> {
  const event = objectOf(payload);
  const path = textOf(event, "path");
  if (path === undefined || !event || !("removed" in event) || typeof event.added !== "string") return;
  const tab = deps.tabByPath(path);
  if (!tab) return;
  const answer = await deps.changeAnnotations(tab.path, event.removed, event.added);
  if (!answer.ok) deps.notice(t("live.annotFailed", { name: tab.title, detail: answer.detail }), { kind: "error" });
}

// {"ratio"}: the document in view scrolls to that fraction of its length.
export function handleScroll(payload: unknown, deps: LiveEventDeps): void {
  const ratio = objectOf(payload)?.ratio;
  if (typeof ratio !== "number" || !Number.isFinite(ratio)) return;
  deps.activeView()?.scrollTo(Math.min(1, Math.max(0, ratio)));
}

// {"op", "name", "state"}: "start" shows the status line's item, "done" takes it away.
export function handleWorking(payload: unknown, deps: LiveEventDeps): void {
  const event = objectOf(payload);
  const name = event?.name;
  // The item's text says "Transcribing": an op of another kind is not this item's.
  if (typeof name !== "string" || event?.op !== "transcribe") return;
  if (event?.state === "start") deps.working(name, true);
  else if (event?.state === "done") deps.working(name, false);
}

// {"path", "name"}: the transcript written beside a document.
export function handlePlaced(payload: unknown, deps: LiveEventDeps): void {
  const event = objectOf(payload);
  const path = textOf(event, "path");
  if (path === undefined || !concernsWindow(path, deps)) return;
  deps.notice(t("live.placed", { name: textOf(event, "name") ?? basename(path) }));
}

// The status line's items of the transcriptions under way, one per name (a name counted as
// often as it was started), each in the interface language of the moment.
export class WorkingItems {
  readonly element = el("span", { class: "live-working", hidden: true });
  private readonly running = new Map<string, { count: number; node: HTMLElement; texts: LiveTexts }>();

  set(name: string, on: boolean): void {
    const item = this.running.get(name);
    if (on) {
      if (item) item.count += 1;
      else {
        const texts = new LiveTexts();
        const node = texts.text(el("span", { class: "live-working-item", dataset: { name } }), "live.working", { name });
        this.running.set(name, { count: 1, node, texts });
        this.element.append(node);
      }
    } else if (item && --item.count === 0) {
      item.texts.dispose();
      item.node.remove();
      this.running.delete(name);
    }
    this.element.hidden = this.running.size === 0;
  }
}

export interface LiveEventsPage {
  readonly root: string | undefined;
  readonly tabs: { byPath(path: string): Tab | undefined };
  readonly statusExtras: HTMLElement[];
  readonly router: { dispatch(id: unknown): Promise<unknown> };
  readonly notices: { show(text: string, options?: { action?: NoticeAction; keep?: boolean; kind?: "info" | "error" }): unknown };
  activeView(): MountedView | undefined;
  renderStatus(): void;
}

// Listens for the live channel's events in this window; answers the function that stops.
export function installLiveEvents(
  page: LiveEventsPage,
  io: {
    listen: (event: string, handler: (payload: unknown) => void) => () => void;
    allowWrites: (root: string) => Promise<unknown>;
    replacePageInk: LiveEventDeps["replacePageInk"];
    changeAnnotations: LiveEventDeps["changeAnnotations"];
  },
): () => void {
  const items = new WorkingItems();
  page.statusExtras.push(items.element);
  page.renderStatus();
  const deps: LiveEventDeps = {
    root: () => page.root,
    tabByPath: (path) => page.tabs.byPath(path),
    activeView: () => page.activeView(),
    notice: (text, options) => void page.notices.show(text, options),
    allowWrites: io.allowWrites,
    openSettings: () => void page.router.dispatch("settings"),
    replacePageInk: io.replacePageInk,
    changeAnnotations: io.changeAnnotations,
    working: (name, on) => items.set(name, on),
  };
  const stops = [
    io.listen(WRITE_REQUEST_EVENT, (p) => handleWriteRequest(p, deps)),
    io.listen(WROTE_EVENT, (p) => handleWrote(p, deps)),
    io.listen(INK_EVENT, (p) => void handleInk(p, deps)),
    io.listen(ANNOT_EVENT, (p) => void handleAnnot(p, deps)),
    io.listen(SCROLL_EVENT, (p) => handleScroll(p, deps)),
    io.listen(SETTINGS_EVENT, () => deps.openSettings()),
    io.listen(WORKING_EVENT, (p) => handleWorking(p, deps)),
    io.listen(PLACED_EVENT, (p) => handlePlaced(p, deps)),
  ];
  return () => stops.forEach((stop) => stop());
}
