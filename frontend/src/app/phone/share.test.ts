import { describe, expect, it } from "vitest";
import { defaultSettings, type FrameSettings } from "../../base/settings";
import { shareInboxError } from "../../base/shareInboxStatus";
import type { WindowRow } from "../../base/native";
import { captureKind, FROM_DESKTOP_INTERVAL_MS, installPhoneShare, PING_INTERVAL_MS, shareWindow, type ShareDeps } from "./share";
import { RESULTS_INTERVAL_MS, type Workspace } from "./results";

const row = (label: string): WindowRow => ({ label, workspace_path: null, workspace_name: "", is_visible: true, is_focused: false, is_minimized: false });

interface Extra {
  answer?: (cmd: string, args: Record<string, unknown>) => unknown;
  workspaces?: Workspace[];
}

function setup(initial: Partial<FrameSettings> = {}, fail: Record<string, string> = {}, label = "main", rows = [row("main")], extra: Extra = {}) {
  let settings: FrameSettings = { ...defaultSettings, ...initial };
  const listeners = new Set<() => void>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const timers: { run: () => void; ms: number; stopped: boolean }[] = [];
  const notices: { text: string; kind: string }[] = [];
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (fail[cmd]) throw new Error(fail[cmd]);
    if (extra.answer) return extra.answer(cmd, args) as T;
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
    workspaces: () => extra.workspaces ?? [],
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
    expect(t.timers.map((x) => x.ms)).toEqual([PING_INTERVAL_MS, RESULTS_INTERVAL_MS, FROM_DESKTOP_INTERVAL_MS]);
    t.timers[0].run();
    t.timers[2].run();
    expect(t.calls.slice(1)).toEqual([
      { cmd: "phone_ping_publish", args: { inboxPath: "/cloud/in" } },
      { cmd: "phone_from_desktop_publish", args: { inboxPath: "/cloud/in" } },
    ]);
    await t.change({ phoneFolderOn: false });
    expect(t.names().at(-1)).toBe("share_inbox_stop");
    expect(t.timers.every((x) => x.stopped)).toBe(true);
  });

  it("shows why the watch did not start and keeps publishing", async () => {
    const t = setup({ phoneFolderOn: true, phoneFolder: "/gone" }, { share_inbox_watch: "Inbox path did not respond within 3 s: /gone" });
    await t.share.settled();
    expect(shareInboxError()).toBe("Inbox path did not respond within 3 s: /gone");
    expect(t.notices).toEqual([{ text: "The share inbox did not start: Inbox path did not respond within 3 s: /gone", kind: "error" }]);
    expect(t.timers).toHaveLength(3);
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

describe("the recordings the phone asked for", () => {
  const memo = (path: string, created: number) => ({ path, filename: path.slice(path.lastIndexOf("/") + 1), label: "plan", created_at_ms: created, status: "done" });
  const libraries: Record<string, unknown[]> = {
    "/ws/a": [memo("/ws/a/.corvane-voice/old.m4a", 100)],
    "/ws/b": [memo("/ws/b/.corvane-voice/new.m4a", 200)],
  };

  function phone(requested: boolean, extra: Partial<Extra> = {}) {
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let lists = 0;
    const t = setup({ phoneFolderOn: true, phoneFolder: "/cloud/in/" }, {}, "main", [row("main")], {
      workspaces: [
        { name: "A", path: "/ws/a" },
        { name: "B", path: "/ws/b" },
      ],
      answer: async (cmd, args) => {
        if (cmd === "read_file_head") {
          if (!requested) throw new Error("Failed to open /cloud/in/results.request.json: No such file or directory");
          return "";
        }
        if (cmd === "recordings_list") {
          lists += 1;
          await gate;
          return libraries[args.workspacePath as string];
        }
        if (cmd === "recordings_action_items") return [];
        return true;
      },
      ...extra,
    });
    return { ...t, release, lists: () => lists };
  }
  const resultsTimer = (t: ReturnType<typeof setup>) => t.timers.find((x) => x.ms === RESULTS_INTERVAL_MS)!;

  it("publishes the workspaces' recordings, newest first, when the request file is there", async () => {
    const t = phone(true);
    await t.share.settled();
    t.release();
    resultsTimer(t).run();
    await t.share.resultsSettled();
    expect(t.calls.find((c) => c.cmd === "read_file_head")!.args).toEqual({ path: "/cloud/in/results.request.json", bytes: 0 });
    const publish = t.calls.filter((c) => c.cmd === "phone_results_publish");
    expect(publish).toHaveLength(1);
    expect(publish[0].args.inboxPath).toBe("/cloud/in/");
    const recordings = publish[0].args.recordings as { path: string; workspaceName: string }[];
    expect(recordings.map((r) => [r.workspaceName, r.path])).toEqual([
      ["B", "/ws/b/.corvane-voice/new.m4a"],
      ["A", "/ws/a/.corvane-voice/old.m4a"],
    ]);
  });

  it("reads no library while the phone has not asked", async () => {
    const t = phone(false);
    await t.share.settled();
    t.release();
    resultsTimer(t).run();
    await t.share.resultsSettled();
    expect(t.names()).toContain("read_file_head");
    expect(t.lists()).toBe(0);
    expect(t.names()).not.toContain("phone_results_publish");
  });

  it("does not start a second round while one is still reading", async () => {
    const t = phone(true);
    await t.share.settled();
    resultsTimer(t).run();
    resultsTimer(t).run();
    await new Promise((resolve) => setTimeout(resolve, 0));
    t.release();
    await t.share.resultsSettled();
    expect(t.calls.filter((c) => c.cmd === "read_file_head")).toHaveLength(1);
    expect(t.calls.filter((c) => c.cmd === "phone_results_publish")).toHaveLength(1);
  });

  it("publishes nothing when the folder went off during the round", async () => {
    const t = phone(true);
    await t.share.settled();
    resultsTimer(t).run();
    await t.change({ phoneFolderOn: false });
    t.release();
    await t.share.resultsSettled();
    expect(t.names()).not.toContain("phone_results_publish");
  });
});
