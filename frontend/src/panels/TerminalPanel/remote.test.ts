import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "../../base/textsTesting";

// Remote tabs in the terminal panel: "+" offers the person's SSH aliases beside the local
// shell, a chosen alias connects and is fitted, its output and its end arrive as a local tab's
// do, and closing the tab or the panel closes its session. The native side answers from this
// test and records every call; the screens record what they were given.

type Call = [string, Record<string, unknown> | undefined];
const calls: Call[] = [];
const handlers = new Map<string, (payload: unknown) => void>();
// What each command answers: a value, or a function of its arguments (which may throw).
let answers: Record<string, unknown> = {};

vi.mock("../../ipc", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    try {
      return Promise.resolve(typeof answer === "function" ? answer(args) : (answer ?? null));
    } catch (error) {
      return Promise.reject(error);
    }
  },
  listen: (name: string, handler: (payload: unknown) => void) => {
    handlers.set(name, handler);
    return () => handlers.delete(name);
  },
}));

const screens: { written: string[]; disposed: boolean }[] = [];
vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    cols = 132;
    rows = 40;
    unicode = { activeVersion: "" };
    buffer = { active: { length: 0, getLine: () => undefined } };
    screen = { written: [] as string[], disposed: false };
    constructor() {
      screens.push(this.screen);
    }
    loadAddon() {}
    open() {}
    onData() {}
    onBinary() {}
    onResize() {}
    write(data: string | Uint8Array) {
      this.screen.written.push(typeof data === "string" ? data : new TextDecoder().decode(data));
    }
    focus() {}
    paste() {}
    dispose() {
      this.screen.disposed = true;
    }
  },
}));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));
vi.mock("@xterm/addon-search", () => ({ SearchAddon: class {} }));
vi.mock("@xterm/addon-unicode11", () => ({ Unicode11Addon: class {} }));
vi.mock("@xterm/addon-web-links", () => ({ WebLinksAddon: class {} }));

const REMOTE = 2_000_000_000;
const LOCAL = 7;

const named = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, args]) => args);
const labels = (root: Element) => [...root.querySelectorAll(".terminal-tab")].map((t) => t.querySelector("span")!.textContent);
const menuItems = () => [...document.querySelectorAll<HTMLButtonElement>(".context-menu .context-item")];
const emit = (name: string, payload: unknown) => handlers.get(name)!(payload);

let intervals: (() => void)[] = [];

beforeEach(() => {
  answers = {
    terminal_create_session: LOCAL,
    tmux_available: true,
    tmux_workspace_panes: [],
    remote_list_ssh_hosts: ["box", "web", "box", 3, "<i>odd</i>"],
    remote_connect: REMOTE,
  };
  intervals = [];
  vi.spyOn(window, "setInterval").mockImplementation(((fn: () => void) => {
    intervals.push(fn);
    return intervals.length;
  }) as typeof window.setInterval);
});

afterEach(() => {
  vi.restoreAllMocks();
  document.body.replaceChildren();
  calls.length = 0;
  screens.length = 0;
  handlers.clear();
});

async function mountPanel(remoteWorkspace?: { alias: string; folder: string }) {
  const { mount } = await import("./index");
  const container = document.createElement("div");
  document.body.append(container);
  const panel = mount(container, {
    workspaceRoot: () => (remoteWorkspace ? undefined : "/w"),
    ...(remoteWorkspace ? { remoteWorkspace: () => remoteWorkspace } : {}),
    notice: () => undefined,
    close: () => undefined,
  });
  await settle();
  return { panel, container };
}

async function openRemote(container: Element, alias: string) {
  container.querySelector<HTMLButtonElement>(".terminal-new")!.click();
  await settle();
  menuItems().find((b) => b.textContent === alias)!.click();
  await settle();
}

