import { describe, expect, it } from "vitest";
import { defaultSettings, type FrameSettings } from "../../base/settings";
import { installPhone, ROSTER_INTERVAL_MS, type JobReceived, type PhoneDeps } from "./index";

// The native side and the page as the phone module sees them: every call is recorded and
// answered from a table; events and timers run when the test says.
function setup(initial: Partial<FrameSettings> = {}, fail: Record<string, string> = {}, overrides: Partial<PhoneDeps> = {}, clis = [{ id: "claude", installed: false, authed: false }]) {
  let settings: FrameSettings = { ...defaultSettings, ...initial };
  const listeners = new Set<() => void>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const delivered: { name: string; payload: unknown }[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const timers: { run: () => void; ms: number; stopped: boolean }[] = [];
  const logs: string[] = [];
  let root: string | undefined = "/w/proj";
  const answers: Record<string, unknown> = {
    device_identity: { id: "desk-a", defaultName: "Studio", platform: "linux" },
    dispatch_available_clis: clis,
    list_files: [{ name: "a.m4a" }, { name: "b.txt" }],
    phone_roster_publish: true,
  };
  const deps: PhoneDeps = {
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (fail[cmd]) throw new Error(fail[cmd]);
      return (answers[cmd] ?? null) as T;
    },
    listen: <T,>(name: string, handler: (payload: T) => void) => {
      handlers.set(name, handler as (payload: unknown) => void);
      return () => handlers.delete(name);
    },
    deliver: (name, payload) => void delivered.push({ name, payload }),
    settings: {
      get settings() {
        return settings;
      },
      subscribe: (listener) => (listeners.add(listener), () => listeners.delete(listener)),
    },
    root: () => root,
    recent: () => [{ name: "proj", path: "/w/proj" }],
    endpoint: () => ({ presetId: "openai", endpoint: "", model: "", apiKey: "" }),
    speech: () => ({ language: null, quality: null, prompt: "  " }),
    sessions: () => [{ id: 4, title: "Terminal 1", cwd: "/w/proj", proc: "zsh", exited: false }],
    whisperAvailable: () => false,
    log: (text) => void logs.push(text),
    now: () => 1_000_000,
    every: (run, ms) => {
      const timer = { run, ms, stopped: false };
      timers.push(timer);
      return () => void (timer.stopped = true);
    },
  };
  const phone = installPhone({ ...deps, ...overrides });
  const change = async (patch: Partial<FrameSettings>) => {
    settings = { ...settings, ...patch };
    for (const listener of listeners) listener();
    await phone.settled();
  };
  const emit = async (name: string, payload: unknown) => {
    handlers.get(name)?.(payload);
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  const names = () => calls.map((c) => c.cmd);
  return { phone, calls, names, delivered, handlers, timers, logs, change, emit, setRoot: (r: string | undefined) => (root = r) };
}

const job = (members: Partial<JobReceived>): JobReceived => ({
  stem: "s1",
  op: "recording",
  sourceFile: "",
  targetWorkspace: "",
  workspaceRoot: "",
  text: "",
  requester: "phone",
  inboxPath: "/inbox",
  ...members,
});

describe("the phone module", () => {
  it("watches only while the folder is on and set, and publishes the roster at once and every 30 s", async () => {
    const t = setup();
    await t.phone.settled();
    expect(t.names()).toEqual([]);
    await t.change({ phoneFolder: "/inbox" });
    expect(t.phone.watching).toBeUndefined();
    expect(t.names()).toEqual([]);
    await t.change({ phoneFolderOn: true });
    expect(t.phone.watching).toBe("/inbox");
    expect(t.calls.find((c) => c.cmd === "phone_job_watch")?.args).toEqual({ inboxPath: "/inbox" });
    const publish = t.calls.find((c) => c.cmd === "phone_roster_publish");
    expect(publish?.args).toEqual({
      inboxPath: "/inbox",
      device: { id: "desk-a", name: "Studio", platform: "linux", designated: false, whisper: false, vision: false, lastSeen: 960_000 },
      workspaces: [{ name: "proj", path: "/w/proj", count: 1 }],
      sessions: [{ id: 4, title: "proj", proc: "zsh", ws: "/w/proj" }],
    });
    expect(t.calls.find((c) => c.cmd === "list_files")?.args).toEqual({ path: "/w/proj/.corvane-voice" });
    expect(t.timers).toHaveLength(1);
    expect(t.timers[0].ms).toBe(ROSTER_INTERVAL_MS);
    const before = t.names().filter((n) => n === "phone_roster_publish").length;
    t.timers[0].run();
    await t.phone.publish();
    expect(t.names().filter((n) => n === "phone_roster_publish").length).toBe(before + 2);
    expect(t.names().filter((n) => n === "dispatch_available_clis")).toHaveLength(1);

    await t.change({ phoneFolderOn: false });
    expect(t.names().at(-1)).toBe("phone_job_watch_stop");
    expect(t.timers[0].stopped).toBe(true);
    expect(t.phone.watching).toBeUndefined();
  });

  it("offers image reading when the chat endpoint is set or an agent CLI is installed", async () => {
    const device = (t: ReturnType<typeof setup>) => t.calls.find((c) => c.cmd === "phone_roster_publish")?.args.device as { vision: boolean };
    const on = { phoneFolderOn: true, phoneFolder: "/inbox" };
    const endpoint = setup(on, {}, { endpoint: () => ({ presetId: "ollama", endpoint: "http://127.0.0.1:11434/v1", model: "m", apiKey: "" }) });
    await endpoint.phone.settled();
    expect(device(endpoint).vision).toBe(true);
    expect(endpoint.names()).not.toContain("dispatch_available_clis");
    const cli = setup(on, {}, {}, [{ id: "codex", installed: true, authed: false }]);
    await cli.phone.settled();
    expect(device(cli).vision).toBe(true);
    const none = setup(on, { dispatch_available_clis: "no dispatch" });
    await none.phone.settled();
    expect(device(none).vision).toBe(false);
  });

  it("stops the watcher when the page goes", async () => {
    const t = setup({ phoneFolderOn: true, phoneFolder: "/inbox" });
    await t.phone.settled();
    t.phone.stop();
    expect(t.names().at(-1)).toBe("phone_job_watch_stop");
    expect(t.handlers.has("job:received")).toBe(false);
  });

  it("processes announced jobs with this page's settings, and only logs failures", async () => {
    const t = setup({}, { phone_job_process: "job not found" });
    await t.emit("job:received", job({ stem: "cap", inboxPath: "/inbox" }));
    expect(t.calls.find((c) => c.cmd === "phone_job_process")?.args).toEqual({
      inboxPath: "/inbox",
      stem: "cap",
      language: null,
      quality: null,
      prompt: null,
      presetId: "openai",
      endpoint: null,
      model: null,
      apiKey: null,
    });
    expect(t.logs).toEqual(["job cap: job not found"]);
    await t.emit("job:received", job({ stem: "", inboxPath: "/inbox" }));
    await t.emit("job:received", job({ stem: "x", inboxPath: "" }));
    expect(t.names().filter((n) => n === "phone_job_process")).toHaveLength(1);
  });

  it("holds a chat-panel reply for the person in the window of its workspace only", async () => {
    const t = setup();
    await t.emit("job:received", job({ op: "chatpanel_reply", workspaceRoot: "/w/other", text: "hi" }));
    expect(t.delivered).toEqual([]);
    expect(t.names()).not.toContain("phone_job_update");

    await t.emit("job:received", job({ op: "chatpanel_reply", workspaceRoot: "/w/proj", text: "  <b>hi</b>  ", stem: "r1" }));
    expect(t.delivered).toEqual([
      {
        name: "corvane:chatpanel-incoming",
        payload: { role: "user", content: "<b>hi</b>", workspaceRoot: "/w/proj", id: "r1", ts: 1_000_000, trusted: false },
      },
    ]);
    expect(t.calls.find((c) => c.cmd === "phone_job_update")?.args).toEqual({
      inboxPath: "/inbox",
      stem: "r1",
      patch: { status: "done", commandResult: "delivered to session" },
    });

    await t.emit("job:received", job({ op: "chatpanel_reply", workspaceRoot: "/w/proj", text: "   ", stem: "r2" }));
    expect(t.delivered).toHaveLength(1);
    expect(t.calls.filter((c) => c.cmd === "phone_job_update")[1].args.patch).toEqual({ status: "done", commandResult: "empty reply ignored" });
    expect(t.names()).not.toContain("phone_job_process");

    t.setRoot(undefined);
    await t.emit("job:received", job({ op: "chatpanel_reply", workspaceRoot: "", text: "x", stem: "r3" }));
    expect(t.delivered).toHaveLength(1);
  });
});
