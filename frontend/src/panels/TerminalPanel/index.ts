import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import "@xterm/xterm/css/xterm.css";
import { invoke, listen } from "../../ipc";
import { errorText } from "../../base/native";
import { frame as pageFrame } from "../../base/page";
import { sendSessionPing, terminalPing } from "../../base/sessionPing";
import type { PanelHost, PanelInstance } from "../api";
import { button, el } from "../../ui/dom";
import { openContextMenu } from "../../ui/contextMenu";
import { openWizardTerminal } from "./wizard";
import { t as tr } from "../../base/i18n";
import { LiveTexts } from "../../base/liveTexts";
import { toolClaims } from "../../base/workspaceTools";
import { registerTerminalSource } from "../../link/terminalSessions";
import {
  EarlyEvents,
  cliDoneNotice,
  failureLine,
  freeTabIndex,
  hostAliases,
  isRemoteId,
  payloadBytes,
  persistence,
  remoteConnectArgs,
  scrollbackText,
  sessionsToReattach,
  tabLabel,
  tabTitle,
  textBytes,
  tmuxNameFor,
  type CliDone,
  type WorkspacePane,
} from "./model";
import "./style.css";
import { publishTerminalSessions } from "../../base/terminalSessions";

// The terminal panel: one tab per shell session, each an xterm.js terminal fed with the
// session's raw bytes. With tmux persistence a tab's shell lives in a tmux session named after
// the workspace and the tab, so closing the app (or the panel) keeps it running and the next
// open re-attaches it; the text a tab showed is kept in the workspace for the next open too.
// A remote tab is a shell on one of the person's SSH hosts, driven by the same commands and
// events; it lives only as long as its tab (no tmux session, no kept scrollback), and its
// session belongs to no window on the native side, so the panel closes it itself. In a window
// whose workspace lives on an SSH host, the panel's own new terminals (the first one, a split)
// are shells on that host in the workspace's folder.

const TITLE_POLL_MS = 8_000;

interface Tab {
  index: number;
  // The SSH alias of a remote tab; null for a local shell.
  remote: string | null;
  sessionId: number | null;
  tmuxName: string | null;
  term: Terminal;
  fit: FitAddon;
  search: SearchAddon;
  box: HTMLElement;
  label: HTMLElement;
  ended: boolean;
  // Closed by the person (or the panel) while its session may still be starting.
  closed: boolean;
  foreground: string | null;
}

