import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { saveEndpoint, setApiKey } from "../../base/chatEndpoint";
import { setFrame, frame, type PageFrame } from "../../base/page";
import { NoticeStore, type NoticeAction } from "../../base/notices";
import { jobIdSource } from "../jobIds";
import { STRIP_ID } from "../jobStrip";
import { installMeetingJobs, MINUTES_ITEM, SUMMARY_ITEM } from ".";
import { recordingOf, transcriptOf, type MeetingCalls } from "./runner";

// A native side that answers when the test says so, and records every call.
class FakeNative implements MeetingCalls {
  readonly calls: [string, unknown][] = [];
  private readonly waiting = new Map<string, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  private wait<T>(name: string, args: unknown): Promise<T> {
    this.calls.push([name, args]);
    return new Promise<T>((resolve, reject) => this.waiting.set(name, { resolve: resolve as (v: unknown) => void, reject }));
  }

  transcribe = (args: unknown) => this.wait<string>("meeting_transcribe", args);
  summarize = (args: unknown) => this.wait<string>("meeting_summarize", args);
  digest = (args: unknown) => this.wait<unknown>("meeting_digest", args);
  cancel = async (jobId: number) => {
    this.calls.push(["video_edit_cancel", { jobId }]);
    return null;
  };
  // The local diarizer's answer; asked outside `calls` so the jobs' own calls keep their order.
  diarizer: boolean | Error = true;
  diarizerAsked = 0;
  diarizationAvailable = async () => {
    this.diarizerAsked++;
    if (this.diarizer instanceof Error) throw this.diarizer;
    return this.diarizer;
  };
  listen = (name: string, handler: (payload: unknown) => void) => {
    const set = this.handlers.get(name) ?? new Set();
    set.add(handler);
    this.handlers.set(name, set);
    return () => void set.delete(handler);
  };

  emit(name: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(name) ?? [])]) handler(payload);
  }

  listening(name: string): number {
    return this.handlers.get(name)?.size ?? 0;
  }

  async answer(name: string, value: unknown): Promise<void> {
    await this.until(name);
    this.waiting.get(name)!.resolve(value);
    this.waiting.delete(name);
    await settle();
  }

  async fail(name: string, text: string): Promise<void> {
    await this.until(name);
    this.waiting.get(name)!.reject(new Error(text));
    this.waiting.delete(name);
    await settle();
  }

  private async until(name: string): Promise<void> {
    for (let i = 0; i < 50 && !this.waiting.has(name); i++) await settle();
    if (!this.waiting.has(name)) throw new Error(`${name} was not called; calls: ${JSON.stringify(this.calls)}`);
  }

  names(): string[] {
    return this.calls.map(([name]) => name);
  }
}

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const ENDPOINT = { presetId: "custom", endpoint: "http://127.0.0.1:9/v1", model: "tiny" };

function setup(options: { active?: string; root?: string; dialog?: string[] } = {}) {
  const native = new FakeNative();
  const handlers = new Map<string, () => void | Promise<void>>();
  const opened: string[] = [];
  const dialogs: unknown[] = [];
  const notices = new NoticeStore(60_000, () => undefined);
  const overlay = document.createElement("div");
  document.body.replaceChildren(overlay);
  const wb = {
    root: options.root ?? "/w",
    tabs: { active: options.active ? ({ path: options.active } as never) : undefined },
    notices,
    router: { register: (id: string, handler: () => void | Promise<void>) => (handlers.set(id, handler), () => undefined) },
    layout: { overlay },
    openFile: async (path: string) => void opened.push(path),
  };
  let id = 1766102400000;
  const jobs = installMeetingJobs(wb, {
    calls: native,
    ids: jobIdSource(() => id++),
    openDialog: async (o) => {
      dialogs.push(o);
      return options.dialog ?? [];
    },
  });
  const strip = () => {
    const node = document.getElementById(STRIP_ID)!;
    return {
      hidden: node.hidden,
      state: node.dataset.state,
      phase: node.dataset.phase,
      lines: [...node.querySelectorAll(".job-strip-lines li")].map((li) => li.textContent),
      notes: [...node.querySelectorAll(".job-strip-note")].map((p) => p.textContent),
      remarks: [...node.querySelectorAll(".job-strip-remark")].map((p) => p.textContent),
      errors: [...node.querySelectorAll(".job-strip-error, .job-strip-hint")].map((p) => p.textContent),
      cancel: node.querySelector<HTMLButtonElement>("#job-strip-cancel"),
      markup: node.querySelectorAll("b, i, script, img").length,
    };
  };
  return { native, handlers, opened, dialogs, notices, jobs, strip, wb };
}

