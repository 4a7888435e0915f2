import { describe, expect, it } from "vitest";
import { CommandError } from "../../ipc";
import { FakeTimers } from "../../base/fakeTimers";
import { PAUSE_KEY, PAUSED_EVENT, type DefaultInput, type RecordingInfo, type VoiceCommands } from "../../base/voiceCommands";
import { PageRecorder, PUBLISH_MS } from "./recorder";
import { installVoiceRecorder, PAUSE_BUTTON_ID, RECORD_BUTTON_ID } from "./index";

// The app's recorder as the page sees it: one memo at a time, failures as the native texts.
class FakeRecorder implements VoiceCommands {
  running: RecordingInfo | undefined;
  startError: string | undefined;
  readonly calls: string[] = [];
  readonly published: [boolean, number | null][] = [];
  readonly pausedReports: (boolean | undefined)[] = [];
  paused = false;
  pauseError: string | undefined;
  input: DefaultInput = { name: "Mic", transport: "Virtual" };

  constructor(private readonly timers: FakeTimers) {}

  async start(targetDir: string, label: string): Promise<RecordingInfo> {
    this.calls.push(`start ${targetDir} ${label}`);
    if (this.startError) throw new CommandError("voice_start_recording", this.startError);
    if (this.running) throw new CommandError("voice_start_recording", "already recording");
    this.running = { path: `${targetDir}/2026-12-17_08-47_${label}.m4a`, started_at_ms: this.timers.now() };
    return this.running;
  }

  async stop(): Promise<RecordingInfo> {
    this.calls.push("stop");
    const info = this.running;
    this.running = undefined;
    if (!info) throw new CommandError("voice_stop_recording", "not recording");
    return info;
  }

  async isRecording(): Promise<boolean> {
    return this.running !== undefined;
  }

  async startedAtMs(): Promise<number | null> {
    return this.running?.started_at_ms ?? null;
  }

  async publishState(recording: boolean, elapsedMs: number | null, paused?: boolean): Promise<null> {
    this.published.push([recording, elapsedMs]);
    this.pausedReports.push(paused);
    return null;
  }

  async pause(): Promise<null> {
    this.calls.push("pause");
    if (!this.running) throw new CommandError("voice_pause_recording", "not recording");
    if (this.pauseError) throw new CommandError("voice_pause_recording", this.pauseError);
    this.paused = true;
    return null;
  }

  async resume(): Promise<null> {
    this.calls.push("resume");
    if (!this.running) throw new CommandError("voice_resume_recording", "not recording");
    this.paused = false;
    return null;
  }

