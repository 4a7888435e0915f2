import type { NoticeKind } from "./frameCommands";
import type { NoticeStore } from "./notices";
import type { SettingsStore } from "./settings";
import type { PaneIndex, Tab, TabStore } from "./tabs";
import type { MountedView, ViewMode } from "./view";

// The main window's page as the parts below its composition reach it: the agent link, the marks
// surface and the panels act on the workbench and the application frame through these shapes
// alone. The composition (app/) builds both and hands them over here, so nothing below it
// imports it; a page without them (another window, a test) answers undefined.

// One of the workbench's two document panes.
export interface PagePane {
  readonly index: PaneIndex;
  readonly element: HTMLElement;
  readonly currentTabId: string | undefined;
  currentView(): MountedView | undefined;
  // The view of `tabId` in this pane once it is mounted.
  whenReady(tabId: string): Promise<MountedView | undefined>;
}

export interface Page {
  readonly label: string | undefined;
  // The workspace folder, while one is open.
  readonly root: string | undefined;
  readonly tabs: TabStore;
  readonly notices: NoticeStore;
  readonly panes: readonly [PagePane, PagePane];
  readonly tree: { readonly element: HTMLElement; selectedPaths(): string[] };
  readonly layout: { readonly panes: HTMLElement; readonly overlay: HTMLElement };
  readonly router: { has(id: string): boolean; run(id: string): Promise<void> };
  // "dual" while two panes show, else the mode of the documents.
  readonly mode: ViewMode | "dual";
  readonly zoom: readonly [number, number];
  // Controls kept at the end of the status line, and hooks of the workspace's lifecycle.
  readonly statusExtras: HTMLElement[];
  readonly onWorkspaceOpened: ((root: string) => void)[];
  readonly onWorkspaceClosed: ((root: string) => void)[];
  theme(): "light" | "dark";
  openFile(path: string, line?: number): Promise<Tab>;
  // Opens a workspace folder in this window; false when it could not be opened.
  openFolder(path: string): Promise<boolean>;
  closeTab(tab: Tab | undefined): Promise<void>;
  setViewMode(mode: ViewMode): void;
  setDual(on: boolean): void;
  setZoom(pane: PaneIndex, percent: number): void;
  activeView(): MountedView | undefined;
  currentText(tab: Tab): string | undefined;
  textReplaced(tab: Tab): void;
}

// The application frame around the viewer: the person's settings, and notices sent through the
// app (every window, and the desktop where the notification settings allow it).
export interface PageFrame {
  readonly settings: SettingsStore;
  notify(kind: NoticeKind, title: string, body: string): void;
  // A job of this page that quitting would cut short; set by the features that run one.
  cancelOwnJob: (() => Promise<void> | void) | undefined;
  // Checks the microphone before a recording starts (it may switch to a better one, or ask);
  // "cancel" when the person decided against recording. Set by the page's composition.
  micGuardian?: () => Promise<"go" | "cancel">;
}

let currentPage: Page | undefined;
let currentFrame: PageFrame | undefined;

export function page(): Page | undefined {
  return currentPage;
}

export function setPage(next: Page): void {
  currentPage = next;
}

export function frame(): PageFrame | undefined {
  return currentFrame;
}

export function setFrame(next: PageFrame): void {
  currentFrame = next;
}