function pageFrame(): PageFrame {
  return { settings: undefined as never, notify: () => undefined, cancelOwnJob: undefined };
}

beforeEach(() => {
  localStorage.clear();
  setApiKey("");
  setFrame(pageFrame());
});

afterEach(() => {
  localStorage.clear();
  setApiKey("");
});

describe("which document a menu item takes", () => {
  it.each([
    ["/w/.corvane-voice/2026-12-17_08-47_meeting.m4a", true],
    ["/w/talk.MP3", true],
    ["/w/talk.wav", true],
    ["/w/talk.flac", true],
    ["/w/talk.minutes.md", false],
    ["/w/clip.mp4", false],
    ["remote:host/w/talk.m4a", false],
    [undefined, false],
  ])("the minutes take %s: %s", (path, taken) => {
    expect(recordingOf(path)).toBe(taken ? path : undefined);
  });

  it.each([
    ["/w/talk.minutes.md", true],
    ["/w/notes.txt", true],
    ["/w/NOTES.MD", true],
    ["/w/talk.m4a", false],
    ["/w/talk.digest.json", false],
    ["", false],
  ])("the summary takes %s: %s", (path, taken) => {
    expect(transcriptOf(path)).toBe(taken ? path : undefined);
  });

  it("runs the minutes on the active recording without asking", async () => {
    const s = setup({ active: "/w/talk.m4a" });
    void s.handlers.get(MINUTES_ITEM)!();
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    expect(s.dialogs).toEqual([]);
    expect(s.native.calls[0]).toEqual(["meeting_transcribe", { jobId: 1766102400000000, audioPath: "/w/talk.m4a", language: null, quality: null, diarize: true, prompt: null }]);
  });

  it("asks for a recording in the workspace's memo folder otherwise, and does nothing when the chooser is cancelled", async () => {
    const s = setup({ active: "/w/plan.md" });
    await s.handlers.get(MINUTES_ITEM)!();
    expect(s.dialogs).toHaveLength(1);
    expect(s.dialogs[0]).toMatchObject({ defaultPath: "/w/.corvane-voice" });
    expect((s.dialogs[0] as { filters: { extensions: string[] }[] }).filters[0].extensions).toContain("m4a");
    expect(s.native.calls).toEqual([]);

    const chosen = setup({ active: "/w/plan.png", dialog: ["/w/.corvane-voice/x.wav"] });
    void chosen.handlers.get(MINUTES_ITEM)!();
    await chosen.native.answer("meeting_transcribe", "/w/.corvane-voice/x.minutes.md");
    expect(chosen.native.calls[0][1]).toMatchObject({ audioPath: "/w/.corvane-voice/x.wav", diarize: true });
  });

  it("summarizes the active transcript, else one chosen with minutes offered first", async () => {
    saveEndpoint(ENDPOINT);
    const s = setup({ active: "/w/talk.minutes.md" });
    void s.handlers.get(SUMMARY_ITEM)!();
    await s.native.answer("meeting_summarize", "/w/talk.summary.md");
    expect(s.native.names()).toEqual(["meeting_summarize"]);
    expect(s.native.calls[0][1]).toEqual({ transcriptPath: "/w/talk.minutes.md", ...ENDPOINT, apiKey: null });
    expect(s.opened).toEqual(["/w/talk.summary.md"]);

    const other = setup({ active: "/w/talk.m4a", dialog: [] });
    await other.handlers.get(SUMMARY_ITEM)!();
    const filters = (other.dialogs[0] as { filters: { extensions: string[] }[] }).filters;
    expect(filters.map((f) => f.extensions)).toEqual([["minutes.md"], ["md", "txt"]]);
    expect(other.native.calls).toEqual([]);
  });
});

