import type { MountedView, ViewDocument, ViewHost, ViewMode } from "../base/view";
import { invoke, listen, onBeforeExit, windowLabel } from "../ipc";
import { button, el } from "../ui/dom";
import type { MenuItem } from "../ui/contextMenu";
import { buildLayout, type Layout } from "../ui/layout";
import { choose, confirmDialog, setModalHost } from "../ui/modal";
import { mountNotices } from "../ui/noticesView";
import { PaneHost } from "../ui/panes";
import { connectDialog, type ConnectStart } from "../ui/remoteConnect";
import { renderStartPage } from "../ui/startPage";
import { FileTree } from "../ui/tree";
import { handleAiFileEdit, handleApplyEditReload } from "./agentEvents";
import { fileTypeForPath, isEditable } from "../base/fileKinds";
import { FileClipboard } from "./fileClipboard";
import { EDIT_LIMIT, loadDocument, saveTextFile } from "../base/documents";
import { appendJournal, isElsewhere, type JournalTrigger } from "../base/writeJournal";
import { translations, t } from "../base/i18n";
import { logLine } from "../base/log";
import { clampSplit, freshRecord, isReadOnlyError, MetaSaver, recordWith, restoreFromRecord, type WorkspaceRecord } from "../base/meta";
import { menuLabel } from "./menuLabels";
import { MenuRouter } from "./menuRouter";
import { errorText, isMissingCommand, native, type FileInfo } from "../base/native";
import { NoticeStore, type NoticeAction } from "../base/notices";
import { setPage, type Page } from "../base/page";
import { basename, dirname, isInside, joinPath, relativeTo, samePath } from "../base/paths";
import { fileServerUrl } from "../views/paths";
import { isOpenableRecent, normalizeRecent, touchRecent, withoutRecent, type RecentEntry } from "../base/recent";
import {
  connectSession, folderLabel, hostAliases, HealthWatch, HEALTH_LIMIT_MS, isRemoteAddress, listFolders, parseRemote, parseRemoteRecent, remoteCalls,
  remoteName, type RemoteSession,
} from "../base/remote";
import { homeDir, openDialog, saveDialog } from "../base/shellPlugins";
import { TabStore, type PaneIndex, type Tab } from "../base/tabs";
import { Debouncer, realTimers } from "../base/timers";
import { kindForPath, mountLoadingPreview, mountView, prepareViews, readTabText } from "../views/loader";
import { isLivePath, liveFsCalls, livePath } from "../base/liveFiles";
import { LiveSession } from "./live/session";

const PREVIEW_ABOVE_BYTES = 1024 * 1024;
import { livePreviewTitle, markLivePreview } from "../views/preview/folders";
import { foldersToRelist, foldersToWatch, watchChanges } from "./watchSet";
import { clampZoom, stepZoom, ZOOM_DEFAULT } from "../base/zoom";

// The main window's page: one workspace (or none, and then the start page), its tree, its tabs
// in one or two panes, and everything the app menu asks of them.
export class Workbench implements Page {
  readonly label = windowLabel();
  readonly layout: Layout;
  readonly tabs = new TabStore();
  readonly notices = new NoticeStore();
  readonly clipboard = new FileClipboard();
  readonly router: MenuRouter;
  readonly tree: FileTree;
  readonly panes: [PaneHost, PaneHost];

  root: string | undefined;
  // The agent session of a workspace on an SSH host; its root is "remote:{session}:{folder}".
  remote: RemoteSession | undefined;
  // A workspace of the person's home desktop, reached over the live channel; its root is
  // "live:{folder there}".
  live: LiveSession | undefined;
  private health: HealthWatch | undefined;
  private port: number | undefined;
  private record: WorkspaceRecord | undefined;
  private readOnly = false;
  private watched = new Set<string>();
  private watchQueue: Promise<void> = Promise.resolve();
  zoom: [number, number] = [ZOOM_DEFAULT, ZOOM_DEFAULT];
  viewMode: ViewMode = "preview";
  private sidebarHidden = false;
  private splitRatio: number | undefined;
  recent: RecentEntry[] = [];
  private readonly saver: MetaSaver;
  private lastReport = "";
  private lastActivePath: string | null | undefined = undefined;
  private changedPaths = new Set<string>();
  private readonly changeDebouncer: Debouncer;
  private readonly scrollDebouncer: Debouncer;
  private pendingScroll: number | undefined;
  private lastFocusRefresh = 0;
  private opening = false;
  private darkQuery = window.matchMedia("(prefers-color-scheme: dark)");
  // Extra actions of the tree's context menu and the workspace lifecycle, set by their modules.
  onWorkspaceOpened: ((root: string) => void)[] = [];
  onWorkspaceClosed: ((root: string) => void)[] = [];
  // Controls other modules keep at the end of the status line.
  statusExtras: HTMLElement[] = [];
  // Further items of the tree's context menu for the chosen entries, added by feature modules.
  fileMenuExtras: ((targets: FileInfo[]) => Promise<MenuItem[]>)[] = [];

