import { invoke } from "../ipc";

// The memo recorder's native commands and the tray's two that the pages use. One memo records
// at a time, for the whole app: every window asks the same recorder.

// What a start or a stop answers: the memo's path and when it began (Unix milliseconds).
export interface RecordingInfo {
  path: string;
  started_at_ms: number;
}

// The microphone the system records from, as the recorder names it ("Unknown" when it cannot).
export interface DefaultInput {
  name: string;
  transport: string;
}

export interface VoiceCommands {
  start(targetDir: string, label: string): Promise<RecordingInfo>;
  stop(): Promise<RecordingInfo>;
  pause(): Promise<unknown>;
  resume(): Promise<unknown>;
  isRecording(): Promise<boolean>;
  startedAtMs(): Promise<number | null>;
  defaultInput(): Promise<DefaultInput>;
  publishState(recording: boolean, elapsedMs: number | null, paused?: boolean): Promise<unknown>;
}

// Pausing and resuming act on the app's one recorder from any window; the recorder then tells
// every window (PAUSED_EVENT), so the page that runs the memo, the card and the puck agree.
const pause = () => invoke<null>("voice_pause_recording");
const resume = () => invoke<null>("voice_resume_recording");
const defaultInput = () => invoke<DefaultInput>("voice_default_input_info");

export const voiceCommands: VoiceCommands = {
  start: (targetDir, label) => invoke<RecordingInfo>("voice_start_recording", { targetDir, label }),
  stop: () => invoke<RecordingInfo>("voice_stop_recording"),
  pause,
  resume,
  isRecording: () => invoke<boolean>("voice_is_recording"),
  startedAtMs: () => invoke<number | null>("voice_started_at_ms"),
  defaultInput,
  publishState: (recording, elapsedMs, paused) =>
    invoke<null>("voice_state_publish", paused === undefined ? { recording, elapsedMs } : { recording, elapsedMs, paused }),
};

// The recording puck's own calls.
export const puckCommands = {
  meterPeak: () => invoke<number>("voice_meter_peak"),
  markMoment: () => invoke<number>("voice_mark_moment"),
  startedAtMs: () => invoke<number | null>("voice_started_at_ms"),
  pause,
  resume,
  // Stopping goes through the tray's request, so the window that owns the memo stops it.
  requestStop: () => invoke<null>("tray_request_record", { start: false }),
};

// Sent to every window when the memo was paused or resumed: {"paused": boolean}.
export const PAUSED_EVENT = "corvane:voice-paused";

// Whether a pause event or a state report says the memo is paused; undefined when it does not say.
export function pausedIn(payload: unknown): boolean | undefined {
  if (typeof payload !== "object" || payload === null) return undefined;
  const paused = (payload as Record<string, unknown>).paused;
  return typeof paused === "boolean" ? paused : undefined;
}

// "Mic (USB)": the input's name with its transport; just the name when the transport is not
// known, and nothing when the input is not.
export function inputText(input: DefaultInput | undefined): string | undefined {
  if (!input || typeof input.name !== "string" || input.name === "" || input.name === "Unknown") return undefined;
  return typeof input.transport === "string" && input.transport !== "" && input.transport !== "Unknown"
    ? `${input.name} (${input.transport})`
    : input.name;
}

// A memo's paused stretches as a clock keeps them: their sum so far, and when the running one
// began (null while the memo runs). Times are Unix milliseconds.
export interface PauseRecord {
  pausedTotal: number;
  pausedAt: number | null;
}

// How long a memo has recorded: the time since its start, less the stretches it was paused
// (which the memo does not hold).
export class PauseClock {
  private pausedTotal = 0;
  private pausedAt: number | undefined;

  constructor(private readonly now: () => number) {}

  get paused(): boolean {
    return this.pausedAt !== undefined;
  }

  reset(): void {
    this.pausedTotal = 0;
    this.pausedAt = undefined;
  }

  // Answers whether this changed anything (a repeated pause or resume does not).
  set(paused: boolean): boolean {
    if (paused === this.paused) return false;
    const now = this.now();
    if (paused) this.pausedAt = now;
    else {
      this.pausedTotal += now - (this.pausedAt ?? now);
      this.pausedAt = undefined;
    }
    return true;
  }

  record(): PauseRecord {
    return { pausedTotal: this.pausedTotal, pausedAt: this.pausedAt ?? null };
  }

  restore(record: PauseRecord): void {
    this.pausedTotal = record.pausedTotal;
    this.pausedAt = record.pausedAt ?? undefined;
  }

  elapsed(startedAtMs: number): number {
    const now = this.now();
    const pausing = this.pausedAt === undefined ? 0 : now - this.pausedAt;
    return Math.max(0, now - startedAtMs - this.pausedTotal - pausing);
  }
}

// "m:ss" of a duration (minutes keep counting past an hour).
export function minutesSeconds(ms: number | null | undefined): string {
  const seconds = Math.max(0, Math.floor((ms ?? 0) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// The page that runs a memo notes its pauses in the storage every page of the app shares, so that
// the page loaded again in its place (after a reload, or after its web process ended) goes on
// with the same clock and knows whether the memo is paused.
export const PAUSE_KEY = "corvane.voicePause";

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function notePause(storage: Store | undefined, startedAtMs: number | null, record?: PauseRecord): void {
  try {
    if (startedAtMs === null || !record) storage?.removeItem(PAUSE_KEY);
    else storage?.setItem(PAUSE_KEY, JSON.stringify({ startedAtMs, ...record }));
  } catch {
    // Without the storage a page loaded again shows the memo as running.
  }
}

// The pauses noted for the memo that started at `startedAtMs`; none for another memo.
export function notedPause(storage: Store | undefined, startedAtMs: number): PauseRecord | undefined {
  try {
    const raw: unknown = JSON.parse(storage?.getItem(PAUSE_KEY) ?? "null");
    if (typeof raw !== "object" || raw === null) return undefined;
    const r = raw as Record<string, unknown>;
    if (r.startedAtMs !== startedAtMs || typeof r.pausedTotal !== "number" || !Number.isFinite(r.pausedTotal)) return undefined;
    const pausedAt = typeof r.pausedAt === "number" && Number.isFinite(r.pausedAt) ? r.pausedAt : null;
    return { pausedTotal: Math.max(0, r.pausedTotal), pausedAt };
  } catch {
    return undefined;
  }
}
