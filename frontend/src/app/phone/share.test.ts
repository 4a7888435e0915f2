import { describe, expect, it } from "vitest";
import { defaultSettings, type FrameSettings } from "../../base/settings";
import { shareInboxError } from "../../base/shareInboxStatus";
import type { WindowRow } from "../../base/native";
import { captureKind, FROM_DESKTOP_INTERVAL_MS, installPhoneShare, PING_INTERVAL_MS, shareWindow, type ShareDeps } from "./share";

const row = (label: string): WindowRow => ({ label, workspace_path: null, workspace_name: "", is_visible: true, is_focused: false, is_minimized: false });

function setup(initial: Partial<FrameSettings> = {}, fail: Record<string, string> = {}, label = "main", rows = [row("main")]) {
  let settings: FrameSettings = { ...defaultSettings, ...initial };
  const listeners = new Set<() => void>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const timers: { run: () => void; ms: number; stopped: boolean }[] = [];
  const notices: { text: string; kind: string }[] = [];
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (fail[cmd]) throw new Error(fail[cmd]);
    return (cmd === "phone_claim_capture" ? true : null) as T;
  };
  const deps: ShareDeps = {
    invoke,
    listen: <T,>(name: string, handler: (payload: T) => void) => {
      handlers.set(name, handler as (payload: unknown) => void);
      return () => handlers.delete(name);
    },
    settings: {
      get settings() {
        return settings;
      },
      subscribe: (listener) => (listeners.add(listener), () => listeners.delete(listener)),
    },
    label: () => label,
    windows: async () => rows,
    notify: (text, kind) => void notices.push({ text, kind }),
    handoff: { invoke, settings: () => settings, defaultWorkspace: () => undefined, wait: async () => undefined, log: () => undefined },
    log: () => undefined,
    every: (run, ms) => {
      const timer = { run, ms, stopped: false };
      timers.push(timer);
      return () => void (timer.stopped = true);
    },
  };
  const share = installPhoneShare(deps);
  const change = async (patch: Partial<FrameSettings>) => {
    settings = { ...settings, ...patch };
    for (const listener of listeners) listener();
    await share.settled();
  };
  const names = () => calls.map((c) => c.cmd);
  return { share, calls, names, handlers, timers, notices, change };
}

describe("the share inbox on the page", () => {
  it("watches while the folder is on and set, with the publishers beside it", async () => {
    const t = setup();
    await t.share.settled();
    expect(t.names()).toEqual([]);
    await t.change({ phoneFolderOn: true, phoneFolder: " /cloud/in " });
    expect(t.calls).toEqual([{ cmd: "share_inbox_watch", args: { path: "/cloud/in" } }]);
    expect(t.timers.map((x) => x.ms)).toEqual([PING_INTERVAL_MS, FROM_DESKTOP_INTERVAL_MS]);
    t.timers[0].run();
    t.timers[1].run();
    expect(t.calls.slice(1)).toEqual([
      { cmd: "phone_ping_publish", args: { inboxPath: "/cloud/in" } },
      { cmd: "phone_from_desktop_publish", args: { inboxPath: "/cloud/in" } },
    ]);
    await t.change({ phoneFolderOn: false });
    expect(t.names().at(-1)).toBe("share_inbox_stop");
    expect(t.timers.every((x) => x.stopped)).toBe(true);
    expect(t.names()).not.toContain("phone_results_publish");
  });

  it("shows why the watch did not start and keeps publishing", async () => {
    const t = setup({ phoneFolderOn: true, phoneFolder: "/gone" }, { share_inbox_watch: "Inbox path did not respond within 3 s: /gone" });
    await t.share.settled();
    expect(shareInboxError()).toBe("Inbox path did not respond within 3 s: /gone");
    expect(t.notices).toEqual([{ text: "The share inbox did not start: Inbox path did not respond within 3 s: /gone", kind: "error" }]);
    expect(t.timers).toHaveLength(2);
    await t.change({ phoneFolderOn: false });
    expect(shareInboxError()).toBe("");
  });

  it("stops with the page", async () => {
    const t = setup({ phoneFolderOn: true, phoneFolder: "/in" });
    await t.share.settled();
    t.share.stop();
    expect(t.names()).toEqual(["share_inbox_watch", "share_inbox_stop"]);
    expect(t.handlers.size).toBe(0);
  });

  it("names a shared file in a notice and hands captures on after marking them received", async () => {
    const t = setup({ phoneFolderOn: true, phoneFolder: "/in" });
    await t.share.settled();
    t.handlers.get("share:received")!({ path: "/in/voice <1>.m4a", filename: "voice <1>.m4a" });
    expect(await t.share.lastHandoff()).toBe("local");
    expect(t.notices).toEqual([{ text: "From your phone: voice <1>.m4a", kind: "info" }]);
    expect(t.calls.slice(1, 3)).toEqual([
      { cmd: "phone_sidecar_write", args: { audioPath: "/in/voice <1>.m4a", patch: { status: "received" } } },
      { cmd: "phone_claim_capture", args: { inboxPath: "/in", stem: "voice <1>", designated: false } },
    ]);

    const before = t.calls.length;
    t.handlers.get("share:received")!({ path: "/in/notes.pdf", filename: "notes.pdf" });
    expect(await t.share.lastHandoff()).toBeUndefined();
    expect(t.calls.length).toBe(before);
    expect(t.notices.at(-1)!.text).toBe("From your phone: notes.pdf");
  });

  it("acts on a share in one window only", async () => {
    const t = setup({ phoneFolderOn: true, phoneFolder: "/in" }, {}, "main-2", [row("main-2"), row("main")]);
    await t.share.settled();
    t.handlers.get("share:received")!({ path: "/in/a.m4a", filename: "a.m4a" });
    expect(await t.share.lastHandoff()).toBeUndefined();
    expect(t.notices).toEqual([]);
  });
});

describe("share rules", () => {
  it.each([
    [["main", "main-2"], "main"],
    [["main-3", "aside", "main-2"], "main-2"],
    [["aside"], undefined],
  ])("windows %j: %s acts", (labels, acting) => {
    expect(shareWindow(labels.map(row))).toBe(acting);
  });

  it.each([
    ["voice_phone.m4a", "recording"],
    ["MEMO.WAV", "recording"],
    ["IMG_1.JPG", "scan"],
    ["shot.heic", "scan"],
    ["notes.pdf", undefined],
    ["archive.m4a.zip", undefined],
  ])("%s is %s", (name, kind) => {
    expect(captureKind(name)).toBe(kind);
  });
});