  constructor(app: HTMLElement) {
    // Features below the composition (the agent link, the marks, the panels) reach the page here.
    setPage(this);
    this.layout = buildLayout(app);
    setModalHost(this.layout.overlay);
    mountNotices(this.layout.overlay, this.notices);
    this.router = new MenuRouter({
      focused: () => this.isFocused(),
      notice: (text) => this.notices.show(text),
      onError: (id, error) => this.notices.error(`${menuLabel(id)}: ${errorText(error)}`),
    });
    // The agent sidebar has no menu item of its own; its button sits in the status line.
    this.statusExtras.push(button(t("status.agent"), () => void this.router.run("toggle_agent_sidebar"), { class: "status-frame-button", id: "toggle-agent-sidebar", title: t("status.agentTitle") }));
    this.saver = new MetaSaver(
      (record) => (this.root ? native.metaWrite(this.root, record) : Promise.resolve(null)).then(() => undefined),
      (error) => this.metaSaved(error),
    );
    this.changeDebouncer = new Debouncer(150, () => void this.processChanges());
    this.scrollDebouncer = new Debouncer(300, () => {
      if (this.pendingScroll !== undefined) native.activeDocScroll(this.pendingScroll).catch(() => undefined);
      this.pendingScroll = undefined;
      this.scheduleMetaSave();
    });

    this.tree = new FileTree({
      list: (path) =>
        this.remote && isRemoteAddress(path) ? this.remote.list(path)
          : this.live && isLivePath(path) ? this.live.list(path)
          : native.listFiles(path),
      openFile: (entry) => void this.openFile(entry.path),
      expandedChanged: () => this.updateWatches(),
      contextMenu: (event, targets, folder) => this.fileMenu?.(event, targets, folder),
      drop: (sources, dest, copy) => void this.fileActions?.transfer(sources, dest, copy),
      rename: (path, name) => this.fileActions?.rename(path, name) ?? Promise.resolve(false),
      remove: (paths) => void this.fileActions?.remove(paths),
      clipboard: (action, paths) => void this.fileActions?.toClipboard(paths, action === "cut"),
      paste: (dest) => void this.fileActions?.paste(dest),
      rootFailed: (error) => this.rootFailed(error),
    });
    this.layout.treeHost.append(this.tree.element);

    const paneContext = {
      ensureLoaded: (tab: Tab) => this.ensureLoaded(tab),
      documentFor: (tab: Tab) => this.documentFor(tab),
      hostFor: (tab: Tab) => this.hostFor(tab),
      mount: mountView,
      mode: () => (this.tabs.dual ? "preview" : this.viewMode),
      zoom: () => this.zoom[0],
      theme: () => this.theme(),
      // Only a large file is worth a second, partial read while the whole of it comes in.
      preview: (tab: Tab, container: HTMLElement) =>
        (this.tree.entry(tab.path)?.size ?? 0) < PREVIEW_ABOVE_BYTES || isRemoteAddress(tab.path) || isLivePath(tab.path)
          ? Promise.resolve(undefined)
          : mountLoadingPreview(container, tab.path, tab.kind, (bytes) => native.readFileHead(tab.path, bytes), {
              zoom: this.zoom[this.tabs.focusedPane],
              theme: this.theme(),
            }, native.countCsvRows),
    };
    this.panes = [
      new PaneHost(0, { ...paneContext, zoom: () => this.zoom[0] }, () => this.tabs.focusPane(0)),
      new PaneHost(1, { ...paneContext, zoom: () => this.zoom[1] }, () => this.tabs.focusPane(1)),
    ];
    this.layout.panes.append(this.panes[0].element, this.panes[1].element);

    this.tabs.subscribe(() => this.tabsChanged());
    this.bindFrame();
    this.bindEvents();
    this.renderToolbar();
    this.renderPanes();
    this.renderStatus();
    // What is drawn once follows a change of the interface language.
    translations.subscribe(() => this.languageChanged());
  }

  private languageChanged(): void {
    const agent = this.statusExtras.find((b) => b.id === "toggle-agent-sidebar");
    if (agent) {
      agent.textContent = t("status.agent");
      agent.title = t("status.agentTitle");
    }
    this.renderToolbar();
    this.renderTabBar();
    this.renderChangedBar();
    // The start page only while it is shown (it is empty before the window knows what to show).
    if (!this.layout.start.hidden && this.layout.start.childElementCount > 0) this.showStartPage();
    if (!this.layout.workbench.hidden) this.renderSidebarTools();
    this.renderStatus();
  }

  // Set by the file actions module.
  newFolderHere: (() => Promise<void>) | undefined;
  newFileHere: (() => Promise<void>) | undefined;
  fileMenu: ((event: MouseEvent, targets: FileInfo[], folder: string) => void) | undefined;
  fileActions:
    | {
        transfer(sources: string[], dest: string, copy: boolean): Promise<void>;
        rename(path: string, name: string): Promise<boolean>;
        remove(paths: string[]): Promise<void>;
        toClipboard(paths: string[], cut: boolean): Promise<void>;
        paste(dest: string): Promise<void>;
      }
    | undefined;

  mounted(): void {
    this.showStartPage();
    void prepareViews();
  }

  // A theme the person chose in the settings, over the system's.
  themeOverride: "light" | "dark" | undefined;

  theme(): "light" | "dark" {
    return this.themeOverride ?? (this.darkQuery.matches ? "dark" : "light");
  }

  notice(text: string, action?: NoticeAction): void {
    this.notices.show(text, { action });
  }

  // ---------------------------------------------------------------------------------------
  // Focus

  // This window's own answer: the native side's focus of this window's label.
  async isFocused(): Promise<boolean | undefined> {
    if (!this.label) return undefined;
    const rows = await native.listWindows();
    const mine = rows.find((row) => row.label === this.label);
    return mine ? mine.is_focused : undefined;
  }

  // ---------------------------------------------------------------------------------------
  // Workspaces

  get hasWorkspace(): boolean {
    return this.root !== undefined;
  }

  async loadRecent(): Promise<void> {
    try {
      this.recent = normalizeRecent(await native.recentRead());
    } catch (error) {
      logLine("recent", `read failed: ${errorText(error)}`);
      this.recent = [];
    }
    if (!this.root) this.showStartPage();
  }

  private async writeRecent(): Promise<void> {
    try {
      await native.recentWrite(this.recent);
    } catch (error) {
      logLine("recent", `write failed: ${errorText(error)}`);
    }
  }

  async forgetRecent(entry: RecentEntry): Promise<void> {
    this.recent = withoutRecent(this.recent, entry.path);
    await this.writeRecent();
    if (!this.root) this.showStartPage();
  }

  // A folder chosen by the person (menu, start page, a path opened from the desktop): this
  // window's workspace while it has none, else a workspace in a new window.
  async openFolder(path: string): Promise<boolean> {
    if (this.root && samePath(this.root, path)) return true;
    if (this.root) {
      try {
        await native.openWorkspaceInNewWindow(path);
      } catch (error) {
        this.notices.error(errorText(error));
        return false;
      }
      return true;
    }
    return this.openWorkspace(path);
  }

  // Claim → sidecar sweep (not awaited) → listing → file server → watching → record → recent.
  async openWorkspace(path: string, options: { quiet?: boolean } = {}): Promise<boolean> {
    if (isLivePath(path)) return this.openLive(path, options);
    if (this.root || this.opening) return false;
    this.opening = true;
    try {
      try {
        await native.claimWorkspace(path);
      } catch (error) {
        // Another window holds it (and was brought forward); this one stays as it was.
        this.notices.error(errorText(error));
        return false;
      }
      native.migrateSidecars(path).then(
        (count) => {
          if (count > 0) logLine("sidecar", `migrated ${count} legacy file(s)`);
        },
        () => logLine("sidecar", "migrate failed"),
      );
      let entries: FileInfo[];
      try {
        timing("list-start");
        entries = await native.listFiles(path);
        timing("list-answer");
      } catch (error) {
        await native.releaseWorkspace(path).catch(() => undefined);
        if (!options.quiet) this.notices.error(`${basename(path)}: ${errorText(error)}`);
        return false;
      }
      this.root = path;
      this.readOnly = false;
      this.showWorkbench();
      this.tree.setRoot(path, entries);
      requestAnimationFrame(() => timing("tree-painted"));
      try {
        this.port = await native.startServer(path);
      } catch (error) {
        this.port = undefined;
        logLine("workspace", `file server not started: ${errorText(error)}`);
      }
      void this.updateWatches();
      await this.restoreRecord(path);
      this.recent = touchRecent(this.recent, { path, tabCount: this.tabs.tabs.length }, new Date());
      await this.writeRecent();
      for (const hook of this.onWorkspaceOpened) hook(path);
      this.reportTabs(true);
      return true;
    } finally {
      this.opening = false;
    }
  }

