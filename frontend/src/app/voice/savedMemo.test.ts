import { describe, expect, it } from "vitest";
import { FakeTimers } from "../../base/fakeTimers";
import type { RecordingInfo, VoiceCommands } from "../../base/voiceCommands";
import type { NoticeAction } from "../../base/notices";
import { labelOfMemoName, type SavedMemo } from "./recorder";
import { installVoiceRecorder } from "./index";

// What a saved memo hands on: its path and label, so that a meeting memo starts its minutes and
// every other memo's notice offers them.
class OneMemo implements VoiceCommands {
  running: RecordingInfo | undefined;

  constructor(private readonly timers: FakeTimers) {}

  async start(targetDir: string, label: string): Promise<RecordingInfo> {
    this.running = { path: `${targetDir}/2026-12-17_08-47_${label}.m4a`, started_at_ms: this.timers.now() };
    return this.running;
  }

  async stop(): Promise<RecordingInfo> {
    const info = this.running!;
    this.running = undefined;
    return info;
  }

  async isRecording(): Promise<boolean> {
    return this.running !== undefined;
  }

  async startedAtMs(): Promise<number | null> {
    return this.running?.started_at_ms ?? null;
  }

  async publishState(): Promise<null> {
    return null;
  }

  async pause(): Promise<null> {
    return null;
  }

  async resume(): Promise<null> {
    return null;
  }

  async defaultInput() {
    return { name: "Mic", transport: "Virtual" };
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function page(answer: (memo: SavedMemo) => NoticeAction | "started" | undefined) {
  const timers = new FakeTimers();
  const native = new OneMemo(timers);
  const handlers = new Map<string, (payload: unknown) => void>();
  const notices: { text: string; action?: string; keep?: boolean }[] = [];
  const memos: SavedMemo[] = [];
  const wb = {
    label: "main",
    root: "/w" as string | undefined,
    tabs: { active: { path: "/w/docs/plan.md" } as never },
    notices: {
      show: (text: string, options?: { action?: NoticeAction; keep?: boolean }) => (notices.push({ text, action: options?.action?.label, keep: options?.keep }), 1),
      error: (text: string) => (notices.push({ text: `error ${text}` }), 1),
    },
    statusExtras: [] as HTMLElement[],
    renderStatus: () => undefined,
  };
  const recorder = installVoiceRecorder(wb, {
    commands: native,
    listen: ((name: string, handler: (payload: unknown) => void) => (handlers.set(name, handler), () => undefined)) as never,
    acting: async () => true,
    guardian: async () => "go",
    timers,
    afterSave: (memo) => (memos.push(memo), answer(memo)),
  });
  return { native, handlers, notices, memos, recorder };
}

describe("a saved memo", () => {
  it.each([
    ["2026-12-17_08-47_meeting.m4a", "meeting"],
    ["2026-12-17_08-47_meeting_2.m4a", "meeting"],
    ["2026-12-17_08-47_plan_v2.m4a", "plan_v2"],
    ["2026-12-17_08-47.m4a", undefined],
    ["talk.m4a", undefined],
  ])("named %s has the label %s", (name, label) => {
    expect(labelOfMemoName(name)).toBe(label);
  });

  it("a tray memo labelled meeting is handed on with its label, and its notice carries no action", async () => {
    const p = page((memo) => (memo.label === "meeting" ? "started" : { label: "Make minutes", run: () => undefined }));
    p.handlers.get("corvane:voice-record-start")!({ file_path: null, label: "meeting" });
    await settle();
    p.handlers.get("corvane:voice-record-stop")!({});
    await settle();
    expect(p.memos).toEqual([{ path: "/w/.corvane-voice/2026-12-17_08-47_meeting.m4a", label: "meeting" }]);
    expect(p.notices).toEqual([{ text: "Voice memo saved: 2026-12-17_08-47_meeting.m4a", action: undefined }]);
  });

  it("another memo's notice offers what the meeting jobs give", async () => {
    const p = page(() => ({ label: "Make minutes", run: () => undefined }));
    await p.recorder.start({ file_path: "/w/docs/plan.md", label: null });
    await p.recorder.stop();
    expect(p.memos).toEqual([{ path: "/w/docs/.corvane-voice/2026-12-17_08-47_plan.m4a", label: "plan" }]);
    // It stays until the person closes or uses it.
    expect(p.notices).toEqual([{ text: "Voice memo saved: 2026-12-17_08-47_plan.m4a", action: "Make minutes", keep: true }]);
  });

  it("a memo this page only picked up takes its label from its name", async () => {
    const p = page(() => undefined);
    await settle();
    p.native.running = { path: "/w/.corvane-voice/2026-12-17_08-47_meeting_3.m4a", started_at_ms: 1 };
    p.handlers.get("corvane:voice-state")!({ recording: true });
    await settle();
    await p.recorder.stop();
    expect(p.memos).toEqual([{ path: "/w/.corvane-voice/2026-12-17_08-47_meeting_3.m4a", label: "meeting" }]);
  });
});