  async defaultInput(): Promise<DefaultInput> {
    return this.input;
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const documentPage = { activeDocument: (): string | undefined => "/w/docs/plan.md", workspaceRoot: (): string | undefined => "/w" };

// The storage the app's pages share, as a map.
class MapStore {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

function setup(page = documentPage, storage?: MapStore, timers = new FakeTimers(), native = new FakeRecorder(timers)) {
  const shown: string[] = [];
  const recorder = new PageRecorder(native, page, {
    saved: (name) => shown.push(`saved ${name}`),
    error: (text) => shown.push(`error ${text}`),
    noFolder: () => shown.push("no folder"),
    log: () => undefined,
  }, timers, storage);
  return { timers, native, shown, recorder };
}

describe("the page's recorder", () => {
  it("records beside the document, reports the time every second and names the memo at the stop", async () => {
    const { timers, native, shown, recorder } = setup();
    await recorder.start({ file_path: "/w/docs/plan.md" });
    expect(native.calls).toEqual(["start /w/docs/.corvane-voice plan"]);
    expect(recorder.state).toMatchObject({ kind: "recording", owner: true });
    timers.advance(PUBLISH_MS * 3 + 400);
    expect(recorder.elapsedMs()).toBe(3400);
    await recorder.stop();
    timers.advance(PUBLISH_MS * 5);
    expect(native.published).toEqual([[true, 0], [true, 1000], [true, 2000], [true, 3000], [false, null]]);
    expect(shown).toEqual(["saved 2026-12-17_08-47_plan.m4a"]);
    expect(recorder.state.kind).toBe("idle");
  });

  it("a paused stretch does not count: the time stands still and the reports say paused", async () => {
    const { timers, native, shown, recorder } = setup();
    await recorder.start({ file_path: "/w/docs/plan.md" });
    timers.advance(2000);
    await recorder.setPaused(true);
    expect(recorder.state).toMatchObject({ kind: "recording", paused: true });
    timers.advance(PUBLISH_MS * 5);
    expect(recorder.elapsedMs()).toBe(2000);
    // A second pause (the recorder's event for this page's own pause) changes nothing.
    recorder.followPause(true);
    await recorder.setPaused(false);
    timers.advance(1500);
    expect(recorder.elapsedMs()).toBe(3500);
    expect(native.calls).toEqual(["start /w/docs/.corvane-voice plan", "pause", "resume"]);
    // While paused every report carries the time it stood at.
    const pausedTimes = native.published.filter((_, i) => native.pausedReports[i] === true).map(([, ms]) => ms);
    expect(new Set(pausedTimes)).toEqual(new Set([2000]));
    expect(pausedTimes.length).toBeGreaterThanOrEqual(5);
    expect(native.pausedReports.at(-1)).toBe(false);
    expect(shown).toEqual([]);
  });

  it("a pause from the tray card or the puck is followed; a failed pause is told and changes nothing", async () => {
    const { timers, native, shown, recorder } = setup();
    await recorder.start({ label: "memo" });
    timers.advance(1000);
    recorder.followPause(true);
    timers.advance(4000);
    expect(recorder.elapsedMs()).toBe(1000);
    recorder.followPause(false);
    native.pauseError = "lock: poisoned";
    await recorder.setPaused(true);
    expect(shown).toEqual(["error lock: poisoned"]);
    expect(recorder.state).toMatchObject({ kind: "recording", paused: false });
    timers.advance(1000);
    expect(recorder.elapsedMs()).toBe(2000);
  });

  it("a page loaded again while the memo is paused goes on with the same clock, still paused", async () => {
    const storage = new MapStore();
    const first = setup(documentPage, storage);
    await first.recorder.start({ label: "memo" });
    first.timers.advance(2000);
    await first.recorder.setPaused(true);
    first.timers.advance(3000);
    // The page is loaded again in its place (a reload, or its web process ended).
    const again = setup(documentPage, storage, first.timers, first.native);
    await again.recorder.pickUp(true);
    expect(again.recorder.state).toMatchObject({ kind: "recording", owner: true, paused: true });
    expect(again.recorder.elapsedMs()).toBe(2000);
    await again.recorder.setPaused(false);
    again.timers.advance(1000);
    expect(again.recorder.elapsedMs()).toBe(3000);
    await again.recorder.stop();
    expect(storage.items.has(PAUSE_KEY)).toBe(false);
    // What was noted for an earlier memo does not touch the next one.
    storage.setItem(PAUSE_KEY, JSON.stringify({ startedAtMs: 1, pausedTotal: 500, pausedAt: 2 }));
    first.native.running = { path: "/w/.corvane-voice/b.m4a", started_at_ms: first.timers.now() };
    const third = setup(documentPage, storage, first.timers, first.native);
    await third.recorder.pickUp(true);
    expect(third.recorder.state).toMatchObject({ kind: "recording", paused: false });
  });

  it("names the microphone that records once the recorder has said which", async () => {
    const { recorder } = setup();
    await recorder.start({ label: "memo" });
    await settle();
    expect(recorder.state).toMatchObject({ kind: "recording", input: "Mic (Virtual)" });
  });

  it("a start while a memo records is ignored; a memo it did not know of is named and followed", async () => {
    const { native, shown, recorder } = setup();
    await recorder.start({ label: "memo" });
    await recorder.start({ label: "memo" });
    expect(native.calls).toEqual(["start /w/.corvane-voice memo"]);

    const other = setup();
    other.native.running = { path: "/w/.corvane-voice/x.m4a", started_at_ms: other.timers.now() - 5000 };
    await other.recorder.start({ label: "memo" });
    expect(other.shown).toEqual(["error already recording"]);
    expect(other.recorder.state).toMatchObject({ kind: "recording", owner: true });
    expect(other.recorder.elapsedMs()).toBe(5000);
    expect(shown).toEqual([]);
  });

  it.each([
    "record() returned false — microphone permission may be denied",
    "AVAudioRecorder init: Connection refused",
    "mkdir /w/.corvane-voice: Permission denied",
  ])("a failed start shows %s as it is and reports nothing", async (text) => {
    const { native, shown, recorder } = setup();
    native.startError = text;
    await recorder.start({});
    expect(shown).toEqual([`error ${text}`]);
    expect(recorder.state.kind).toBe("idle");
    expect(native.published).toEqual([]);
  });

  it("the checks before a start may decide against it", async () => {
    const { native, shown, recorder } = setup();
    const seen: string[] = [];
    recorder.startChecks.push((target) => (seen.push(`${target.targetDir} ${target.label}`), false));
    await recorder.start({ file_path: "x" });
    expect(seen).toEqual(["/w/docs/.corvane-voice plan"]);
    expect([native.calls, recorder.state.kind]).toEqual([[], "idle"]);

    recorder.startChecks.splice(0, 1, () => Promise.reject(new Error("no microphone")));
    await recorder.start({});
    expect([native.calls, shown]).toEqual([[], ["error no microphone"]]);

    recorder.startChecks.splice(0, 1, async () => true);
    await recorder.start({});
    expect(native.calls).toEqual(["start /w/.corvane-voice memo"]);
  });

  it("without a folder of this machine it says so and starts nothing", async () => {
    const { native, shown, recorder } = setup({ activeDocument: () => undefined, workspaceRoot: () => undefined });
    await recorder.start({ file_path: "/w/a.md" });
    expect([native.calls, shown]).toEqual([[], ["no folder"]]);
  });

  it("a page loaded while a memo records takes it over; one told by another window only shows it", async () => {
    const { timers, native, recorder } = setup();
    native.running = { path: "/w/.corvane-voice/a.m4a", started_at_ms: timers.now() - 61_000 };
    await recorder.pickUp(true);
    expect(recorder.state).toEqual({ kind: "recording", startedAtMs: timers.now() - 61_000, owner: true, paused: false, input: "Mic (Virtual)" });
    expect(native.published).toEqual([[true, 61_000]]);

    const other = setup();
    other.native.running = { path: "/w/.corvane-voice/a.m4a", started_at_ms: other.timers.now() };
    await other.recorder.pickUp(false);
    other.timers.advance(PUBLISH_MS * 2);
    expect([other.recorder.state.kind, other.native.published]).toEqual(["recording", []]);
    // The memo stopped elsewhere: this window lets go once the recorder confirms it.
    other.native.running = undefined;
    await other.recorder.confirmEnded();
    expect(other.recorder.state.kind).toBe("idle");
  });

  it("a stop with nothing recording says so, unless the request was not this page's own", async () => {
    const { shown, recorder } = setup();
    await recorder.stop(true);
    expect(shown).toEqual([]);
    await recorder.stop();
    expect(shown).toEqual(["error not recording"]);
    expect(recorder.state.kind).toBe("idle");
  });
});

describe("the recorder in the main window", () => {
  function page(acts: boolean, guardian: () => Promise<"go" | "cancel"> = async () => "go") {
    const timers = new FakeTimers();
    const native = new FakeRecorder(timers);
    const handlers = new Map<string, (payload: unknown) => void>();
    const notices: string[] = [];
    const wb = {
      label: "main",
      root: "/w" as string | undefined,
      tabs: { active: { path: "/w/docs/plan.md" } as never },
      notices: { show: (text: string) => (notices.push(text), 1), error: (text: string) => (notices.push(`error ${text}`), 1) },
      statusExtras: [] as HTMLElement[],
      renderStatus: () => undefined,
    };
    const recorder = installVoiceRecorder(wb, {
      commands: native,
      listen: ((name: string, handler: (payload: unknown) => void) => (handlers.set(name, handler), () => undefined)) as never,
      acting: async () => acts,
      timers,
      guardian,
      storage: null,
    });
    const statusButton = wb.statusExtras.find((b) => b.id === RECORD_BUTTON_ID)!;
    const pauseButton = wb.statusExtras.find((b) => b.id === PAUSE_BUTTON_ID) as HTMLButtonElement;
    return { native, handlers, notices, recorder, statusButton, pauseButton };
  }

  it("the status-line button records beside the document and stops the memo again", async () => {
    const { native, notices, statusButton } = page(false);
    await settle();
    expect(statusButton.textContent).toBe("Memo");
    statusButton.click();
    await settle();
    expect(native.calls).toEqual(["start /w/docs/.corvane-voice plan"]);
    expect(statusButton.textContent).toBe("0:00");
    expect(statusButton.dataset.state).toBe("recording");
    statusButton.click();
    await settle();
    expect(native.calls).toEqual(["start /w/docs/.corvane-voice plan", "stop"]);
    expect(notices).toEqual(["Voice memo saved: 2026-12-17_08-47_plan.m4a"]);
    expect(statusButton.textContent).toBe("Memo");
  });

  it("the status line pauses and resumes the memo, follows a pause made elsewhere and names the microphone", async () => {
    const { native, handlers, statusButton, pauseButton } = page(false);
    await settle();
    expect(pauseButton.hidden).toBe(true);
    statusButton.click();
    await settle();
    expect(pauseButton.hidden).toBe(false);
    expect(pauseButton.textContent).toBe("Pause");
    expect(statusButton.title).toBe("Stop the voice memo (0:00) — recording from Mic (Virtual)");
    pauseButton.click();
    await settle();
    expect(native.calls.at(-1)).toBe("pause");
    expect(pauseButton.textContent).toBe("Resume");
    expect(statusButton.dataset.state).toBe("paused");
    // The tray card resumed it: the recorder's event reaches this page.
    handlers.get(PAUSED_EVENT)!({ paused: false });
    expect(pauseButton.textContent).toBe("Pause");
    expect(statusButton.dataset.state).toBe("recording");
    statusButton.click();
    await settle();
    expect(pauseButton.hidden).toBe(true);
  });

  it("requests every window hears: only the acting window starts, the memo's own page stops it", async () => {
    const idle = page(false);
    idle.handlers.get("corvane:voice-record-start")!({ file_path: null, label: "memo" });
    await settle();
    expect(idle.native.calls).toEqual([]);

    const acting = page(true);
    acting.handlers.get("corvane:voice-record-start")!({ file_path: null, label: "meeting" });
    await settle();
    expect(acting.native.calls).toEqual(["start /w/.corvane-voice meeting"]);

    // The page that started the memo stops it although another window has the focus.
    const owner = page(false);
    owner.statusButton.click();
    await settle();
    owner.handlers.get("corvane:voice-record-stop")!({});
    await settle();
    expect(owner.native.calls).toEqual(["start /w/docs/.corvane-voice plan", "stop"]);
    expect(owner.notices).toEqual(["Voice memo saved: 2026-12-17_08-47_plan.m4a"]);
  });

  it.each<["go" | "cancel", string[]]>([
    ["go", ["start /w/docs/.corvane-voice plan", "stop", "start /w/.corvane-voice meeting"]],
    ["cancel", []],
  ])("every start asks the microphone check first, and a cancel records nothing (%s)", async (outcome, calls) => {
    let asked = 0;
    const p = page(true, async () => (asked++, outcome));
    p.statusButton.click();
    await settle();
    if (outcome === "go") p.statusButton.click();
    await settle();
    p.handlers.get("corvane:voice-record-start")!({ file_path: null, label: "meeting" });
    await settle();
    expect(asked).toBe(2);
    expect(p.native.calls).toEqual(calls);
    expect(p.recorder.state.kind).toBe(outcome === "go" ? "recording" : "idle");
  });
});
