import type { ViewKind } from "./view";
import { basename, samePath, isInside, relativeTo, joinPath } from "./paths";

// Where a tab's document lives: in this window's workspace, elsewhere on disk, or nowhere yet
// (a new text that was never saved).
export type DocSource = "workspace" | "outside" | "untitled";

export interface Tab {
  id: string;
  title: string;
  // Absolute path; "" for a new text that was never saved.
  path: string;
  // The listing's kind of the file ("md", "html", "code", …), written to the workspace record.
  type: string;
  kind: ViewKind;
  source: DocSource;
  modified: boolean;
  // The text as edited, and as last read from or written to disk (editor kinds only).
  text?: string;
  savedText?: string;
  // Whether the document was read (tabs restored from the record load when first shown).
  loaded: boolean;
  loadError?: string;
  // The file changed on disk while this tab held unsaved changes.
  changedOnDisk: boolean;
  // How far the document was scrolled, 0..1.
  scrollY: number;
  // Only the first bytes of a file too large to edit are shown.
  head?: { bytes: number; size?: number };
  // A temporary copy opened for reading (an archive entry): never edited or saved in place.
  readOnly?: boolean;
}

export type PaneIndex = 0 | 1;

// One entry of the window's tab report: what the Window menu lists.
export interface OpenTabRef {
  id: string;
  title: string;
  modified: boolean;
  active: boolean;
}

export interface OpenOptions {
  type: string;
  kind: ViewKind;
  source: DocSource;
  title?: string;
  scrollY?: number;
  // Open without showing it (restoring a record): the tab is added after all the others, so a
  // record's tabs come back in the order they were saved.
  background?: boolean;
  readOnly?: boolean;
}

type Listener = () => void;