  // A folder on an SSH host: an agent session is opened (the first one on a host copies the agent
  // there) and the folder listed. What a local folder gets from this machine is left out: the
  // window's claim and the sweep that follows it, the sidecar migration, the file server, the
  // folder watching and the workspace record. `wanted` turning false (the person stopped
  // waiting) closes a session that arrives too late.
  async openRemote(alias: string, folder: string, wanted: () => boolean = () => true): Promise<void> {
    if (this.root || this.opening) throw new Error(t("remote.busy"));
    this.opening = true;
    try {
      const { session, entries } = await connectSession(remoteCalls, alias, folder);
      if (!wanted()) {
        await session.close();
        return;
      }
      this.remote = session;
      this.showAwayRoot(session.root, entries);
      this.recent = touchRecent(this.recent, { path: session.recentPath, name: remoteName(alias, folder), tabCount: 0 }, new Date());
      await this.writeRecent();
      this.startHealth();
      for (const hook of this.onWorkspaceOpened) hook(session.root);
      this.reportTabs(true);
    } finally {
      this.opening = false;
    }
  }

  // A workspace kept by another machine (an SSH host, the home desktop): none of a local
  // folder's zoom, split or record carries over to it.
  private showAwayRoot(root: string, entries: FileInfo[]): void {
    this.root = root;
    this.readOnly = false;
    this.record = undefined;
    this.zoom = [ZOOM_DEFAULT, ZOOM_DEFAULT];
    this.splitRatio = undefined;
    this.applySplit();
    this.showWorkbench();
    this.tree.setRoot(root, entries, { remote: true });
  }

  // A workspace of the home desktop. What this machine keeps for a local folder is left out, as
  // for a folder on an SSH host: the claim and the sidecar sweep, the file server, the watching,
  // the workspace record and the recent list (the other desktop keeps its own).
  async openLive(root: string, options: { quiet?: boolean } = {}): Promise<boolean> {
    if (this.root || this.opening) return false;
    this.opening = true;
    try {
      const folder = livePath(root);
      const session = new LiveSession(folder, basename(folder) || folder, liveFsCalls(undefined, () => t("live.notConnected")));
      let entries: FileInfo[];
      try {
        entries = await session.list(session.root);
      } catch (error) {
        if (!options.quiet) this.notices.error(`${session.name}: ${errorText(error)}`);
        return false;
      }
      this.live = session;
      this.showAwayRoot(session.root, entries);
      for (const hook of this.onWorkspaceOpened) hook(session.root);
      this.reportTabs(true);
      return true;
    } finally {
      this.opening = false;
    }
  }

  private startHealth(): void {
    this.health?.stop();
    const session = this.remote;
    if (!session) return;
    this.health = new HealthWatch(() => session.exists(session.root), (reason) => {
      if (this.remote !== session) return;
      const error = reason.timedOut
        ? t("remote.noAnswer", { seconds: HEALTH_LIMIT_MS / 1000 })
        : reason.missing ? t("remote.folderGone") : (reason.error ?? "");
      this.remoteLost(error);
    }, realTimers);
    this.health.start();
  }

  private reconnecting = false;

  // The host stopped answering: the tree says so and offers to connect again.
  private remoteLost(error: string): void {
    const session = this.remote;
    if (!session || this.reconnecting) return;
    this.health?.stop();
    logLine("remote", `${session.alias}: ${error}`);
    this.tree.setDisconnected({ host: session.alias, error, reconnecting: false }, () => void this.reconnectRemote());
  }

  // Closes the dead session and opens the same folder under a new one; open tabs and expanded
  // folders follow the new addresses.
  async reconnectRemote(): Promise<boolean> {
    const session = this.remote;
    if (!session || this.reconnecting) return false;
    this.reconnecting = true;
    this.health?.stop();
    const host = session.alias;
    this.tree.setDisconnected({ host, error: "", reconnecting: true });
    const oldRoot = session.root;
    const expanded = [...this.tree.expanded];
    await session.close();
    let next: Awaited<ReturnType<typeof connectSession>>;
    try {
      next = await connectSession(remoteCalls, session.alias, session.folder);
    } catch (error) {
      this.reconnecting = false;
      if (this.remote === session)
        this.tree.setDisconnected({ host, error: errorText(error), reconnecting: false }, () => void this.reconnectRemote());
      return false;
    }
    this.reconnecting = false;
    if (this.remote !== session) {
      // The workspace was closed meanwhile.
      await next.session.close();
      return false;
    }
    this.remote = next.session;
    this.root = next.session.root;
    this.tabs.moved(oldRoot, this.root);
    this.tree.setRoot(this.root, next.entries, { remote: true });
    for (const folder of expanded) {
      const rest = relativeTo(oldRoot, folder);
      if (rest) void this.tree.expand(joinPath(this.root, rest));
    }
    this.showWorkbench();
    this.startHealth();
    return true;
  }

  // The window is about to close: the record's delayed save is written and the agent session
  // ends now rather than with the process (a closing window may not get to its page's last
  // events).
  async beforeWindowCloses(): Promise<void> {
    await this.saver.flush();
    this.health?.stop();
    await this.remote?.close();
  }

  async connectSsh(start: ConnectStart = {}): Promise<boolean> {
    return connectDialog({
      hosts: async () => hostAliases(await remoteCalls.hosts()),
      folders: (alias, folder) => listFolders(remoteCalls, alias, folder),
      connect: (alias, folder, wanted) => this.openRemote(alias, folder, wanted),
    }, start);
  }

  private async restoreRecord(root: string): Promise<void> {
    let record: WorkspaceRecord | null = null;
    try {
      record = await native.metaRead(root);
    } catch (error) {
      logLine("workspace", `record not read: ${errorText(error)}`);
    }
    this.record = record ?? freshRecord(new Date());
    const restored = restoreFromRecord(this.record, root);
    this.zoom = [restored.zoom, restored.zoom];
    this.splitRatio = restored.sidebarSplitRatio;
    this.applySplit();
    let active: Tab | undefined;
    for (const t of restored.tabs) {
      // A live preview's tab holds its project folder: shown again, it starts the server again.
      const preview = t.type === "preview";
      if (preview) markLivePreview(t.path);
      const tab = this.tabs.open(t.path, {
        type: t.type,
        kind: preview ? "preview" : kindForPath(t.path),
        source: t.source,
        scrollY: t.scrollY,
        background: true,
        ...(preview ? { title: livePreviewTitle(t.path) } : {}),
      });
      if (t.active) active = tab;
    }
    if (active) this.tabs.activate(active.id);
    this.renderStatus();
  }