interface DataPayload {
  session_id: number;
  data: number[];
}

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  const tx = new LiveTexts();
  const tabBar = el("div", { class: "terminal-tabs", role: "tablist" });
  const body = el("div", { class: "terminal-body" });
  const findInput = tx.label(tx.placeholder(el("input", { class: "terminal-find", type: "search" }), "term.find"), "term.findLabel");
  // The prompt presets of the workspace's detected tools: a chip pastes its text.
  const chips = tx.label(el("div", { class: "terminal-chips", role: "toolbar", hidden: true }), "workspaceTools.chips");
  const root = el(
    "div",
    { class: "terminal-panel", id: "terminal-panel" },
    el(
      "div",
      { class: "terminal-toolbar" },
      tabBar,
      tx.title(button("+", (event) => void offerNewTab(event.currentTarget as HTMLElement), { class: "terminal-new" }), "term.new"),
      findInput,
      tx.title(tx.text(button("", () => runCommand(), { class: "terminal-run" }), "term.run"), "term.runTitle"),
    ),
    chips,
    body,
  );
  container.append(root);

  const tabs: Tab[] = [];
  let active: Tab | undefined;
  let destroyed = false;
  const unlisten: (() => void)[] = [];
  const workspace = host.workspaceRoot();
  const early = new EarlyEvents();

  const bySession = (id: number) => tabs.find((t) => t.sessionId === id);

  unlisten.push(
    listen<DataPayload>("terminal:data", (payload) => {
      const tab = bySession(payload.session_id);
      if (tab) tab.term.write(payloadBytes(payload.data));
      else early.keepData(payload.session_id, payloadBytes(payload.data));
    }),
    listen<{ session_id: number }>("terminal:exit", (payload) => {
      const tab = bySession(payload.session_id);
      if (!tab) {
        early.keepExit(payload.session_id);
        return;
      }
      tab.ended = true;
      renderTabs();
    }),
    listen<CliDone>("corvane:cli-done", (payload) => {
      const tab = bySession(payload.sessionId);
      host.notice(cliDoneNotice(payload, tab ? tabLabel(tab.index, tab.foreground, false, tab.remote) : undefined));
      // The phone hears of it only while the person turned the relay on.
      const settings = pageFrame()?.settings.settings;
      if (settings?.phoneRelay) {
        const output = payload.text?.trim() ? payload.text : tab ? outputTail(tab.term) : "";
        void sendSessionPing((cmd, args) => invoke(cmd, args), settings, terminalPing(payload.sessionId, tab?.foreground ?? "", output));
      }
    }),
  );

  const resizeObserver = new ResizeObserver(() => fitActive());
  resizeObserver.observe(body);

  function fitActive(): void {
    if (!active || active.box.hidden) return;
    try {
      active.fit.fit();
    } catch {
      // Not laid out yet; the next resize fits it.
    }
  }

  function renderTabs(): void {
    publishTerminalSessions(
      tabs
        .filter((tab) => tab.sessionId !== null)
        .map((tab) => ({ id: tab.sessionId!, title: tabTitle(tab.index, null, false, tab.remote), cwd: null, proc: tab.foreground, exited: tab.ended })),
    );
    tabBar.replaceChildren(
      ...tabs.map((tab) => {
        const label = tabLabel(tab.index, tab.foreground, tab.ended, tab.remote);
        tab.label.textContent = tab.remote !== null && tab.sessionId === null && !tab.ended ? tr("term.connecting", { title: label }) : label;
        return el(
          "span",
          {
            class: `terminal-tab${tab === active ? " on" : ""}${tab.ended ? " ended" : ""}${tab.remote !== null ? " remote" : ""}`,
            role: "tab",
            attrs: { "aria-selected": tab === active },
            dataset: { session: String(tab.sessionId ?? ""), ...(tab.remote !== null ? { remote: tab.remote } : {}) },
            on: { click: () => select(tab) },
          },
          tab.label,
          button("×", (event) => {
            event.stopPropagation();
            void closeTab(tab, true);
          }, { class: "terminal-tab-close", title: tr("term.close") }),
        );
      }),
    );
  }

  function select(tab: Tab): void {
    active = tab;
    for (const t of tabs) t.box.hidden = t !== tab;
    renderTabs();
    // The tab bar scrolls when tabs outgrow it; the tab in front is always in sight.
    tabBar.querySelector(".terminal-tab.on")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    fitActive();
    tab.term.focus();
  }

  function makeTab(index: number, remote: string | null): Tab {
    const term = new Terminal({
      allowProposedApi: true,
      cursorBlink: true,
      scrollback: 5000,
      fontFamily: "monospace",
      fontSize: 13,
      theme: themeFromCss(),
    });
    const fit = new FitAddon();
    const search = new SearchAddon();
    term.loadAddon(fit);
    term.loadAddon(search);
    term.loadAddon(new WebLinksAddon());
    const unicode = new Unicode11Addon();
    term.loadAddon(unicode);
    term.unicode.activeVersion = "11";
    const box = el("div", { class: "terminal-view", dataset: remote === null ? { tab: String(index) } : { remote } });
    body.append(box);
    term.open(box);
    const tab: Tab = { index, remote, sessionId: null, tmuxName: null, term, fit, search, box, label: el("span"), ended: false, closed: false, foreground: null };
    term.onData((text) => send(tab, text));
    term.onBinary((text) => {
      const bytes = Array.from(text, (c) => c.charCodeAt(0) & 0xff);
      if (tab.sessionId !== null) void invoke("terminal_write", { sessionId: tab.sessionId, data: bytes }).catch(() => undefined);
    });
    term.onResize(({ cols, rows }) => {
      if (tab.sessionId !== null && !tab.ended)
        void invoke("terminal_resize", { sessionId: tab.sessionId, cols, rows }).catch(() => undefined);
    });
    return tab;
  }

  function send(tab: Tab, text: string): void {
    if (tab.sessionId === null || tab.ended) return;
    void invoke("terminal_write", { sessionId: tab.sessionId, data: textBytes(text) }).catch((error: unknown) =>
      host.notice(tr("term.error", { error: errorText(error) })),
    );
  }

  // Starts the tab's session with `start`, which answers its id. Output that came before the id
  // is shown first; a tab closed meanwhile closes the session it was too late to show.
  async function startSession(tab: Tab, start: () => Promise<number>): Promise<void> {
    early.begin();
    let id: number;
    try {
      id = await start();
    } catch (error) {
      early.end(null);
      if (tab.closed) return;
      tab.ended = true;
      tab.term.write(failureLine(errorText(error)));
      renderTabs();
      return;
    }
    const before = early.end(id);
    if (destroyed || tab.closed) {
      void invoke("terminal_close", { sessionId: id }).catch(() => undefined);
      return;
    }
    tab.sessionId = id;
    for (const bytes of before.data) tab.term.write(bytes);
    tab.ended = before.exited;
    renderTabs();
    fitActive();
    if (tab.ended) return;
    const { cols, rows } = tab.term;
    void invoke("terminal_resize", { sessionId: id, cols, rows }).catch(() => undefined);
  }

  function startLocal(tab: Tab, tmuxName: string | null): Promise<void> {
    tab.tmuxName = tmuxName;
    return startSession(tab, () =>
      invoke<number>("terminal_create_session", {
        cwd: workspace ?? "",
        cols: 80,
        rows: 24,
        inlineSuggest: false,
        tmuxSessionName: tmuxName,
        tmuxMouse: true,
      }),
    );
  }

  async function restoreScrollback(tab: Tab): Promise<void> {
    if (!workspace || persistence() === "off" || tab.remote !== null) return;
    try {
      const saved = await invoke<string | null>("terminal_buffer_load", { workspaceRoot: workspace, sessionId: String(tab.index) });
      if (saved) tab.term.write(`${saved}\r\n`);
    } catch {
      // A snapshot that cannot be read starts the tab empty.
    }
  }

  async function saveScrollback(tab: Tab): Promise<void> {
    if (!workspace || persistence() === "off" || tab.remote !== null) return;
    const buffer = tab.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? "");
    await invoke("terminal_buffer_save", { workspaceRoot: workspace, sessionId: String(tab.index), data: scrollbackText(lines) }).catch(
      () => undefined,
    );
  }

  async function addTab(tmuxName?: string, index?: number): Promise<Tab> {
    const tabIndex = index ?? freeTabIndex(tabs.filter((t) => t.remote === null).map((t) => t.index));
    const tab = makeTab(tabIndex, null);
    tabs.push(tab);
    select(tab);
    await restoreScrollback(tab);
    let name: string | null = tmuxName ?? null;
    if (name === null) {
      const available = await invoke<boolean>("tmux_available").catch(() => false);
      name = tmuxNameFor(persistence(), available, workspace, tabIndex);
    }
    await startLocal(tab, name);
    return tab;
  }

  // Remote tabs are numbered apart from local ones, whose numbers name their tmux sessions and
  // kept scrollback.
  async function addRemoteTab(alias: string): Promise<Tab> {
    const tab = makeTab(freeTabIndex(tabs.filter((t) => t.remote !== null).map((t) => t.index)), alias);
    tabs.push(tab);
    select(tab);
    // The shell starts in the workspace's folder when this window's workspace lives on that
    // host; elsewhere it starts where the host puts it.
    const here = host.remoteWorkspace?.();
    const dir = here && here.alias === alias ? here.folder : null;
    await startSession(tab, () => invoke<number>("remote_connect", remoteConnectArgs(alias, dir)));
    return tab;
  }

  // A new terminal where the window's workspace is: on its SSH host for a remote workspace, a
  // local shell otherwise.
  function addWorkspaceTab(): Promise<Tab> {
    const here = host.remoteWorkspace?.();
    return here ? addRemoteTab(here.alias) : addTab();
  }

  // "+": a local shell, or a shell on one of the person's SSH hosts. Without any host it opens
  // the window's own terminal at once.
  async function offerNewTab(anchor: HTMLElement): Promise<void> {
    const aliases = hostAliases(await invoke<unknown>("remote_list_ssh_hosts").catch(() => []));
    if (destroyed) return;
    if (aliases.length === 0) {
      void addWorkspaceTab();
      return;
    }
    const at = anchor.getBoundingClientRect();
    // The menu can outlive the panel (a menu command closes it meanwhile): a late pick does nothing.
    openContextMenu(at.left, at.bottom, [
      { label: tr("term.local"), run: () => !destroyed && void addTab() },
      { label: "", separator: true },
      ...aliases.map((alias) => ({ label: alias, run: () => !destroyed && void addRemoteTab(alias) })),
    ]);
  }

  async function closeTab(tab: Tab, killTmux: boolean): Promise<void> {
    tab.closed = true;
    await saveScrollback(tab);
    if (tab.sessionId !== null) await invoke("terminal_close", { sessionId: tab.sessionId }).catch(() => undefined);
    // Closing a tab by hand ends its tmux session too; closing the panel keeps it for later.
    if (killTmux && tab.tmuxName) await invoke("tmux_kill_session", { name: tab.tmuxName }).catch(() => undefined);
    if (killTmux && workspace && tab.remote === null) void invoke("terminal_buffer_clear", { workspaceRoot: workspace, sessionId: String(tab.index) });
    tab.term.dispose();
    tab.box.remove();
    tabs.splice(tabs.indexOf(tab), 1);
    if (active === tab) active = tabs[tabs.length - 1];
    if (active) select(active);
    else renderTabs();
  }

  async function pollTitles(): Promise<void> {
    for (const tab of tabs) {
      // A remote shell's foreground program is not known here.
      if (tab.sessionId === null || tab.ended || isRemoteId(tab.sessionId)) continue;
      const name = await invoke<string | null>("terminal_foreground_process", { sessionId: tab.sessionId }).catch(() => null);
      tab.foreground = name;
    }
    if (!destroyed) renderTabs();
  }
  tx.redraw(() => renderTabs());

  function renderChips(): void {
    const list = toolClaims.chips();
    chips.hidden = list.length === 0;
    chips.replaceChildren(
      ...list.map((chip) =>
        button(chip.label, () => {
          if (!active || active.sessionId === null || active.ended) return;
          active.term.paste(chip.text);
          active.term.focus();
        }, { class: "terminal-chip", title: chip.title }),
      ),
    );
  }
  renderChips();
  unlisten.push(toolClaims.subscribe(() => renderChips()));
  const titleTimer = window.setInterval(() => {
    if (document.visibilityState === "visible") void pollTitles();
  }, TITLE_POLL_MS);

  findInput.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || !active) return;
    const query = findInput.value;
    if (query === "") return;
    if (event.shiftKey) active.search.findPrevious(query);
    else active.search.findNext(query);
  });

  function runCommand(): void {
    const cmd = window.prompt(tr("term.runPrompt"));
    if (cmd && cmd.trim() !== "") void openWizardTerminal(cmd, workspace, host);
  }

  // Open: re-attach this workspace's tmux sessions, or start one terminal.
  void (async () => {
    let panes: WorkspacePane[] = [];
    if (workspace && persistence() === "tmux")
      panes = await invoke<WorkspacePane[]>("tmux_workspace_panes", { workspacePath: workspace }).catch(() => []);
    const reattach = sessionsToReattach(panes);
    for (const p of reattach) await addTab(p.session, p.tab_idx);
    if (reattach.length === 0) await addWorkspaceTab();
  })();

  // The agent link reads and pastes into the live sessions while the panel is mounted.
  const bufferOf = (tab: Tab) => {
    const buffer = tab.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? "");
    return scrollbackText(lines).replace(/\r\n/g, "\n");
  };
  const live = (id: number) => tabs.find((t) => t.sessionId === id && !t.ended);
  unlisten.push(
    registerTerminalSource({
      sessions: () =>
        tabs
          .filter((t) => t.sessionId !== null)
          .map((t) => ({ sessionId: t.sessionId as number, title: tabTitle(t.index, t.foreground, t.ended, t.remote), foreground: t.foreground, cwd: null })),
      activeSessionId: () => active?.sessionId ?? null,
      bufferText: (id) => {
        const tab = live(id);
        return tab ? bufferOf(tab) : undefined;
      },
      pasteActive: (text) => {
        if (!active || active.sessionId === null || active.ended) return false;
        active.term.paste(text);
        return true;
      },
    }),
  );

  // A window that closes or reloads takes its panel along without destroying it: its remote
  // sessions, which no window owns, are closed here or they would run on unseen.
  const beforeUnload = () => {
    for (const tab of tabs) {
      if (tab.remote !== null && tab.sessionId !== null && !tab.ended)
        void invoke("terminal_close", { sessionId: tab.sessionId }).catch(() => undefined);
      else void saveScrollback(tab);
    }
  };
  window.addEventListener("beforeunload", beforeUnload);

  return {
    destroy() {
      publishTerminalSessions([]);
      destroyed = true;
      tx.dispose();
      window.clearInterval(titleTimer);
      window.removeEventListener("beforeunload", beforeUnload);
      resizeObserver.disconnect();
      for (const off of unlisten) off();
      for (const tab of [...tabs]) void closeTab(tab, false);
      root.remove();
    },
    focus() {
      active?.term.focus();
    },
    command(id: string) {
      if (id === "split_terminal_pane" || id === "split_terminal_pane_v") void addWorkspaceTab();
      if (id === "send_selection_to_terminal" && active) {
        const text = document.getSelection()?.toString() ?? "";
        if (text !== "") active.term.paste(text);
      }
    },
  };
}

// Colours come from the page's theme variables, so the terminal follows light and dark.
function themeFromCss(): { background: string; foreground: string; cursor: string } {
  const style = getComputedStyle(document.documentElement);
  const pick = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    background: pick("--terminal-bg", pick("--bg", "#1e1e1e")),
    foreground: pick("--terminal-fg", pick("--fg", "#d4d4d4")),
    cursor: pick("--terminal-cursor", pick("--accent", "#d4d4d4")),
  };
}

// The last lines the terminal shows, as plain text.
function outputTail(term: Terminal, lines = 40): string {
  const buffer = term.buffer.active;
  const out: string[] = [];
  for (let y = Math.max(0, buffer.length - lines); y < buffer.length; y++) out.push(buffer.getLine(y)?.translateToString(true) ?? "");
  return out.join("\n").trim();
}
