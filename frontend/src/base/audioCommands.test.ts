import { describe, expect, it } from "vitest";
import { CommandError } from "../ipc";
import { MeetingPromptSync, parseInputDevices } from "./audioCommands";
import { SETTINGS_KEY, SettingsStore } from "./settings";

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup(stored: string | undefined, failure?: Error) {
  const storage = memoryStorage(stored === undefined ? {} : { [SETTINGS_KEY]: stored });
  const settings = new SettingsStore(storage);
  const sent: boolean[] = [];
  const logged: string[] = [];
  const sync = new MeetingPromptSync(
    async (on) => {
      sent.push(on);
      if (failure) throw failure;
      return null;
    },
    (text) => logged.push(text),
  );
  return { storage, settings, sent, logged, sync };
}

describe("the meeting prompt setting", () => {
  it.each<[string, string | undefined, boolean[]]>([
    ["nothing stored: the prompt is on", undefined, [true]],
    ["switched off before", JSON.stringify({ meetingPrompt: false }), [false]],
    ["an ill-typed value keeps the default", JSON.stringify({ meetingPrompt: "no" }), [true]],
  ])("is sent when the page starts (%s)", async (_, stored, sent) => {
    const s = setup(stored);
    await s.sync.start(s.settings);
    expect(s.sent).toEqual(sent);
    expect(s.sync.available).toBe(true);
  });

  it("is sent on every change of its own, here or in another window, and not on others", async () => {
    const s = setup(undefined);
    await s.sync.start(s.settings);
    s.settings.update({ meetingPrompt: false });
    s.settings.update({ theme: "dark" });
    s.settings.update({ meetingPrompt: false });
    await settle();
    expect(s.sent).toEqual([true, false]);
    // Another window turned it back on: the storage event makes this page read it again.
    s.storage.setItem(SETTINGS_KEY, JSON.stringify({ ...s.settings.settings, meetingPrompt: true }));
    s.settings.reload();
    await settle();
    expect(s.sent).toEqual([true, false, true]);
    s.sync.stop();
    s.settings.update({ meetingPrompt: false });
    await settle();
    expect(s.sent).toEqual([true, false, true]);
  });

  it("a build without the meeting monitor is noted quietly; other failures are logged", async () => {
    const missing = setup(undefined, new CommandError("meeting_prompt_set_enabled", "Command meeting_prompt_set_enabled not found"));
    await missing.sync.start(missing.settings);
    expect([missing.sync.available, missing.logged]).toEqual([false, []]);
    const failing = setup(undefined, new CommandError("meeting_prompt_set_enabled", "missing argument on"));
    await failing.sync.start(failing.settings);
    expect([failing.sync.available, failing.logged]).toEqual([undefined, ["meeting_prompt_set_enabled: missing argument on"]]);
  });
});

describe("the microphone list", () => {
  it("keeps the devices with an id and fills what is missing", () => {
    const mic = { id: 4, uid: "mic", name: "Mic <1>", transport: 1986622068, is_builtin: false, is_continuity: false, is_default: true, is_running: false };
    expect(parseInputDevices([mic, { id: 5 }, { id: -1 }, { name: "no id" }, null])).toEqual([
      mic,
      { id: 5, uid: "", name: "", transport: 0, is_builtin: false, is_continuity: false, is_default: false, is_running: false },
    ]);
    expect(parseInputDevices({ devices: [] })).toEqual([]);
  });
});