  async closeWorkspace(options: { force?: boolean } = {}): Promise<boolean> {
    const root = this.root;
    if (!root) return true;
    if (!options.force && !(await this.confirmDiscard(this.tabs.tabs.filter((t) => t.modified)))) return false;
    await this.saver.flush();
    this.saver.cancel();
    const remote = this.remote;
    const tabCount = this.tabs.tabs.length;
    if (!this.live)
      this.recent = touchRecent(
        this.recent,
        remote ? { path: remote.recentPath, name: remoteName(remote.alias, remote.folder), tabCount } : { path: root, tabCount },
        new Date(),
      );
    const live = this.live;
    this.root = undefined;
    this.remote = undefined;
    this.live = undefined;
    this.health?.stop();
    this.health = undefined;
    this.record = undefined;
    this.zoom = [ZOOM_DEFAULT, ZOOM_DEFAULT];
    for (const hook of this.onWorkspaceClosed) hook(root);
    if (remote) void remote.close();
    else if (!live) native.releaseWorkspace(root).catch(() => undefined);
    if (this.port !== undefined) native.stopServer(this.port).catch(() => undefined);
    this.port = undefined;
    this.panes[0].dropAll();
    this.panes[1].dropAll();
    this.tabs.setDual(false);
    this.tabs.closeAll();
    this.tree.setRoot("");
    void this.updateWatches();
    await this.writeRecent();
    this.showStartPage();
    return true;
  }

  private rootFailed(error: string): void {
    const root = this.root;
    if (!root) return;
    if (this.remote) {
      // A host that stopped answering is reconnected, not closed: the tabs keep their text.
      this.remoteLost(error);
      return;
    }
    if (this.live) {
      // The other desktop may answer again; what is open stays, and the tree shows why it is empty.
      this.notices.error(t("wb.folderGone", { error }));
      return;
    }
    if (this.tabs.tabs.some((t) => t.modified)) {
      // Unsaved work stays where it is; the tree shows why it is empty.
      this.notices.error(t("wb.folderGone", { error }));
      return;
    }
    this.notices.error(`${basename(root)} was closed: ${error}`);
    void this.closeWorkspace({ force: true });
  }

  // "Discard unsaved changes?" for the given tabs; true when nothing unsaved is in the way.
  async confirmDiscard(modified: Tab[]): Promise<boolean> {
    if (modified.length === 0) return true;
    const names = modified.map((t) => t.title).join(", ");
    return confirmDialog(
      t("wb.unsavedTitle"),
      modified.length === 1 ? t("wb.discardOne", { names }) : t("wb.discardMany", { count: modified.length, names }),
      t("wb.discard"),
      true,
    );
  }

  private metaSaved(error: string | undefined): void {
    const readOnly = isReadOnlyError(error);
    if (error !== undefined && !readOnly) logLine("workspace", `record not saved: ${error}`);
    if (readOnly !== this.readOnly) {
      this.readOnly = readOnly;
      this.renderStatus();
    }
  }

  scheduleMetaSave(): void {
    const root = this.root;
    if (!root || root.startsWith("remote:") || isLivePath(root)) return;
    this.saver.schedule(() => {
      const active = this.tabs.active?.id;
      this.record = recordWith(this.record ?? freshRecord(new Date()), root, {
        tabs: this.tabs.tabs.map((t) => ({ path: t.path, type: t.type, source: t.source, scrollY: t.scrollY, active: t.id === active })),
        zoom: this.zoom[0],
        sidebarSplitRatio: this.splitRatio,
      });
      return this.record;
    });
  }

  // ---------------------------------------------------------------------------------------
  // Opening paths and files

  // A path handed to the app from outside: a folder becomes a workspace, a file a tab, a path
  // that is gone says so.
  async openPath(path: string): Promise<void> {
    let isFolder = false;
    try {
      isFolder = await native.probePathFast(path);
    } catch {
      isFolder = false;
    }
    if (isFolder) {
      await this.openFolder(path);
      return;
    }
    try {
      await native.readFileHead(path, 0);
    } catch (error) {
      this.notices.error(t("wb.cannotOpen", { path, error: errorText(error) }));
      return;
    }
    await this.openFile(path);
  }

  async drainOpenPaths(): Promise<void> {
    let paths: string[];
    try {
      paths = await native.takePendingOpenPaths();
    } catch (error) {
      logLine("open-path", `could not take the queued paths: ${errorText(error)}`);
      return;
    }
    for (const path of paths) await this.openPath(path);
  }

  // Opens (or shows) a file in a tab of the focused pane.
  async openFile(path: string, line?: number): Promise<Tab> {
    const inside = this.root !== undefined && isInside(this.root, path);
    const tab = this.tabs.open(path, {
      type: fileTypeForPath(path),
      kind: kindForPath(path),
      source: inside ? "workspace" : "outside",
    });
    if (line !== undefined) {
      const view = await this.panes[this.tabs.focusedPane].whenReady(tab.id);
      view?.gotoLine(line);
    }
    return tab;
  }

  private readingTabs = new Map<string, Promise<Tab | undefined>>();

  ensureLoaded(tab: Tab): Promise<Tab | undefined> {
    if (tab.loaded) return Promise.resolve(tab);
    let pending = this.readingTabs.get(tab.id);
    if (!pending) {
      pending = (async () => {
        timing("read-start");
        const remote = this.remote;
        const live = this.live;
        const loaded = await loadDocument(tab.path, live && isLivePath(tab.path) ? {
          readFile: (p) => live.readText(p),
          readFileHead: (p, bytes) => live.readHead(p, bytes),
          sizeOf: (p) => this.tree.entry(p)?.size,
          kindForPath,
        } : remote && isRemoteAddress(tab.path) ? {
          readFile: (p) => remote.readText(p),
          readFileHead: (p, bytes) => remote.readHead(p, bytes),
          sizeOf: (p) => this.tree.entry(p)?.size,
          kindForPath,
        } : {
          readFile: async (p) => {
            timing("read-file-start");
            const inWorkspace = this.root !== undefined && isInside(this.root, p);
            const server = inWorkspace && this.port !== undefined && tab.source === "workspace"
              ? fileServerUrl(`http://127.0.0.1:${this.port}/`, this.root!, p) : undefined;
            const text = await readTabText(p, tab.kind, inWorkspace, native.readFile, server);
            timing("read-file-answer");
            return text;
          },
          readFileHead: (p, bytes) => native.readFileHead(p, bytes),
          sizeOf: (p) => this.tree.entry(p)?.size ?? (this.root && isInside(this.root, p) ? sizeThroughLocalFiles(p) : undefined),
          kindForPath,
        });
        timing("read-answer");
        this.readingTabs.delete(tab.id);
        if (!this.tabs.get(tab.id)) return undefined;
        this.tabs.loaded(tab.id, { kind: loaded.kind, text: loaded.text, head: loaded.head, loadError: loaded.error });
        if (loaded.notice) this.notices.show(`${tab.title}: ${loaded.notice}`);
        return this.tabs.get(tab.id);
      })();
      this.readingTabs.set(tab.id, pending);
    }
    return pending;
  }

