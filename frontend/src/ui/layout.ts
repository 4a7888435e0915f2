import { el } from "./dom";

// The window's frame: sidebar with the file tree, the tab bar, the bar for files changed on
// disk, the panes, the panel docks and the status line. Filled by the workbench.
export interface Layout {
  root: HTMLElement;
  start: HTMLElement;
  workbench: HTMLElement;
  sidebar: HTMLElement;
  sidebarTitle: HTMLElement;
  sidebarTools: HTMLElement;
  treeHost: HTMLElement;
  splitter: HTMLElement;
  tabBar: HTMLElement;
  tabList: HTMLElement;
  toolbar: HTMLElement;
  changedBar: HTMLElement;
  panes: HTMLElement;
  panelLayer: HTMLElement;
  rightDock: HTMLElement;
  bottomDock: HTMLElement;
  status: HTMLElement;
  overlay: HTMLElement;
}

export function buildLayout(app: HTMLElement): Layout {
  const sidebarTitle = el("div", { class: "sidebar-title" });
  const sidebarTools = el("div", { class: "sidebar-tools" });
  const treeHost = el("div", { class: "tree-host" });
  const sidebar = el(
    "aside",
    { class: "sidebar", attrs: { "aria-label": "Workspace" } },
    el("div", { class: "sidebar-header" }, sidebarTitle, sidebarTools),
    treeHost,
  );
  const splitter = el("div", { class: "splitter", role: "separator", attrs: { "aria-orientation": "vertical", "aria-label": "Resize sidebar" }, tabIndex: 0 });
  const tabList = el("div", { class: "tab-list", role: "tablist", attrs: { "aria-label": "Open documents" } });
  const toolbar = el("div", { class: "doc-toolbar" });
  const tabBar = el("div", { class: "tab-bar" }, tabList, toolbar);
  const changedBar = el("div", { class: "changed-bar", role: "alert", hidden: true });
  const panes = el("div", { class: "panes" });
  const panelLayer = el("div", { class: "panel-layer", hidden: true });
  const rightDock = el("div", { class: "dock dock-right", hidden: true });
  const bottomDock = el("div", { class: "dock dock-bottom", hidden: true });
  const documentArea = el("div", { class: "document-area" }, el("div", { class: "panes-row" }, panes, panelLayer, rightDock), bottomDock);
  const main = el("main", { class: "main" }, tabBar, changedBar, documentArea);
  const workbench = el("div", { class: "workbench", hidden: true }, sidebar, splitter, main);
  const start = el("div", { class: "start-host" });
  const status = el("footer", { class: "status-line", role: "status" });
  const overlay = el("div", { class: "overlay-host" });
  const root = el("div", { class: "window" }, el("div", { class: "window-body" }, start, workbench), status, overlay);
  app.replaceChildren(root);
  return { root, start, workbench, sidebar, sidebarTitle, sidebarTools, treeHost, splitter, tabBar, tabList, toolbar, changedBar, panes, panelLayer, rightDock, bottomDock, status, overlay };
}
