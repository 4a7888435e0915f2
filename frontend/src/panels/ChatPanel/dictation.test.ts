import { describe, expect, it } from "vitest";
import { FakeTimers } from "../../base/fakeTimers";
import { CommandError } from "../../ipc";
import type { RecordingInfo } from "../../base/voiceCommands";
import { buttonFace, Dictation, insertAtCaret, TICK_MS, type DictationCalls, type DictationState } from "./dictation";
import { translations } from "../../base/i18n";

// The native side of one dictation, answering as the test sets it up and recording each call.
function setup(answers: { guardian?: "go" | "cancel"; home?: string; startError?: string; text?: string; transcribeError?: string } = {}) {
  const timers = new FakeTimers();
  const calls: string[] = [];
  const out: string[] = [];
  const states: string[] = [];
  let gate: (() => void) | undefined;
  const native: DictationCalls = {
    guardian: async () => (calls.push("guardian"), answers.guardian ?? "go"),
    home: async () => ("home" in answers ? answers.home : "/home/ada"),
    start: async (targetDir, label): Promise<RecordingInfo> => {
      calls.push(`start ${targetDir} ${label}`);
      if (answers.startError) throw new CommandError("voice_start_recording", answers.startError);
      return { path: `${targetDir}/2026-12-17_08-47_${label}.m4a`, started_at_ms: timers.now() };
    },
    stop: async () => {
      calls.push("stop");
      return { path: "/home/ada/.corvane/dictation/2026-12-17_08-47_dictation.m4a", started_at_ms: 0 };
    },
    transcribe: (clipPath) => {
      calls.push(`transcribe ${clipPath}`);
      return new Promise<string>((resolve, reject) => {
        gate = () => (answers.transcribeError ? reject(new CommandError("capture_studio_transcribe_clip", answers.transcribeError)) : resolve(answers.text ?? ""));
      });
    },
  };
  const dictation = new Dictation(native, { insert: (t) => out.push(`insert ${t}`), say: (t) => out.push(`say ${t}`), error: (t) => out.push(`error ${t}`) }, timers);
  dictation.subscribe((s) => states.push(s.kind));
  const answer = async () => {
    for (let i = 0; i < 20 && !gate; i++) await settle();
    gate!();
    await settle();
  };
  return { timers, calls, out, states, dictation, answer };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const CLIP = "/home/ada/.corvane/dictation/2026-12-17_08-47_dictation.m4a";

describe("dictation", () => {
  it("checks the microphone, records into the home's dictation folder, counts the time and puts the words in", async () => {
    const d = setup({ text: "  ship the release on friday \n" });
    await d.dictation.press();
    expect(d.calls).toEqual(["guardian", "start /home/ada/.corvane/dictation dictation"]);
    expect(d.dictation.state.kind).toBe("recording");
    d.timers.advance(TICK_MS * 2 + 300);
    expect(d.dictation.elapsedMs()).toBe(2300);
    const stopped = d.dictation.press();
    await d.answer();
    await stopped;
    expect(d.calls.slice(2)).toEqual(["stop", `transcribe ${CLIP}`]);
    expect(d.out).toEqual(["insert ship the release on friday"]);
    // Two ticks redrew the time while it recorded.
    expect(d.states).toEqual(["starting", "recording", "recording", "recording", "stopping", "transcribing", "idle"]);
  });

  it("says nothing was recognised and names the kept clip when the answer is empty", async () => {
    const d = setup({ text: " \n" });
    await d.dictation.press();
    const stopped = d.dictation.press();
    await d.answer();
    await stopped;
    expect(d.out).toEqual([`say Nothing was recognised; the clip is kept: ${CLIP}`]);
    expect(d.dictation.state.kind).toBe("idle");
  });

  it.each([
    [{ startError: "already recording" }, ["error already recording"], ["guardian", "start /home/ada/.corvane/dictation dictation"]],
    [{ guardian: "cancel" as const }, [], ["guardian"]],
    [{ home: undefined }, ["error The home folder is unknown, so there is no folder to keep the dictation in."], ["guardian"]],
  ])("a start that does not happen (%j) leaves the button idle", async (answers, out, calls) => {
    const d = setup(answers);
    await d.dictation.press();
    expect(d.out).toEqual(out);
    expect(d.calls).toEqual(calls);
    expect(d.dictation.state.kind).toBe("idle");
  });

  it("shows a failed transcription verbatim", async () => {
    const d = setup({ transcribeError: "capture_studio_transcribe_clip: speech-to-text is not available in this build" });
    await d.dictation.press();
    const stopped = d.dictation.press();
    await d.answer();
    await stopped;
    expect(d.out).toEqual(["error capture_studio_transcribe_clip: speech-to-text is not available in this build"]);
    expect(d.dictation.state.kind).toBe("idle");
  });

  it("ignores presses while it starts or transcribes", async () => {
    const d = setup({ text: "hello" });
    const starting = d.dictation.press();
    expect(d.dictation.state.kind).toBe("starting");
    await d.dictation.press();
    await starting;
    expect(d.calls.filter((c) => c.startsWith("start"))).toHaveLength(1);
    const stopping = d.dictation.press();
    await settle();
    expect(d.dictation.state.kind).toBe("transcribing");
    await d.dictation.press();
    await d.answer();
    await stopping;
    expect(d.calls.filter((c) => c === "stop")).toHaveLength(1);
    expect(d.out).toEqual(["insert hello"]);
  });
});

describe("words at the caret", () => {
  it.each([
    ["", 0, 0, "hello", "hello", 5],
    ["Please", 6, 6, "review", "Please review", 13],
    ["Please  soon", 7, 7, "review", "Please review soon", 13],
    ["Please soon", 6, 6, "review", "Please review soon", 13],
    ["Please X soon", 7, 8, "review", "Please review soon", 13],
    ["(done)", 1, 1, "all", "(all done)", 4],
    ["Ship it.", 7, 7, "today", "Ship it today.", 13],
  ])("%j at %i–%i with %j gives %j", (value, start, end, words, result, caret) => {
    const input = document.createElement("textarea");
    input.value = value;
    input.setSelectionRange(start, end);
    insertAtCaret(input, words);
    expect([input.value, input.selectionStart]).toEqual([result, caret]);
  });
});

describe("the dictation button", () => {
  const cases: [DictationState, number, { text: string; title: string; disabled: boolean }][] = [
    [{ kind: "idle" }, 0, { text: "Dictate", title: "Dictate into the message", disabled: false }],
    [{ kind: "starting" }, 0, { text: "Starting…", title: "Dictate into the message", disabled: true }],
    [{ kind: "recording", startedAtMs: 0 }, 65_400, { text: "● 1:05", title: "Stop dictating (1:05)", disabled: false }],
    [{ kind: "stopping" }, 0, { text: "Transcribing…", title: "Dictate into the message", disabled: true }],
    [{ kind: "transcribing" }, 0, { text: "Transcribing…", title: "Dictate into the message", disabled: true }],
  ];
  it.each(cases)("shows %j after %i ms", (state, elapsed, face) => {
    expect(buttonFace(state, elapsed)).toEqual(face);
  });

  it("speaks the interface language", async () => {
    try {
      await translations.use("ko");
      expect(buttonFace({ kind: "recording", startedAtMs: 0 }, 3_000).title).toBe("받아쓰기 중지 (0:03)");
      expect(buttonFace({ kind: "idle" }, 0).text).toBe("받아쓰기");
    } finally {
      await translations.use("en");
    }
  });
});
