import { t } from "../../base/i18n";
import { joinPath } from "../../base/paths";
import { realTimers, type Timers } from "../../base/timers";
import { minutesSeconds, type RecordingInfo } from "../../base/voiceCommands";

// Dictation into the chat's message: the microphone button records a clip with the app's one
// recorder (after the microphone check every recording start goes through), the next press
// stops it, and the clip's transcription goes in at the caret. Clips are kept in the user's own
// folder, never in shared temporary space; the transcription deletes a clip it read, and a
// clip nothing was recognised in stays for the person to hear.

export const DICTATION_FOLDER = ".corvane/dictation";
export const DICTATION_LABEL = "dictation";
export const TICK_MS = 1000;

export type DictationState =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "recording"; startedAtMs: number }
  | { kind: "stopping" }
  | { kind: "transcribing" };

export interface DictationCalls {
  guardian(): Promise<"go" | "cancel">;
  home(): Promise<string | undefined>;
  start(targetDir: string, label: string): Promise<RecordingInfo>;
  stop(): Promise<RecordingInfo>;
  transcribe(clipPath: string): Promise<string>;
}

export interface DictationOutput {
  insert(text: string): void;
  // A word for the person that is no failure.
  say(text: string): void;
  error(text: string): void;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class Dictation {
  private current: DictationState = { kind: "idle" };
  private tick: unknown = undefined;
  private readonly listeners = new Set<(state: DictationState) => void>();

  constructor(
    private readonly calls: DictationCalls,
    private readonly out: DictationOutput,
    private readonly timers: Timers = realTimers,
  ) {}

  get state(): DictationState {
    return this.current;
  }

  elapsedMs(): number {
    return this.current.kind === "recording" ? Math.max(0, this.timers.now() - this.current.startedAtMs) : 0;
  }

  subscribe(listener: (state: DictationState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The button: starts when idle, stops a running dictation, and waits otherwise.
  async press(): Promise<void> {
    if (this.current.kind === "idle") await this.start();
    else if (this.current.kind === "recording") await this.stop();
  }

  // Stops the recorder when the panel goes away mid-dictation; the clip is left where it is.
  async abandon(): Promise<void> {
    if (this.current.kind !== "recording") return;
    this.set({ kind: "stopping" });
    await this.calls.stop().catch(() => undefined);
    this.set({ kind: "idle" });
  }

  private async start(): Promise<void> {
    this.set({ kind: "starting" });
    let info: RecordingInfo;
    try {
      if ((await this.calls.guardian()) === "cancel") {
        this.set({ kind: "idle" });
        return;
      }
      const home = await this.calls.home();
      if (!home) {
        this.set({ kind: "idle" });
        this.out.error(t("chat.dictateNoHome"));
        return;
      }
      info = await this.calls.start(joinPath(home, DICTATION_FOLDER), DICTATION_LABEL);
    } catch (error) {
      this.set({ kind: "idle" });
      this.out.error(messageOf(error));
      return;
    }
    this.set({ kind: "recording", startedAtMs: info.started_at_ms });
  }

  private async stop(): Promise<void> {
    this.set({ kind: "stopping" });
    let text: string;
    let clip: string;
    try {
      clip = (await this.calls.stop()).path;
      this.set({ kind: "transcribing" });
      text = await this.calls.transcribe(clip);
    } catch (error) {
      this.set({ kind: "idle" });
      this.out.error(messageOf(error));
      return;
    }
    this.set({ kind: "idle" });
    const words = typeof text === "string" ? text.trim() : "";
    if (words === "") this.out.say(t("chat.nothingRecognised", { path: clip }));
    else this.out.insert(words);
  }

  private set(state: DictationState): void {
    this.current = state;
    if (this.tick !== undefined) this.timers.clearTimeout(this.tick);
    this.tick = undefined;
    if (state.kind === "recording") this.tick = this.timers.setTimeout(() => this.onTick(), TICK_MS);
    for (const listener of [...this.listeners]) listener(state);
  }

  private onTick(): void {
    this.tick = undefined;
    if (this.current.kind !== "recording") return;
    this.tick = this.timers.setTimeout(() => this.onTick(), TICK_MS);
    for (const listener of [...this.listeners]) listener(this.current);
  }
}

// What the button shows: its word when idle, the running time while it records (a press stops
// it), and a waiting word, pressed in vain, while the clip starts, stops or is transcribed.
export function buttonFace(state: DictationState, elapsedMs: number): { text: string; title: string; disabled: boolean } {
  switch (state.kind) {
    case "idle":
      return { text: t("chat.dictate"), title: t("chat.dictateTitle"), disabled: false };
    case "recording": {
      const time = minutesSeconds(elapsedMs);
      return { text: `● ${time}`, title: t("chat.dictateStopTitle", { time }), disabled: false };
    }
    case "starting":
      return { text: t("chat.dictateStarting"), title: t("chat.dictateTitle"), disabled: true };
    default:
      return { text: t("chat.dictateWorking"), title: t("chat.dictateTitle"), disabled: true };
  }
}

// Puts dictated words in at the caret (over a selection), a space apart from the words around.
export function insertAtCaret(input: Pick<HTMLTextAreaElement, "value" | "selectionStart" | "selectionEnd" | "setSelectionRange">, words: string): void {
  const value = input.value;
  const start = input.selectionStart ?? value.length;
  const end = input.selectionEnd ?? start;
  const before = value.slice(0, start);
  const after = value.slice(end);
  // No space inside an opening bracket or quote, nor before closing punctuation.
  const lead = before !== "" && !/[\s(\[{"'“‘]$/u.test(before) ? " " : "";
  const trail = after !== "" && !/^[\s.,!?;:)\]}"'”’]/u.test(after) ? " " : "";
  const inserted = `${lead}${words}${trail}`;
  input.value = before + inserted + after;
  const caret = before.length + lead.length + words.length;
  input.setSelectionRange(caret, caret);
}