  documentFor(tab: Tab): ViewDocument {
    const doc: ViewDocument = {
      path: tab.path,
      kind: tab.kind,
      text: tab.text,
      workspaceRoot: tab.source === "workspace" && this.root ? this.root : "",
    };
    if (tab.head) {
      doc.headBytes = tab.head.bytes;
      if (tab.head.size !== undefined) doc.fileSize = tab.head.size;
    }
    if (this.port !== undefined && tab.source === "workspace") doc.fileServerBase = `http://127.0.0.1:${this.port}/`;
    if (tab.readOnly) doc.readOnly = true;
    return doc;
  }

  hostFor(tab: Tab): ViewHost {
    return {
      onTextChange: (text) => this.tabs.edit(tab.id, text),
      openPath: (path, line) => void this.openFile(path, line),
      openCopy: (path, title) =>
        void this.tabs.open(path, { type: fileTypeForPath(path), kind: kindForPath(path), source: "outside", title, readOnly: true }),
      openExternal: (url) => {
        if (!/^(https?:|mailto:|tel:)/i.test(url)) return;
        native.openExternal(url).catch((error) => this.notices.error(errorText(error)));
      },
      onScroll: (ratio) => {
        this.tabs.setScroll(tab.id, ratio);
        if (this.tabs.active?.id === tab.id) {
          this.pendingScroll = ratio;
          this.scrollDebouncer.trigger();
        }
      },
      notice: (text) => this.notices.show(text),
      runMenu: (id) => void this.router.run(id),
      // A remote file's bytes come through its agent session; local files are read by the views.
      ...(isRemoteAddress(tab.path)
        ? {
            readFileBytes: (path: string) =>
              this.remote ? this.remote.readBase64(path) : Promise.reject(new Error(t("remote.notConnected"))),
          }
        : isLivePath(tab.path)
          ? {
              readFileBytes: (path: string) =>
                this.live ? this.live.readBase64(path) : Promise.reject(new Error(t("live.notConnected"))),
            }
          : {}),
    };
  }

  // The views that show a tab, in either pane.
  viewsOf(tabId: string): MountedView[] {
    return this.panes.map((p) => p.viewOf(tabId)).filter((v): v is MountedView => v !== undefined);
  }

  activeView(): MountedView | undefined {
    return this.panes[this.tabs.focusedPane].currentView();
  }

  // The newest text of a tab: what its view holds (line endings as in the file), else the store's.
  currentText(tab: Tab): string | undefined {
    for (const view of this.viewsOf(tab.id)) {
      const text = view.getText();
      if (text !== undefined) return text;
    }
    return tab.text;
  }

  // A tab's text was replaced from disk: every view showing it takes the new text.
  textReplaced(tab: Tab): void {
    for (const view of this.viewsOf(tab.id)) view.setText(tab.text ?? "");
  }

  // ---------------------------------------------------------------------------------------
  // Saving

  private writeDeps = {
    home: () => homeDir(),
    exists: async (path: string) => {
      try {
        await native.readFileHead(path, 0);
        return true;
      } catch {
        return false;
      }
    },
    backup: (src: string, dest: string) => native.backupFileCopy(src, dest).then(() => undefined),
    // The file-system plugin replaces the file whole, keeping its mode and a link to it; it
    // writes only inside this window's workspace, "~/.corvane" and the temporary folder.
    write: (path: string, text: string) =>
      invoke("plugin:fs|write_text_file", { path, data: text }).then(() => undefined),
    now: () => new Date(),
  };

  // A file on the host is written whole through the agent session. No backup copy is kept for it:
  // the backup folder is on this machine and the agent offers no copy on the host.
  private remoteWriteDeps() {
    const remote = this.remote;
    const gone = () => Promise.reject(new Error(t("remote.notConnected")));
    return {
      home: async () => undefined,
      exists: (path: string) => (remote ? remote.exists(path) : gone()),
      backup: () => gone(),
      write: (path: string, text: string) => (remote ? remote.writeText(path, text) : gone()),
      now: () => new Date(),
    };
  }

  // The text a write replaces, for the write journal: none for a new or unreadable file and for
  // files kept elsewhere (remote and live workspaces).
  private async previousText(path: string): Promise<string | null> {
    if (isRemoteAddress(path) || isElsewhere(path)) return null;
    try {
      return await native.readFileHead(path, EDIT_LIMIT + 1);
    } catch {
      return null;
    }
  }

  private journal(path: string, trigger: JournalTrigger, before: string | null, after: string): void {
    void appendJournal({ invoke: (cmd, args) => invoke(cmd, args), now: () => new Date() }, path, trigger, before, after);
  }

  // Saves a tab; false when it was not saved (cancelled or failed; the tab stays modified).
  async save(tab: Tab, options: { as?: boolean; trigger?: JournalTrigger } = {}): Promise<boolean> {
    if (tab.source === "untitled" || options.as) return this.saveAs(tab);
    if (tab.readOnly) {
      this.notices.show(`${tab.title} is a read-only copy; Save As keeps it elsewhere.`);
      return false;
    }
    if (!tab.loaded || tab.head || !isEditable(tab.kind)) return true;
    const text = this.currentText(tab) ?? "";
    if (tab.changedOnDisk) {
      const overwrite = await confirmDialog(
        t("wb.changedOnDiskTitle"),
        t("wb.changedOnDiskBody", { title: tab.title }),
        t("wb.overwrite"),
        true,
      );
      if (!overwrite) return false;
    }
    if (isLivePath(tab.path)) return this.saveLive(tab, text);
    const before = await this.previousText(tab.path);
    try {
      await saveTextFile(tab.path, text, isRemoteAddress(tab.path) ? this.remoteWriteDeps() : this.writeDeps);
    } catch (error) {
      this.journal(tab.path, options.trigger ?? "save", before, text);
      this.notices.error(`${tab.title} was not saved: ${errorText(error)}`);
      return false;
    }
    this.journal(tab.path, options.trigger ?? "save", before, text);
    this.tabs.saved(tab.id, text);
    return true;
  }

  // A document of the home desktop: written there (which keeps its own backup copy), based on the
  // copy that was read. When the file changed there since, nothing is written and the tab stays
  // unsaved with the bar of a file changed on disk: reload theirs, or keep mine and save again.
  private async saveLive(tab: Tab, text: string): Promise<boolean> {
    const live = this.live;
    if (!live) {
      this.notices.error(`${tab.title} was not saved: ${t("live.notConnected")}`);
      return false;
    }
    let outcome: Awaited<ReturnType<LiveSession["save"]>>;
    try {
      outcome = await live.save(tab.path, text);
    } catch (error) {
      this.notices.error(`${tab.title} was not saved: ${errorText(error)}`);
      return false;
    }
    if ("conflict" in outcome) {
      const current = this.tabs.get(tab.id);
      if (current) {
        if (outcome.text !== null) this.diskText.set(current.id, outcome.text);
        this.tabs.markChangedOnDisk(current.id);
      }
      return false;
    }
    this.tabs.saved(tab.id, text);
    return true;
  }