// The window's tabs and the two panes that show them. In the single view only pane 0 is
// shown; the dual view shows both, each with its own tab, and the focused pane is the one whose
// tab is "active" (the one menus and the agent link act on).
export class TabStore {
  private list: Tab[] = [];
  private shown: [string | null, string | null] = [null, null];
  private focused: PaneIndex = 0;
  private dualView = false;
  private nextId = 1;
  private listeners = new Set<Listener>();

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }

  get tabs(): readonly Tab[] {
    return this.list;
  }

  get panes(): readonly [string | null, string | null] {
    return this.shown;
  }

  get focusedPane(): PaneIndex {
    return this.focused;
  }

  get dual(): boolean {
    return this.dualView;
  }

  get(id: string | null | undefined): Tab | undefined {
    if (!id) return undefined;
    return this.list.find((tab) => tab.id === id);
  }

  byPath(path: string): Tab | undefined {
    if (path === "") return undefined;
    return this.list.find((tab) => tab.path !== "" && samePath(tab.path, path));
  }

  get active(): Tab | undefined {
    return this.get(this.shown[this.focused]);
  }

  paneTab(pane: PaneIndex): Tab | undefined {
    return this.get(this.shown[pane]);
  }

  // Opens a file in the focused pane, or shows the tab that already holds it.
  open(path: string, options: OpenOptions): Tab {
    const existing = this.byPath(path);
    if (existing) {
      if (!options.background) this.activate(existing.id);
      return existing;
    }
    const tab: Tab = {
      id: `t${this.nextId++}`,
      title: options.title ?? basename(path),
      path,
      type: options.type,
      kind: options.kind,
      source: options.source,
      modified: false,
      loaded: false,
      changedOnDisk: false,
      scrollY: options.scrollY ?? 0,
    };
    if (options.readOnly) tab.readOnly = true;
    this.insert(tab, options.background === true);
    return tab;
  }

  // A new, empty text tab named "Untitled" ("Untitled 2", … while that name is taken).
  openUntitled(): Tab {
    const titles = new Set(this.list.filter((t) => t.source === "untitled").map((t) => t.title));
    let title = "Untitled";
    for (let n = 2; titles.has(title); n += 1) title = `Untitled ${n}`;
    const tab: Tab = {
      id: `t${this.nextId++}`,
      title,
      path: "",
      type: "text",
      kind: "text",
      source: "untitled",
      modified: false,
      text: "",
      savedText: "",
      loaded: true,
      changedOnDisk: false,
      scrollY: 0,
    };
    this.insert(tab, false);
    return tab;
  }

  // New tabs go right after the active one, so related documents stay together; tabs opened in
  // the background go last.
  private insert(tab: Tab, background: boolean): void {
    const activeIndex = background ? -1 : this.list.findIndex((t) => t.id === this.shown[this.focused]);
    const at = activeIndex < 0 ? this.list.length : activeIndex + 1;
    this.list.splice(at, 0, tab);
    if (!background) this.shown[this.focused] = tab.id;
    else if (this.shown[this.focused] === null) this.shown[this.focused] = tab.id;
    this.changed();
  }

  activate(id: string, pane: PaneIndex = this.focused): void {
    if (!this.get(id)) return;
    if (pane === 1 && !this.dualView) pane = 0;
    if (this.shown[pane] === id && this.focused === pane) return;
    this.shown[pane] = id;
    this.focused = pane;
    this.changed();
  }

  focusPane(pane: PaneIndex): void {
    if (pane === 1 && !this.dualView) return;
    if (this.focused === pane) return;
    this.focused = pane;
    this.changed();
  }

  // The dual view opens with the active tab's neighbour (or the same tab) in the second pane.
  setDual(on: boolean): void {
    if (this.dualView === on) return;
    this.dualView = on;
    if (on) {
      if (this.shown[1] === null || !this.get(this.shown[1])) {
        const index = this.list.findIndex((t) => t.id === this.shown[0]);
        const other = this.list[index + 1] ?? this.list[index - 1] ?? this.list[index];
        this.shown[1] = other ? other.id : null;
      }
    } else {
      if (this.focused === 1) this.shown[0] = this.shown[1] ?? this.shown[0];
      this.shown[1] = null;
      this.focused = 0;
    }
    this.changed();
  }

  // Removes a tab; a pane that showed it shows its right neighbour, else its left one.
  close(id: string): void {
    const index = this.list.findIndex((t) => t.id === id);
    if (index < 0) return;
    this.list.splice(index, 1);
    const neighbour = this.list[index] ?? this.list[index - 1];
    for (const pane of [0, 1] as const) {
      if (this.shown[pane] !== id) continue;
      this.shown[pane] = pane === 1 && !this.dualView ? null : neighbour ? neighbour.id : null;
    }
    this.changed();
  }

  closeAll(): void {
    this.list = [];
    this.shown = [null, null];
    this.focused = 0;
    this.changed();
  }

  // Next or previous tab of the list, wrapping around; nothing with fewer than two tabs.
  cycle(direction: 1 | -1): void {
    if (this.list.length < 2) return;
    const index = this.list.findIndex((t) => t.id === this.shown[this.focused]);
    const next = index < 0 ? 0 : (index + direction + this.list.length) % this.list.length;
    this.activate(this.list[next].id);
  }

  // The document was read: its text becomes the saved state.
  loaded(id: string, fields: Partial<Pick<Tab, "text" | "kind" | "head" | "loadError">>): void {
    const tab = this.get(id);
    if (!tab) return;
    Object.assign(tab, fields);
    tab.savedText = fields.text ?? tab.savedText;
    tab.loaded = true;
    tab.modified = false;
    tab.changedOnDisk = false;
    this.changed();
  }

  // The document is read again the next time it is shown.
  unload(id: string): void {
    const tab = this.get(id);
    if (!tab || tab.modified) return;
    tab.loaded = false;
    this.changed();
  }

  // An edit in a view.
  edit(id: string, text: string): void {
    const tab = this.get(id);
    if (!tab || tab.readOnly) return;
    tab.text = text;
    const modified = text !== tab.savedText;
    if (modified === tab.modified) return;
    tab.modified = modified;
    if (!modified) tab.changedOnDisk = false;
    this.changed();
  }

  // The file on disk has new text that replaces what the tab shows (a reload).
  replaceText(id: string, text: string): void {
    const tab = this.get(id);
    if (!tab) return;
    tab.text = text;
    tab.savedText = text;
    tab.modified = false;
    tab.changedOnDisk = false;
    tab.loaded = true;
    this.changed();
  }

  // The tab's text reached disk (at `path`, for "Save As" a new one).
  saved(id: string, text: string, path?: string, info?: Pick<Tab, "type" | "kind" | "source">): void {
    const tab = this.get(id);
    if (!tab) return;
    tab.savedText = text;
    tab.modified = tab.text !== undefined && tab.text !== text;
    tab.changedOnDisk = false;
    if (path !== undefined && path !== tab.path) {
      tab.path = path;
      tab.title = basename(path);
      if (info) Object.assign(tab, info);
    }
    this.changed();
  }

  markChangedOnDisk(id: string, changed = true): void {
    const tab = this.get(id);
    if (!tab || tab.changedOnDisk === changed) return;
    tab.changedOnDisk = changed;
    this.changed();
  }

  setScroll(id: string, ratio: number): void {
    const tab = this.get(id);
    if (tab) tab.scrollY = Math.min(1, Math.max(0, ratio));
  }

  // A file or folder was renamed or moved: tabs at or below the old path follow it.
  moved(oldPath: string, newPath: string): void {
    let any = false;
    for (const tab of this.list) {
      if (tab.path === "" || !isInside(oldPath, tab.path)) continue;
      const rest = relativeTo(oldPath, tab.path) ?? "";
      tab.path = rest === "" ? newPath : joinPath(newPath, rest);
      tab.title = basename(tab.path);
      any = true;
    }
    if (any) this.changed();
  }

  report(): OpenTabRef[] {
    const active = this.shown[this.focused];
    return this.list.map((tab) => ({ id: tab.id, title: tab.title, modified: tab.modified, active: tab.id === active }));
  }
}
