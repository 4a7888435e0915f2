import type { RecentEntry } from "../app/recent";
import { button, el } from "./dom";

export interface StartPageActions {
  openFolder(): void;
  newWorkspace(): void;
  openRecent(entry: RecentEntry): void;
  forgetRecent(entry: RecentEntry): void;
}

function when(iso: string | undefined): string {
  if (!iso) return "";
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// What a window shows while it has no workspace: the recent workspaces and the two ways to get
// one.
export function renderStartPage(parent: HTMLElement, recent: readonly RecentEntry[], actions: StartPageActions): void {
  const items = recent.map((entry) =>
    el(
      "li",
      { class: "recent-item" },
      el(
        "button",
        {
          type: "button",
          class: "recent-open",
          title: entry.path,
          dataset: { path: entry.path },
          on: { click: () => actions.openRecent(entry) },
        },
        el("span", { class: "recent-name" }, entry.name),
        el("span", { class: "recent-path" }, entry.path),
        el(
          "span",
          { class: "recent-meta" },
          [when(entry.lastAccessedAt), entry.tabCount !== undefined ? `${entry.tabCount} tab${entry.tabCount === 1 ? "" : "s"}` : ""]
            .filter(Boolean)
            .join(" · "),
        ),
      ),
      button("×", () => actions.forgetRecent(entry), {
        class: "recent-forget",
        title: "Remove from the list",
        attrs: { "aria-label": `Remove ${entry.name} from the list` },
      }),
    ),
  );
  parent.replaceChildren(
    el(
      "div",
      { class: "start-page" },
      el("h1", { class: "start-title" }, "Corvane"),
      el("p", { class: "start-lead" }, "Open a folder to browse, read and edit its files."),
      el(
        "div",
        { class: "start-actions" },
        button("Open Folder…", () => actions.openFolder(), { class: "primary", id: "start-open-folder" }),
        button("New Workspace…", () => actions.newWorkspace(), { id: "start-new-workspace" }),
      ),
      el("h2", { class: "start-section" }, "Recent"),
      items.length > 0
        ? el("ul", { class: "recent-list" }, ...items)
        : el("p", { class: "start-empty" }, "No recent workspaces yet."),
    ),
  );
}