describe("the road of a meeting", () => {
  it("makes the minutes, then the summary and the digest with the chat settings, opening minutes and summary", async () => {
    saveEndpoint(ENDPOINT);
    setApiKey("sk-test");
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: true });
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    expect(s.opened).toEqual(["/w/talk.minutes.md"]);
    s.native.emit("meeting-summary:progress", { line: "1/2 · 전사 읽는 중…" });
    await s.native.answer("meeting_summarize", "/w/talk.summary.md");
    expect(s.opened).toEqual(["/w/talk.minutes.md", "/w/talk.summary.md"]);
    s.native.emit("meeting-digest:progress", { line: "2/2 · 다이제스트 추출 중…" });
    await s.native.answer("meeting_digest", { title: "x" });
    expect(await done).toBe("done");
    const model = { transcriptPath: "/w/talk.minutes.md", ...ENDPOINT, apiKey: "sk-test" };
    expect(s.native.calls.slice(1)).toEqual([["meeting_summarize", model], ["meeting_digest", model]]);
    expect(s.strip()).toMatchObject({ state: "done", lines: ["1/2 · 전사 읽는 중…", "2/2 · 다이제스트 추출 중…"] });
    // Nothing listens once the job is over.
    expect(["video-edit:progress", "meeting-summary:progress", "meeting-digest:progress"].map((n) => s.native.listening(n))).toEqual([0, 0, 0]);
  });

  it("without an endpoint lets the minutes stand alone and says why", async () => {
    saveEndpoint({ ...ENDPOINT, model: "" });
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: false });
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    expect(await done).toBe("done");
    expect(s.native.names()).toEqual(["meeting_transcribe"]);
    expect(s.opened).toEqual(["/w/talk.minutes.md"]);
    expect(s.strip().remarks).toEqual(["The summary needs a chat endpoint: set the endpoint and the model in the chat panel."]);

    // The summary item alone does not start without one either.
    const alone = setup({ active: "/w/talk.minutes.md" });
    await alone.handlers.get(SUMMARY_ITEM)!();
    expect(alone.native.calls).toEqual([]);
    expect(alone.notices.notices.map((n) => n.text)).toEqual(["The summary needs a chat endpoint: set the endpoint and the model in the chat panel."]);
  });

  it("shows this job's lines only, marks the phases and says when the minutes carry no speakers", async () => {
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: true });
    const [, args] = s.native.calls[0] as [string, { jobId: number }];
    const line = (text: string, jobId = args.jobId) => s.native.emit("video-edit:progress", { jobId, line: text });
    line("1/3 · Transcribing audio…");
    expect(s.strip()).toMatchObject({ phase: "1/3", notes: [] });
    line("someone else's line", args.jobId + 1);
    line("WHISPER_TOTAL 12");
    line("2/3 · Detecting speakers…");
    expect(s.strip().phase).toBe("2/3");
    line("Speaker detection unavailable (speaker diarization: not available in this build) — transcript only.");
    line("3/3 · Writing minutes…");
    s.native.emit("video-edit:progress", { jobId: String(args.jobId), line: "an id as text is another job" });
    expect(s.strip()).toMatchObject({
      phase: "3/3",
      lines: ["WHISPER_TOTAL 12", "2/3 · Detecting speakers…", "Speaker detection unavailable (speaker diarization: not available in this build) — transcript only.", "3/3 · Writing minutes…"],
      notes: ["The minutes will carry no speakers: transcript only."],
    });
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    await done;
  });

  it.each([
    ["Speaker detection unavailable (x)", true],
    ["SPEAKER DETECTION UNAVAILABLE", true],
    ["… Transcript Only.", true],
    ["speakers detected: 2", false],
    ["13/30 frames", false],
  ])("the line %j says no speakers: %s", async (text, noSpeakers) => {
    const s = setup();
    void s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: true });
    const [, args] = s.native.calls[0] as [string, { jobId: number }];
    s.native.emit("video-edit:progress", { jobId: args.jobId, line: text });
    expect(s.strip().notes.length).toBe(noSpeakers ? 1 : 0);
    expect(s.strip().phase).toBe("");
  });

  it("starts on a memo labelled meeting at once, and offers the minutes on any other memo", async () => {
    const s = setup();
    expect(s.jobs.afterMemo({ path: "/w/.corvane-voice/2026-12-17_08-47_meeting.m4a", label: "meeting" })).toBe("started");
    expect(s.native.calls[0]).toEqual(["meeting_transcribe", expect.objectContaining({ audioPath: "/w/.corvane-voice/2026-12-17_08-47_meeting.m4a", diarize: true })]);
    await s.native.answer("meeting_transcribe", "/w/.corvane-voice/2026-12-17_08-47_meeting.minutes.md");

    const other = setup();
    const action = other.jobs.afterMemo({ path: "/w/notes/.corvane-voice/2026-12-17_08-47_plan.m4a", label: "plan" }) as NoticeAction;
    expect(action.label).toBe("Make minutes");
    expect(other.native.calls).toEqual([]);
    action.run();
    expect(other.native.calls[0]).toEqual(["meeting_transcribe", expect.objectContaining({ audioPath: "/w/notes/.corvane-voice/2026-12-17_08-47_plan.m4a" })]);
    await other.native.answer("meeting_transcribe", "/w/x.minutes.md");
  });
});