  private async saveAs(tab: Tab): Promise<boolean> {
    // A remote file is saved as a local one; its folder on the host is no place to start from.
    const local = tab.path !== "" && !isRemoteAddress(tab.path) && !isLivePath(tab.path);
    const folder = local ? dirname(tab.path) : ((this.root && !this.remote && !this.live ? this.root : await homeDir()) ?? "");
    const name = tab.path !== "" ? basename(tab.path) : `${tab.title}.txt`;
    let target: string | null;
    try {
      target = await saveDialog({ title: t("wb.saveAs"), defaultPath: folder ? `${folder}/${name}` : name });
    } catch (error) {
      this.notices.error(errorText(error));
      return false;
    }
    if (!target) return false;
    const text = this.currentText(tab) ?? "";
    const before = await this.previousText(target);
    try {
      await saveTextFile(target, text, this.writeDeps);
    } catch (error) {
      this.journal(target, "save", before, text);
      this.notices.error(`${basename(target)} was not saved: ${errorText(error)}`);
      return false;
    }
    this.journal(target, "save", before, text);
    const other = this.tabs.byPath(target);
    if (other && other.id !== tab.id) {
      // The other tab showed the file now overwritten: it shows what was saved.
      this.tabs.replaceText(other.id, text);
      this.textReplaced(other);
    }
    const kind = kindForPath(target);
    this.tabs.saved(tab.id, text, target, {
      type: fileTypeForPath(target),
      kind: isEditable(kind) ? kind : "text",
      source: this.root && isInside(this.root, target) ? "workspace" : "outside",
    });
    this.tabs.edit(tab.id, text);
    if (this.root && isInside(this.root, target)) void this.tree.refresh(dirname(target));
    return true;
  }

  async saveAll(): Promise<void> {
    for (const tab of [...this.tabs.tabs]) if (tab.modified && tab.source !== "untitled") await this.save(tab, { trigger: "save-all" });
  }

  async closeTab(tab: Tab | undefined): Promise<void> {
    if (!tab) return;
    if (tab.modified) {
      const answer = await choose(
        t("wb.unsavedTitle"),
        t("wb.saveBeforeClose", { title: tab.title }),
        [
          { label: t("common.cancel"), value: "cancel" as const },
          { label: t("wb.dontSave"), value: "discard" as const, danger: true },
          { label: t("common.save"), value: "save" as const, primary: true },
        ],
        "cancel" as const,
      );
      if (answer === "cancel") return;
      if (answer === "save" && !(await this.save(tab))) return;
    }
    this.tabs.close(tab.id);
  }

  // ---------------------------------------------------------------------------------------
  // Changes on disk

  private fileChanged(payload: unknown): void {
    if (typeof payload !== "string" || payload === "") return;
    this.changedPaths.add(payload);
    this.changeDebouncer.trigger();
  }

  private async processChanges(): Promise<void> {
    const paths = [...this.changedPaths];
    this.changedPaths.clear();
    if (this.root) for (const folder of foldersToRelist(paths, this.tree.shownFolders())) void this.tree.refresh(folder);
    for (const path of paths) {
      const tab = this.tabs.byPath(path);
      if (tab) await this.reloadFromDisk(tab);
    }
  }

  // A tab's file changed on disk: an unmodified tab shows the new content; a modified one keeps
  // its text and offers to reload or keep it.
  async reloadFromDisk(tab: Tab): Promise<void> {
    if (!tab.loaded) return;
    if (!isEditable(tab.kind) || tab.head) {
      // Pictures and file heads are shown anew.
      for (const pane of this.panes) pane.drop(tab.id);
      this.tabs.unload(tab.id);
      return;
    }
    let text: string;
    try {
      text = await native.readFile(tab.path);
    } catch {
      return;
    }
    const current = this.tabs.get(tab.id);
    if (!current || text === current.savedText) return;
    if (!current.modified) {
      this.tabs.replaceText(current.id, text);
      this.textReplaced(current);
      return;
    }
    this.diskText.set(current.id, text);
    this.tabs.markChangedOnDisk(current.id);
  }

  private diskText = new Map<string, string>();

  private renderChangedBar(): void {
    const bar = this.layout.changedBar;
    const tab = this.tabs.active;
    if (!tab || !tab.changedOnDisk) {
      bar.hidden = true;
      bar.replaceChildren();
      return;
    }
    bar.hidden = false;
    bar.replaceChildren(
      el("span", { class: "changed-text" }, t("wb.changedBar", { title: tab.title })),
      button(t("wb.reload"), () => {
        const text = this.diskText.get(tab.id);
        this.diskText.delete(tab.id);
        if (text === undefined) return;
        this.tabs.replaceText(tab.id, text);
        this.textReplaced(tab);
      }, { class: "changed-reload" }),
      button(t("wb.keepMine"), () => {
        const text = this.diskText.get(tab.id);
        this.diskText.delete(tab.id);
        const current = this.tabs.get(tab.id);
        if (!current) return;
        // What is on disk is now the saved state the edits are measured against.
        if (text !== undefined) current.savedText = text;
        this.tabs.markChangedOnDisk(tab.id, false);
      }, { class: "changed-keep" }),
    );
  }

  // ---------------------------------------------------------------------------------------
  // Watching

  // Watches follow the tree's expanded folders and the folders of open documents; resolves
  // once the changes asked for so far are in place.
  updateWatches(): Promise<void> {
    const wanted = this.root && !this.remote && !this.live ? foldersToWatch(this.tree.shownFolders(), this.tabs.tabs.map((t) => t.path)) : new Set<string>();
    const { start, stop } = watchChanges(this.watched, wanted);
    if (start.length === 0 && stop.length === 0) return this.watchQueue;
    this.watched = wanted;
    return (this.watchQueue = this.watchQueue.then(async () => {
      for (const folder of stop) await native.stopWatching(folder).catch(() => undefined);
      for (const folder of start)
        await native.watchDirectory(folder).catch((error) => logLine("watch", `${folder}: ${errorText(error)}`));
    }));
  }

  // ---------------------------------------------------------------------------------------
  // Views, zoom, sidebar

  setViewMode(mode: ViewMode): void {
    this.viewMode = mode;
    if (this.tabs.dual) this.tabs.setDual(false);
    for (const pane of this.panes) pane.eachView((view) => view.setMode(mode));
    this.renderToolbar();
    this.renderStatus();
  }

