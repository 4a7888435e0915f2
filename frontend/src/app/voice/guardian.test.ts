import { describe, expect, it } from "vitest";
import { CommandError } from "../../ipc";
import { NoticeStore, type Notice } from "../../base/notices";
import { parseDecision, runMicGuardian, type GuardianDecision } from "./guardian";

const builtIn = { id: 3, name: "Built-in Audio Analog Stereo" };
const usb = { id: 7, name: "USB <b>Mic</b>" };

function decision(change: Partial<GuardianDecision>): GuardianDecision {
  return { action: "ok", clamshell: true, from_id: null, from_name: null, to_id: null, to_name: null, to_continuity: false, error: null, ...change };
}

// The native side as the check sees it: it records every call and answers from a table.
function setup(answers: Record<string, unknown | Error>, recordAnyway = false) {
  const calls: [string, Record<string, unknown>][] = [];
  const asked: (string | null)[] = [];
  const logged: string[] = [];
  const notices = new NoticeStore(6000, () => undefined);
  const call = async (cmd: string, args: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    if (answer instanceof Error) throw answer;
    return answer;
  };
  const run = () =>
    runMicGuardian({
      call,
      notices,
      bringForward: async () => void asked.push("(to the front)"),
      askRecordAnyway: async (name) => {
        asked.push(name);
        return recordAnyway;
      },
      log: (text) => logged.push(text),
    });
  return { calls, asked, logged, notices, run };
}

const shown = (notices: NoticeStore) => notices.notices.map((n: Notice) => [n.kind, n.text, n.action?.label ?? null]);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the microphone check before a recording", () => {
  type Case = [string, unknown, boolean, "go" | "cancel", (string | null)[][], (string | null)[]];
  it.each<Case>([
    ["the lid is open", decision({ action: "ok", clamshell: false }), false, "go", [], []],
    ["an outside microphone is already the default", decision({ from_id: usb.id, from_name: usb.name }), false, "go", [], []],
    [
      "it switched to another microphone",
      decision({ action: "switched", from_id: builtIn.id, from_name: builtIn.name, to_id: usb.id, to_name: usb.name }),
      false,
      "go",
      // The device's name is text, markup and all.
      [["info", "The lid is closed: recording from USB <b>Mic</b> instead of the built-in microphone", "Undo"]],
      [],
    ],
    [
      "the switch failed",
      decision({ action: "switch_failed", from_id: builtIn.id, from_name: builtIn.name, to_id: usb.id, to_name: usb.name, error: "set default input: OSStatus -3" }),
      false,
      "go",
      [["error", "Could not switch away from the built-in microphone: set default input: OSStatus -3", null]],
      [],
    ],
    // The window comes to the front before it asks.
    ["there is no other microphone and the person records anyway", decision({ action: "no_alternative", from_id: builtIn.id, from_name: builtIn.name }), true, "go", [], ["(to the front)", builtIn.name]],
    ["there is no other microphone and the person cancels", decision({ action: "no_alternative", from_id: builtIn.id, from_name: builtIn.name }), false, "cancel", [], ["(to the front)", builtIn.name]],
    // The check cannot tell: the recording is not held up.
    ["the build has no check", new CommandError("mic_guardian_evaluate", "Command mic_guardian_evaluate not found"), false, "go", [], []],
    ["the check fails", new CommandError("mic_guardian_evaluate", "no native bridge"), false, "go", [], []],
    ["the answer is unreadable", { action: "maybe" }, false, "go", [], []],
  ])("when %s", async (_, answer, recordAnyway, outcome, notices, asked) => {
    const s = setup({ mic_guardian_evaluate: answer }, recordAnyway);
    expect(await s.run()).toBe(outcome);
    expect(s.calls).toEqual([["mic_guardian_evaluate", { requireRunning: false, act: true }]]);
    expect(shown(s.notices)).toEqual(notices);
    expect(s.asked).toEqual(asked);
  });

  it("logs a failing check but not a missing one", async () => {
    const missing = setup({ mic_guardian_evaluate: new CommandError("mic_guardian_evaluate", "Command mic_guardian_evaluate not found") });
    await missing.run();
    expect(missing.logged).toEqual([]);
    const failing = setup({ mic_guardian_evaluate: new CommandError("mic_guardian_evaluate", "no native bridge") });
    await failing.run();
    expect(failing.logged).toEqual(["mic_guardian_evaluate: no native bridge"]);
  });

  it("the notice's Undo makes the old microphone the default again", async () => {
    const s = setup({
      mic_guardian_evaluate: decision({ action: "switched", from_id: builtIn.id, from_name: builtIn.name, to_id: usb.id, to_name: usb.name }),
      audio_set_default_input: null,
    });
    await s.run();
    s.notices.notices[0].action!.run();
    await settle();
    expect(s.calls.slice(1)).toEqual([["audio_set_default_input", { deviceId: builtIn.id }]]);
    expect(shown(s.notices).at(-1)).toEqual(["info", `Switched back to ${builtIn.name}`, null]);
  });

  it("an Undo that fails shows the native text", async () => {
    const s = setup({
      mic_guardian_evaluate: decision({ action: "switched", from_id: builtIn.id, from_name: builtIn.name, to_id: usb.id, to_name: usb.name }),
      audio_set_default_input: new CommandError("audio_set_default_input", "set default input: OSStatus -25"),
    });
    await s.run();
    s.notices.notices[0].action!.run();
    await settle();
    expect(shown(s.notices).at(-1)).toEqual(["error", "set default input: OSStatus -25", null]);
  });

  it("a switch without the old microphone's id offers no Undo", async () => {
    const s = setup({ mic_guardian_evaluate: decision({ action: "switched", to_id: usb.id, to_name: usb.name }) });
    expect(await s.run()).toBe("go");
    expect(shown(s.notices)).toEqual([["info", "The lid is closed: recording from USB <b>Mic</b> instead of the built-in microphone", null]]);
  });
});

describe("reading the check's answer", () => {
  it("keeps the fields of the native shape and drops what is ill-typed", () => {
    const full = { action: "switched", clamshell: true, from_id: 3, from_name: "a", to_id: 7, to_name: "b", to_continuity: true, error: null };
    expect(parseDecision(full)).toEqual(full);
    expect(parseDecision({ action: "ok", clamshell: "yes", from_id: -1, to_id: 1.5, from_name: 4 })).toEqual(decision({ clamshell: false }));
    for (const bad of [null, "ok", 3, {}, { action: "OK" }]) expect(parseDecision(bad)).toBeUndefined();
  });
});