describe("the speaker phase in the strip", () => {
  const begin = () => {
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: true });
    const [, args] = s.native.calls[0] as [string, { jobId: number }];
    const line = (text: string) => s.native.emit("video-edit:progress", { jobId: args.jobId, line: text });
    return { s, done, line };
  };
  const bar = () => {
    const node = document.querySelector<HTMLProgressElement>(".job-strip-progress progress");
    return node ? { value: node.value, max: node.max, label: document.querySelector(".job-strip-progress-label")!.textContent } : undefined;
  };

  it("notes the first run's model download and draws the parts done as a bar, cleared by the next phase", async () => {
    const { s, done, line } = begin();
    line("2/3 · Detecting speakers…");
    line("Detecting speakers · downloading models (first run)…");
    line("DL sherpa-onnx-pyannote-segmentation-3-0.tar.bz2");
    expect(s.strip().notes).toEqual(["First run: downloading the speaker models. Later runs start at once."]);
    expect(bar()).toBeUndefined();
    line("PROG 1 3");
    line("PROG 2 3");
    expect(bar()).toEqual({ value: 2, max: 3, label: "Speakers: part 2 of 3" });
    expect(s.strip().lines).toEqual(["Detecting speakers · downloading models (first run)…", "DL sherpa-onnx-pyannote-segmentation-3-0.tar.bz2", "PROG 1 3", "PROG 2 3"]);
    line("WORKER_STALL kill (no progress 180s)");
    expect(bar()).toEqual({ value: 2, max: 3, label: "Speakers: part 2 of 3" });
    line("3/3 · Writing minutes…");
    expect(bar()).toBeUndefined();
    // The note stays for the rest of the job.
    expect(s.strip().notes).toHaveLength(1);
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    await done;
    expect(bar()).toBeUndefined();
  });

  it("shows the lines of the services' routes and the watchdog as text, never as markup", async () => {
    const { s, done, line } = begin();
    const texts = [
      "pyannoteAI requested but unreachable here — using local speaker detection instead.",
      "WORKER_TIMEOUT kill (hard cap)",
      "Detecting speakers · <b>downloading</b> <img src=x>",
    ];
    for (const text of texts) line(text);
    expect(s.strip()).toMatchObject({ lines: texts, markup: 0 });
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    await done;
  });

  it("asks whether speakers can be found here when a job with speakers starts, and runs the job either way", async () => {
    const missing = "Speaker diarization not installed — install sherpa-onnx in Settings → Tools.";
    for (const [answer, remarks] of [
      [false, [missing]],
      [true, []],
      [new Error("unknown command diarization_available"), []],
    ] as [boolean | Error, string[]][]) {
      const s = setup();
      s.native.diarizer = answer;
      const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: true });
      await settle();
      expect(s.native.diarizerAsked).toBe(1);
      expect(s.native.names()).toEqual(["meeting_transcribe"]);
      expect(s.strip().remarks).toEqual(remarks);
      await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
      expect(await done).toBe("done");
      expect(s.opened).toEqual(["/w/talk.minutes.md"]);
    }
    const plain = setup();
    plain.native.diarizer = false;
    const done = plain.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: false });
    await settle();
    expect(plain.native.diarizerAsked).toBe(0);
    expect(plain.strip().remarks).toEqual([]);
    await plain.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    await done;
  });
});