  setDual(on: boolean): void {
    this.tabs.setDual(on);
    const mode: ViewMode = on ? "preview" : this.viewMode;
    for (const pane of this.panes) pane.eachView((view) => view.setMode(mode));
  }

  // "dual" while two panes show, else the mode of the documents.
  get mode(): ViewMode | "dual" {
    return this.tabs.dual ? "dual" : this.viewMode;
  }

  setZoom(pane: PaneIndex, percent: number): void {
    const zoom = clampZoom(percent);
    if (this.zoom[pane] === zoom) return;
    this.zoom[pane] = zoom;
    this.panes[pane].eachView((view) => view.setZoom(zoom));
    this.renderStatus();
    this.scheduleMetaSave();
  }

  zoomStep(direction: 1 | -1 | 0): void {
    const pane = this.tabs.focusedPane;
    this.setZoom(pane, direction === 0 ? ZOOM_DEFAULT : stepZoom(this.zoom[pane], direction));
  }

  toggleSidebar(): void {
    this.sidebarHidden = !this.sidebarHidden;
    this.layout.workbench.classList.toggle("sidebar-hidden", this.sidebarHidden);
  }

  private applySplit(): void {
    const ratio = this.splitRatio;
    if (ratio === undefined) this.layout.sidebar.style.removeProperty("--sidebar-ratio");
    else this.layout.sidebar.style.setProperty("--sidebar-ratio", String(clampSplit(ratio)));
  }

  // ---------------------------------------------------------------------------------------
  // Rendering

  showStartPage(): void {
    this.layout.workbench.hidden = true;
    this.layout.start.hidden = false;
    renderStartPage(this.layout.start, this.recent.filter(isOpenableRecent), {
      openFolder: () => void this.router.run("open_folder"),
      newWorkspace: () => void this.newWorkspace(),
      connectSsh: () => void this.connectSsh(),
      openRecent: (entry) => void this.openRecent(entry),
      forgetRecent: (entry) => void this.forgetRecent(entry),
    });
    this.renderStatus();
  }

  private async openRecent(entry: RecentEntry): Promise<void> {
    // A folder on a host opens through the same dialog as a new connection, connecting at once.
    const remote = parseRemoteRecent(entry.path);
    if (remote) {
      await this.connectSsh({ alias: remote.alias, folder: remote.folder, now: true });
      return;
    }
    const answers = await native.probePathFast(entry.path).catch(() => false);
    if (!answers) {
      this.notices.error(t("start.unavailable", { path: entry.path }));
      return;
    }
    await this.openFolder(entry.path);
  }

  async newWorkspace(): Promise<void> {
    const { newWorkspaceForm } = await import("../ui/newWorkspaceForm");
    const created = await newWorkspaceForm({
      chooseFolder: async () => (await openDialog({ directory: true, title: t("newWs.dialogTitle") }))[0],
      create: async (parentDir, name) => (await native.createWorkspace(parentDir, name)).workspace_root,
      defaultParent: this.root && !this.remote && !this.live ? dirname(this.root) : await homeDir(),
    });
    if (created) await this.openFolder(created);
  }

  private renderSidebarTools(): void {
    const tool = (label: string, title: string, run: () => void) =>
      button(label, run, { class: "sidebar-tool", title, attrs: { "aria-label": title } });
    this.layout.sidebarTools.replaceChildren(
      tool("+", t("files.newFile"), () => void this.newFileHere?.()),
      tool("▣", t("files.newFolder"), () => void this.newFolderHere?.()),
      tool("↻", t("files.refresh"), () => void this.tree.refreshAll()),
      tool("⊟", t("files.collapse"), () => {
        for (const folder of [...this.tree.expanded]) this.tree.collapse(folder);
      }),
    );
  }

  private showWorkbench(): void {
    this.renderSidebarTools();
    this.layout.start.hidden = true;
    this.layout.start.replaceChildren();
    this.layout.workbench.hidden = false;
    this.layout.sidebarTitle.textContent = this.remote ? remoteName(this.remote.alias, this.remote.folder) : this.live ? this.live.name : this.root ? basename(this.root) : "";
    this.layout.sidebarTitle.title = this.root ?? "";
    this.renderStatus();
  }

  private tabsChanged(): void {
    this.renderToolbar();
    this.renderTabBar();
    this.renderPanes();
    this.renderChangedBar();
    this.renderStatus();
    this.reportTabs();
    void this.updateWatches();
    this.scheduleMetaSave();
    const active = this.tabs.active;
    const activePath = active ? active.path || null : null;
    if (activePath !== this.lastActivePath) {
      this.lastActivePath = activePath;
      // Arrives with a later feature; its absence is no error here.
      native.activeDocSet(activePath).catch(() => undefined);
    }
  }

  reportTabs(force = false): void {
    const report = this.tabs.report();
    const text = JSON.stringify(report);
    if (!force && text === this.lastReport) return;
    this.lastReport = text;
    native.setOpenTabs(report).catch((error) => {
      if (!isMissingCommand(error)) logLine("tabs", `report failed: ${errorText(error)}`);
    });
  }

  private renderPanes(): void {
    const live = new Set(this.tabs.tabs.map((t) => t.id));
    this.layout.panes.classList.toggle("dual", this.tabs.dual);
    for (const pane of this.panes) {
      pane.prune(live);
      const shown = pane.index === 1 && !this.tabs.dual ? undefined : this.tabs.paneTab(pane.index);
      pane.element.hidden = pane.index === 1 && !this.tabs.dual;
      pane.element.classList.toggle("focused", this.tabs.dual && this.tabs.focusedPane === pane.index);
      pane.show(shown);
    }
  }

  private renderTabBar(): void {
    const active = this.tabs.active?.id;
    const other = this.tabs.dual ? this.tabs.panes[this.tabs.focusedPane === 0 ? 1 : 0] : null;
    this.layout.tabList.replaceChildren(
      ...this.tabs.tabs.map((tab) => {
        const classes = ["tab"];
        if (tab.id === active) classes.push("active");
        if (tab.id === other) classes.push("in-other-pane");
        if (tab.modified) classes.push("modified");
        const shownTitle = tab.kind === "preview" ? livePreviewTitle(tab.path) : tab.title;
        const node = el(
          "div",
          {
            class: classes.join(" "),
            role: "tab",
            title: tab.path || tab.title,
            draggable: false,
            dataset: { tabId: tab.id },
            attrs: { "aria-selected": tab.id === active },
            on: {
              mousedown: (e) => {
                if (e.button === 1) {
                  e.preventDefault();
                  void this.closeTab(tab);
                }
              },
              click: () => this.tabs.activate(tab.id),
            },
          },
          el("span", { class: "tab-title" }, shownTitle),
          el("span", { class: "tab-modified", attrs: { "aria-label": tab.modified ? "modified" : undefined } }, tab.modified ? "•" : ""),
          button("×", (e) => {
            e.stopPropagation();
            void this.closeTab(tab);
          }, { class: "tab-close", title: t("common.close"), attrs: { "aria-label": t("tabs.closeNamed", { title: shownTitle }) } }),
        );
        return node;
      }),
    );
    this.layout.tabList.querySelector(".tab.active")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }

