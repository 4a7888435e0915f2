import { basename } from "../../base/paths";
import { realTimers, type Timers } from "../../base/timers";
import { inputText, notedPause, notePause, PauseClock, type PauseRecord, type VoiceCommands } from "../../base/voiceCommands";
import { chooseMemoTarget, type MemoTarget, type RecordRequest } from "./memoTarget";

// The page's side of the memo recorder. The recorder itself is the app's (one memo at a time,
// for every window); this window starts and stops it on the person's or an agent's request,
// tells the tray card how long the memo has run, and shows the outcome.

export const PUBLISH_MS = 1000;

export type RecorderState =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "stopping" }
  // `owner`: this page started the memo (or took it over after a reload) and reports its time.
  // `paused`: the memo is paused (its time stands still); `input`: the microphone it records
  // from, once the recorder has named it.
  | { kind: "recording"; startedAtMs: number; owner: boolean; paused: boolean; input?: string };

// A check that runs before every start and may decide against it (it tells the person why).
export type StartCheck = (target: MemoTarget) => Promise<boolean> | boolean;

export interface RecorderPage {
  activeDocument(): string | undefined;
  workspaceRoot(): string | undefined;
}

// A memo as it was saved: where it lies and the label it was recorded under (taken from its
// name when this page did not start it).
export interface SavedMemo {
  path: string;
  label: string | undefined;
}

// The label in a memo's name ("2026-12-17_08-47_meeting_2.m4a" is "meeting"): after the time
// stamp, without the number a repeated name gets.
export function labelOfMemoName(name: string): string | undefined {
  const match = /^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}_(.+?)(?:_\d+)?\.m4a$/.exec(name);
  return match ? match[1] : undefined;
}

export interface RecorderOutput {
  saved(fileName: string, memo: SavedMemo): void;
  error(text: string): void;
  noFolder(): void;
  log(text: string): void;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const NOT_RECORDING = "not recording";

export class PageRecorder {
  private current: RecorderState = { kind: "idle" };
  private tick: unknown = undefined;
  private readonly clock: PauseClock;
  // The label of the memo this page started, until it is saved.
  private label: string | undefined;
  private readonly listeners = new Set<(state: RecorderState) => void>();
  // Run in order before `voice_start_recording`; the first that says no ends the start.
  readonly startChecks: StartCheck[] = [];

  constructor(
    private readonly commands: VoiceCommands,
    private readonly page: RecorderPage,
    private readonly out: RecorderOutput,
    private readonly timers: Timers = realTimers,
    // Where the memo's pauses are noted for the page that may be loaded in this one's place.
    private readonly storage?: Pick<Storage, "getItem" | "setItem" | "removeItem">,
  ) {
    this.clock = new PauseClock(() => this.timers.now());
  }

  get state(): RecorderState {
    return this.current;
  }

  // The time the memo holds: paused stretches are not counted.
  elapsedMs(): number {
    return this.current.kind === "recording" ? this.clock.elapsed(this.current.startedAtMs) : 0;
  }