describe("remote tabs of the terminal panel", () => {
  it("in a window of a workspace on a host, open on that host in the workspace's folder", async () => {
    const { panel, container } = await mountPanel({ alias: "web", folder: "/srv/site" });
    const site = { alias: "web", cols: 80, rows: 24, userOverride: null, passphrase: null, dir: "/srv/site", paste: null };
    expect(named("terminal_create_session")).toEqual([]);
    expect(named("remote_connect")).toEqual([site]);
    expect(labels(container)).toEqual(["web (remote)"]);

    // A split opens another one there; "+" still offers the local shell, and another host's
    // shell starts where that host puts it.
    panel.command!("split_terminal_pane");
    await settle();
    expect(named("remote_connect")).toEqual([site, site]);
    await openRemote(container, "box");
    expect(named("remote_connect")[2]).toMatchObject({ alias: "box", dir: null });
    await openRemote(container, "Local shell");
    expect(named("terminal_create_session")).toHaveLength(1);
    panel.destroy();
  });

  it("offer the SSH aliases beside the local shell, and connect and fit the chosen one", async () => {
    const { panel, container } = await mountPanel();
    expect(labels(container)).toEqual(["Terminal 1"]);
    calls.length = 0;

    container.querySelector<HTMLButtonElement>(".terminal-new")!.click();
    await settle();
    // Each alias once, in the configuration's order, shown as text.
    expect(menuItems().map((b) => b.textContent)).toEqual(["Local shell", "box", "web", "<i>odd</i>"]);
    expect(document.querySelector(".context-menu i")).toBeNull();
    menuItems()[1]!.click();
    await settle();

    expect(calls.map(([cmd]) => cmd)).toEqual(["remote_list_ssh_hosts", "remote_connect", "terminal_resize"]);
    expect(named("remote_connect")).toEqual([
      { alias: "box", cols: 80, rows: 24, userOverride: null, passphrase: null, dir: null, paste: null },
    ]);
    expect(named("terminal_resize")).toEqual([{ sessionId: REMOTE, cols: 132, rows: 40 }]);
    expect(labels(container)).toEqual(["Terminal 1", "box (remote)"]);
    expect(container.querySelector(".terminal-tab.on")!.getAttribute("data-remote")).toBe("box");

    // Output goes to its own tab only; its end marks the tab.
    emit("terminal:data", { session_id: REMOTE, data: [104, 105] });
    emit("terminal:data", { session_id: LOCAL, data: [36] });
    expect(screens[1]!.written).toEqual(["hi"]);
    expect(screens[0]!.written).toEqual(["$"]);
    emit("terminal:exit", { session_id: REMOTE, code: 3 });
    expect(labels(container)).toEqual(["Terminal 1", "box (remote) (ended)"]);

    panel.destroy();
  });

  it("open a local shell at once when there is no SSH host to offer", async () => {
    const cases: { hosts: unknown; fails?: boolean }[] = [{ hosts: [] }, { hosts: null }, { hosts: undefined, fails: true }];
    for (const c of cases) {
      answers.remote_list_ssh_hosts = c.fails
        ? () => {
            throw new Error("boom");
          }
        : c.hosts;
      const { panel, container } = await mountPanel();
      calls.length = 0;
      container.querySelector<HTMLButtonElement>(".terminal-new")!.click();
      await settle();
      expect(menuItems(), JSON.stringify(c)).toEqual([]);
      expect(named("terminal_create_session").length, JSON.stringify(c)).toBe(1);
      expect(labels(container)).toEqual(["Terminal 1", "Terminal 2"]);
      panel.destroy();
      document.body.replaceChildren();
    }
  });

  it("keep no tmux session, no scrollback and no title poll, and number apart from local tabs", async () => {
    const { panel, container } = await mountPanel();
    await openRemote(container, "web");
    calls.length = 0;
    for (const poll of intervals) poll();
    await settle();
    expect(named("terminal_foreground_process")).toEqual([{ sessionId: LOCAL }]);

    // A local tab opened after it is still the second local one.
    answers.terminal_create_session = 8;
    container.querySelector<HTMLButtonElement>(".terminal-new")!.click();
    await settle();
    menuItems()[0]!.click();
    await settle();
    expect(labels(container)).toEqual(["Terminal 1", "web (remote)", "Terminal 2"]);
    expect(named("terminal_create_session").map((a) => a!.tmuxSessionName)).toEqual([expect.stringMatching(/-tab1-pane0$/)]);

    calls.length = 0;
    container.querySelectorAll<HTMLButtonElement>(".terminal-tab-close")[1]!.click();
    await settle();
    expect(calls).toEqual([["terminal_close", { sessionId: REMOTE }]]);
    expect(labels(container)).toEqual(["Terminal 1", "Terminal 2"]);
    panel.destroy();
  });

  it("close their sessions when the window goes, and keep the local tabs' scrollback", async () => {
    const { panel, container } = await mountPanel();
    await openRemote(container, "box");
    calls.length = 0;
    window.dispatchEvent(new Event("beforeunload"));
    await settle();
    expect(calls.map(([cmd, args]) => [cmd, args?.sessionId])).toEqual([
      ["terminal_buffer_save", "0"],
      ["terminal_close", REMOTE],
    ]);
    panel.destroy();
  });

  it("open nothing when the menu is picked after the panel closed", async () => {
    const { panel, container } = await mountPanel();
    container.querySelector<HTMLButtonElement>(".terminal-new")!.click();
    await settle();
    panel.destroy();
    await settle();
    calls.length = 0;
    menuItems()[1]!.click();
    await settle();
    expect(calls).toEqual([]);
  });

  it("write a failed connect into the tab, as text", async () => {
    answers.remote_connect = () => {
      throw new Error("connect 127.0.0.1:2222 failed: Unknown server key \u001b[31m<b>");
    };
    const { panel, container } = await mountPanel();
    await openRemote(container, "box");
    expect(screens[1]!.written).toEqual(["\r\n[connect 127.0.0.1:2222 failed: Unknown server key ?[31m<b>]\r\n"]);
    expect(labels(container)).toEqual(["Terminal 1", "box (remote) (ended)"]);
    expect(named("terminal_resize")).toEqual([{ sessionId: LOCAL, cols: 132, rows: 40 }]);
    panel.destroy();
  });

  it("say the tab is connecting, and show what the shell sent before its id was known", async () => {
    let connected!: (id: number) => void;
    answers.remote_connect = () => new Promise<number>((resolve) => (connected = resolve));
    const { panel, container } = await mountPanel();
    await openRemote(container, "box");
    expect(labels(container)).toEqual(["Terminal 1", "box (remote) — connecting…"]);
    emit("terminal:data", { session_id: REMOTE, data: [36, 32] });
    emit("terminal:data", { session_id: REMOTE + 5, data: [120] });
    connected(REMOTE);
    await settle();
    expect(labels(container)).toEqual(["Terminal 1", "box (remote)"]);
    expect(screens[1]!.written).toEqual(["$ "]);
    panel.destroy();
  });

  it("close their sessions with the panel, and a session that connects after its tab closed", async () => {
    let connected!: (id: number) => void;
    const { panel, container } = await mountPanel();
    await openRemote(container, "box");
    answers.remote_connect = () => new Promise<number>((resolve) => (connected = resolve));
    await openRemote(container, "web");
    // The second tab is closed while it still connects.
    container.querySelectorAll<HTMLButtonElement>(".terminal-tab-close")[2]!.click();
    await settle();
    calls.length = 0;
    connected(REMOTE + 1);
    await settle();
    expect(calls).toEqual([["terminal_close", { sessionId: REMOTE + 1 }]]);

    calls.length = 0;
    panel.destroy();
    await settle();
    // The local tab keeps its scrollback first, so the order of the two closes is not fixed.
    expect(named("terminal_close").map((a) => a!.sessionId as number).sort((x, y) => x - y)).toEqual([LOCAL, REMOTE]);
    expect(named("terminal_buffer_save").length).toBe(1);
    expect(named("tmux_kill_session")).toEqual([]);
  });
});