  renderToolbar(): void {
    const mode = this.mode;
    const segment = (label: string, value: ViewMode | "dual", title: string) =>
      button(label, () => (value === "dual" ? this.setDual(!this.tabs.dual) : this.setViewMode(value)), {
        class: `mode-button${mode === value ? " on" : ""}`,
        title,
        attrs: { "aria-pressed": mode === value },
        dataset: { mode: value },
      });
    this.layout.toolbar.replaceChildren(
      el(
        "div",
        { class: "mode-group", role: "group", attrs: { "aria-label": t("toolbar.viewMode") } },
        segment(t("toolbar.preview"), "preview", t("toolbar.previewTitle")),
        segment(t("toolbar.source"), "source", t("toolbar.sourceTitle")),
        segment(t("toolbar.split"), "split", t("toolbar.splitTitle")),
        segment(t("toolbar.dual"), "dual", t("toolbar.dualTitle")),
      ),
    );
  }

  renderStatus(): void {
    const tab = this.tabs.active;
    const parts: (HTMLElement | null)[] = [
      el("span", { class: "status-workspace", title: this.root ?? "" }, this.remote
        ? t("remote.where", { folder: folderLabel(this.remote.folder), host: this.remote.alias })
        : this.live ? t("live.where", { name: this.live.name })
        : this.root ? basename(this.root) : t("status.noWorkspace")),
      this.readOnly ? el("span", { class: "status-readonly", title: t("status.readOnlyTitle") }, t("status.readOnly")) : null,
      el("span", { class: "status-file", title: tab?.path ?? "" }, tab ? (parseRemote(tab.path)?.path ?? tab.path) || tab.title : ""),
      tab?.modified ? el("span", { class: "status-modified" }, t("status.modified")) : null,
      el("span", { class: "status-spacer" }),
      tab?.head ? el("span", { class: "status-head" }, t(tab.head.size !== undefined && tab.head.size > EDIT_LIMIT ? "status.headLarge" : "status.head", { mb: Math.round(tab.head.bytes / 1048576) })) : null,
      tab ? el("span", { class: "status-kind" }, tab.kind) : null,
      tab ? el("span", { class: "status-mode" }, this.mode) : null,
      this.root || tab ? el("span", { class: "status-zoom", title: t("status.zoom") }, `${this.zoom[this.tabs.focusedPane]}%`) : null,
    ];
    this.layout.status.replaceChildren(...parts.filter((p): p is HTMLElement => p !== null), ...this.statusExtras);
  }

  // ---------------------------------------------------------------------------------------
  // Frame and events

  private bindFrame(): void {
    const splitter = this.layout.splitter;
    splitter.addEventListener("pointerdown", (event) => {
      event.preventDefault();
      splitter.setPointerCapture(event.pointerId);
      const move = (e: PointerEvent) => {
        this.splitRatio = clampSplit(e.clientX / Math.max(1, window.innerWidth));
        this.applySplit();
      };
      const up = () => {
        splitter.removeEventListener("pointermove", move);
        splitter.removeEventListener("pointerup", up);
        this.scheduleMetaSave();
      };
      splitter.addEventListener("pointermove", move);
      splitter.addEventListener("pointerup", up);
    });
    splitter.addEventListener("keydown", (event) => {
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      event.preventDefault();
      const current = this.splitRatio ?? this.layout.sidebar.getBoundingClientRect().width / Math.max(1, window.innerWidth);
      this.splitRatio = clampSplit(current + (event.key === "ArrowRight" ? 0.02 : -0.02));
      this.applySplit();
      this.scheduleMetaSave();
    });
    this.darkQuery.addEventListener("change", () => {
      document.documentElement.dataset.theme = this.theme();
    });
    document.documentElement.dataset.theme = this.theme();
  }

  private bindEvents(): void {
    listen<unknown>("menu-event", (id) => void this.router.dispatch(id));
    listen<unknown>("focus-tab", (id) => {
      if (typeof id === "string" && this.tabs.get(id)) this.tabs.activate(id);
    });
    let draining: Promise<void> = Promise.resolve();
    listen("corvane:open-path", () => {
      draining = draining.then(() => this.drainOpenPaths());
    });
    listen<unknown>("file-changed", (path) => this.fileChanged(path));
    // Another part of the app asks this window to close (it is sent to this window only).
    listen("corvane:request-close", () => void this.router.run("quit_app"));
    const agentDeps = {
      tabs: this.tabs,
      readText: (path: string) => native.readFile(path),
      notice: (text: string, action?: NoticeAction) => this.notice(text, action),
      textReplaced: (tab: Tab) => this.textReplaced(tab),
    };
    listen<unknown>("corvane:apply-edit-reload", (path) => void handleApplyEditReload(path, agentDeps));
    listen<unknown>("corvane:ai-file-edit", (payload) => handleAiFileEdit(payload, agentDeps));
    window.addEventListener("focus", () => {
      // Removals send no event: a window coming back lists what it shows again.
      const now = Date.now();
      if (!this.root || now - this.lastFocusRefresh < 1000) return;
      this.lastFocusRefresh = now;
      void this.tree.refreshAll();
    });
    // A quit right after a change (a tab just opened) would otherwise end the app before the
    // record's delayed save.
    onBeforeExit(() => this.saver.flush());
    window.addEventListener("pagehide", () => {
      if (!this.root) return;
      void this.saver.flush();
      this.health?.stop();
      if (this.remote) {
        void this.remote.close();
        return;
      }
      if (this.live) return;
      native.releaseWorkspace(this.root).catch(() => undefined);
      if (this.port !== undefined) native.stopServer(this.port).catch(() => undefined);
      for (const folder of this.watched) native.stopWatching(folder).catch(() => undefined);
    });
  }
}

// The size of a workspace file from a one-byte ranged request of the local-file address, which
// answers the whole size in its Content-Range; undefined where that is not served.
async function sizeThroughLocalFiles(path: string): Promise<number | undefined> {
  const url = `asset://localhost${path.split("/").map(encodeURIComponent).join("/")}`;
  try {
    const response = await fetch(url, { headers: { Range: "bytes=0-0" } });
    void response.body?.cancel();
    const total = /\/(\d+)$/.exec(response.headers.get("Content-Range") ?? "");
    if (total) return Number(total[1]);
  } catch {
    // Not served here: the caller reads a bounded head instead.
  }
  return undefined;
}

// Moments a benchmark reads back (User Timing marks "corvane:…"); cheap enough to always set.
export function timing(name: string): void {
  performance.mark(`corvane:${name}`);
}