  subscribe(listener: (state: RecorderState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Starts a memo unless one is already known to record (a repeated request is no error).
  async start(request: RecordRequest): Promise<void> {
    if (this.current.kind !== "idle") return;
    const choice = chooseMemoTarget(request, this.page.activeDocument(), this.page.workspaceRoot());
    if (!choice.ok) {
      this.out.noFolder();
      return;
    }
    this.set({ kind: "starting" });
    try {
      for (const check of this.startChecks) {
        if (!(await check(choice.target))) {
          this.set({ kind: "idle" });
          return;
        }
      }
    } catch (error) {
      this.set({ kind: "idle" });
      this.out.error(messageOf(error));
      return;
    }
    let info;
    try {
      info = await this.commands.start(choice.target.targetDir, choice.target.label);
    } catch (error) {
      this.set({ kind: "idle" });
      this.out.error(messageOf(error));
      // "already recording": a memo this page did not know of; follow it from now on.
      await this.pickUp(true);
      return;
    }
    this.label = choice.target.label;
    this.begin(info.started_at_ms, true);
  }

  // Pauses or resumes the running memo; the recorder then tells every window, this one too.
  async setPaused(paused: boolean): Promise<void> {
    if (this.current.kind !== "recording") return;
    try {
      await (paused ? this.commands.pause() : this.commands.resume());
    } catch (error) {
      this.out.error(messageOf(error));
      return;
    }
    this.followPause(paused);
  }

  // The memo was paused or resumed (here, or from the tray card or the puck).
  followPause(paused: boolean): void {
    if (this.current.kind !== "recording" || !this.clock.set(paused)) return;
    if (this.current.owner) notePause(this.storage, this.current.startedAtMs, this.clock.record());
    this.set({ ...this.current, paused });
    this.publish();
  }

  // Stops the running memo. `quiet`: a stop this page was not asked for itself (another
  // window may have stopped the memo first), so "not recording" is no news.
  async stop(quiet = false): Promise<void> {
    const before = this.current;
    if (before.kind === "starting" || before.kind === "stopping") return;
    this.set({ kind: "stopping" });
    let info;
    try {
      info = await this.commands.stop();
    } catch (error) {
      const text = messageOf(error);
      if (!(quiet && text === NOT_RECORDING)) this.out.error(text);
      await this.resync(before.kind === "recording");
      return;
    }
    this.set({ kind: "idle" });
    notePause(this.storage, null);
    this.report(false);
    const name = basename(info.path);
    const label = this.label ?? labelOfMemoName(name);
    this.label = undefined;
    this.out.saved(name, { path: info.path, label });
  }

  // A memo that records without this page having started it (the page was loaded while it
  // ran, or another window started it): shown here too, and reported by `owner` pages.
  async pickUp(owner: boolean): Promise<void> {
    if (this.current.kind !== "idle") return;
    let startedAt: number | null;
    try {
      startedAt = await this.commands.startedAtMs();
    } catch (error) {
      this.out.log(`voice_started_at_ms: ${messageOf(error)}`);
      return;
    }
    if (this.current.kind !== "idle" || typeof startedAt !== "number") return;
    this.label = undefined;
    this.begin(startedAt, owner, notedPause(this.storage, startedAt));
  }

  // A memo records from now on: shown (and reported by its owner) as running, and the
  // microphone it records from is asked for.
  private begin(startedAtMs: number, owner: boolean, noted?: PauseRecord): void {
    this.clock.reset();
    if (noted) this.clock.restore(noted);
    if (owner) notePause(this.storage, startedAtMs, this.clock.record());
    this.set({ kind: "recording", startedAtMs, owner, paused: this.clock.paused });
    this.publish();
    this.commands.defaultInput().then(
      (info) => {
        const input = inputText(info);
        const now = this.current;
        if (input && now.kind === "recording" && now.startedAtMs === startedAtMs) this.set({ ...now, input });
      },
      (error) => this.out.log(`voice_default_input_info: ${messageOf(error)}`),
    );
  }

  // Another window said the memo ended: this page checks before it lets go of it.
  async confirmEnded(): Promise<void> {
    if (this.current.kind !== "recording") return;
    let recording: boolean;
    try {
      recording = await this.commands.isRecording();
    } catch {
      return;
    }
    if (!recording && this.current.kind === "recording") this.set({ kind: "idle" });
  }

  // After a failed stop the page asks what is true now.
  private async resync(wasRecording: boolean): Promise<void> {
    let startedAt: number | null = null;
    try {
      startedAt = await this.commands.startedAtMs();
    } catch (error) {
      this.out.log(`voice_started_at_ms: ${messageOf(error)}`);
    }
    if (typeof startedAt === "number") {
      const before = this.previous;
      this.set({ kind: "recording", startedAtMs: startedAt, owner: true, paused: this.clock.paused, ...(before?.input ? { input: before.input } : {}) });
      return;
    }
    this.set({ kind: "idle" });
    if (wasRecording) this.report(false);
  }

  // The last running state, kept across a stop that failed (the memo still records).
  private previous: Extract<RecorderState, { kind: "recording" }> | undefined;

  private set(state: RecorderState): void {
    if (state.kind === "recording") this.previous = state;
    this.current = state;
    if (this.tick !== undefined) this.timers.clearTimeout(this.tick);
    this.tick = undefined;
    if (state.kind === "recording") this.tick = this.timers.setTimeout(() => this.onTick(), PUBLISH_MS);
    for (const listener of [...this.listeners]) listener(state);
  }

  private onTick(): void {
    this.tick = undefined;
    if (this.current.kind !== "recording") return;
    this.publish();
    this.tick = this.timers.setTimeout(() => this.onTick(), PUBLISH_MS);
    for (const listener of [...this.listeners]) listener(this.current);
  }

  private publish(): void {
    if (this.current.kind === "recording" && this.current.owner) this.report(true, this.elapsedMs(), this.current.paused);
  }

  private report(recording: boolean, elapsedMs: number | null = null, paused?: boolean): void {
    this.commands.publishState(recording, elapsedMs, paused).catch((error) => this.out.log(`voice_state_publish: ${messageOf(error)}`));
  }
}