describe("how a job ends", () => {
  it("cancels through the app's job registry with the job's own id, shown as cancelled", async () => {
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: true });
    const [, args] = s.native.calls[0] as [string, { jobId: number }];
    s.strip().cancel!.click();
    await settle();
    expect(s.native.calls[1]).toEqual(["video_edit_cancel", { jobId: args.jobId }]);
    expect(s.strip().state).toBe("cancelling");
    await s.native.fail("meeting_transcribe", "cancelled");
    expect(await done).toBe("cancelled");
    expect(s.strip()).toMatchObject({ state: "cancelled", errors: [], cancel: null });
    expect(s.opened).toEqual([]);
  });

  it("lets quitting cancel the running job, and only while it runs", async () => {
    const s = setup();
    expect(frame()!.cancelOwnJob).toBeUndefined();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: false });
    const [, args] = s.native.calls[0] as [string, { jobId: number }];
    await frame()!.cancelOwnJob!();
    expect(s.native.calls[1]).toEqual(["video_edit_cancel", { jobId: args.jobId }]);
    await s.native.fail("meeting_transcribe", "cancelled");
    await done;
    expect(frame()!.cancelOwnJob).toBeUndefined();
  });

  it("leaves another job's cancel in place when it ends", async () => {
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: false });
    const other = () => undefined;
    frame()!.cancelOwnJob = other;
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    await done;
    expect(frame()!.cancelOwnJob).toBe(other);
  });

  it("takes a fresh id from the page's source for every job", async () => {
    const s = setup();
    const first = s.jobs.runner.makeMinutes("/w/a.m4a", { diarize: false });
    await s.native.answer("meeting_transcribe", "/w/a.minutes.md");
    await first;
    const second = s.jobs.runner.makeMinutes("/w/b.m4a", { diarize: false });
    await s.native.answer("meeting_transcribe", "/w/b.minutes.md");
    await second;
    const ids = s.native.calls.map(([, a]) => (a as { jobId: number }).jobId);
    expect(ids).toEqual([1766102400000000, 1766102400001000]);
  });

  it("runs one job at a time in a window", async () => {
    const s = setup();
    const first = s.jobs.runner.makeMinutes("/w/a.m4a", { diarize: false });
    expect(await s.jobs.runner.makeMinutes("/w/b.m4a", { diarize: false })).toBe("busy");
    expect(s.notices.notices.map((n) => n.text)).toEqual(["A meeting job is already running in this window."]);
    expect(s.native.names()).toEqual(["meeting_transcribe"]);
    await s.native.answer("meeting_transcribe", "/w/a.minutes.md");
    await first;
  });

  it("says an unreachable model endpoint with its install hint, as text", async () => {
    saveEndpoint(ENDPOINT);
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: false });
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    await s.native.fail("meeting_summarize", "LLM_UNREACHABLE: http://127.0.0.1:9/v1 · <b>ollama</b> pull qwen2.5:7b");
    expect(await done).toBe("failed");
    expect(s.strip()).toMatchObject({
      state: "unreachable",
      errors: ["The model endpoint http://127.0.0.1:9/v1 cannot be reached. To run a model on this machine:", "<b>ollama</b> pull qwen2.5:7b"],
      markup: 0,
    });
    expect(s.native.names()).toEqual(["meeting_transcribe", "meeting_summarize"]);
    expect(s.opened).toEqual(["/w/talk.minutes.md"]);
  });

  it.each([
    ["audio not found: /w/gone.m4a", "meeting_transcribe"],
    ["whisper-cli exited with code 3", "meeting_transcribe"],
    ["transcript is empty", "meeting_summarize"],
    ["no JSON object in LLM reply: sorry", "meeting_digest"],
  ])("shows %j verbatim as a failure", async (text, step) => {
    saveEndpoint(ENDPOINT);
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: false });
    for (const name of ["meeting_transcribe", "meeting_summarize", "meeting_digest"]) {
      if (name === step) {
        await s.native.fail(name, text);
        break;
      }
      await s.native.answer(name, name === "meeting_transcribe" ? "/w/talk.minutes.md" : "/w/talk.summary.md");
    }
    expect(await done).toBe("failed");
    expect(s.strip()).toMatchObject({ state: "failed", errors: [text] });
  });

  it("a cancel during the summary ends the road after it, without opening it or asking for the digest", async () => {
    saveEndpoint(ENDPOINT);
    const s = setup();
    const done = s.jobs.runner.makeMinutes("/w/talk.m4a", { diarize: false });
    await s.native.answer("meeting_transcribe", "/w/talk.minutes.md");
    s.strip().cancel!.click();
    await s.native.answer("meeting_summarize", "/w/talk.summary.md");
    expect(await done).toBe("cancelled");
    // No transcription was running, so there was nothing for the registry to stop.
    expect(s.native.names()).toEqual(["meeting_transcribe", "meeting_summarize"]);
    expect(s.opened).toEqual(["/w/talk.minutes.md"]);
    expect(s.strip().state).toBe("cancelled");
  });
});
