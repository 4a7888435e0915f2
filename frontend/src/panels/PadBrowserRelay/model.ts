import type { Timers } from "../../base/timers";

// The home desktop's agent browser as this page sees it through the live channel: the latest
// frame of its screencast, asked for again and again with the number of the last one seen, and
// the person's input sent back as the other side's input kinds.

export interface RelayFrame {
  running: boolean;
  seq: number;
  // A picture's data address, never anything else.
  frame: string | null;
  title: string;
  url: string;
}

const PICTURE = /^data:image\/(jpeg|png|webp);base64,[A-Za-z0-9+/=]*$/;

export function parseRelayFrame(answer: unknown): RelayFrame {
  const value = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const seq = typeof value.seq === "number" && Number.isSafeInteger(value.seq) && value.seq >= 0 ? value.seq : 0;
  return {
    running: value.running === true,
    seq,
    frame: typeof value.frame === "string" && PICTURE.test(value.frame) ? value.frame : null,
    title: typeof value.title === "string" ? value.title : "",
    url: typeof value.url === "string" ? value.url : "",
  };
}

// After a failure, and while no browser runs there (the other side then answers at once), the
// next question waits this long: never a tight loop over the network.
export const RETRY_MS = 1000;

export interface RelayLoopDeps {
  // One "browser_relay_frame" question with the last frame number seen.
  ask(since: number): Promise<unknown>;
  frame(frame: RelayFrame): void;
  failed(text: string): void;
  timers: Timers;
}

const errorOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

// One question at a time, the next as soon as an answer came (the other side waits up to 2 s for
// a newer frame itself), or a second later after a failure or while nothing runs.
export class RelayLoop {
  private since = 0;
  private running = false;
  private generation = 0;
  private handle: unknown;

  constructor(private readonly deps: RelayLoopDeps) {}

  get lastSeq(): number {
    return this.since;
  }

  get active(): boolean {
    return this.running;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    void this.turn(++this.generation);
  }

  stop(): void {
    this.running = false;
    this.generation++;
    if (this.handle !== undefined) this.deps.timers.clearTimeout(this.handle);
    this.handle = undefined;
  }

  private later(generation: number): void {
    this.handle = this.deps.timers.setTimeout(() => {
      this.handle = undefined;
      void this.turn(generation);
    }, RETRY_MS);
  }

  private async turn(generation: number): Promise<void> {
    let frame: RelayFrame;
    try {
      frame = parseRelayFrame(await this.deps.ask(this.since));
    } catch (error) {
      if (generation !== this.generation) return;
      this.deps.failed(errorOf(error));
      this.later(generation);
      return;
    }
    if (generation !== this.generation) return;
    // A browser started anew there counts its frames from the start again.
    this.since = frame.seq;
    this.deps.frame(frame);
    if (!frame.running) this.later(generation);
    else void this.turn(generation);
  }
}

// The key names the other side's browser knows; other keys go as typed text or not at all.
export const RELAY_KEYS: readonly string[] = [
  "Enter", "Backspace", "Tab", "Escape", "Delete", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "PageUp", "PageDown", "Home", "End",
];

export function relayKey(key: string): string | undefined {
  return RELAY_KEYS.includes(key) ? key : undefined;
}

export type RelayInput =
  | { kind: "down" | "up" | "move" | "click"; x: number; y: number }
  | { kind: "scroll"; x: number; y: number; dx: number; dy: number }
  | { kind: "key"; key: string }
  | { kind: "text"; text: string }
  | { kind: "navigate"; url: string }
  | { kind: "back" | "forward" | "reload" }
  | { kind: "resize"; width: number; height: number }
  | { kind: "start"; url: string; width: number; height: number };

// The view's size as whole CSS pixels the other browser can take, within sensible bounds.
export function viewSize(width: number, height: number): { width: number; height: number } {
  const whole = (n: number, fallback: number) => (Number.isFinite(n) && n >= 1 ? Math.min(4096, Math.round(n)) : fallback);
  return { width: whole(width, 1280), height: whole(height, 900) };
}

// What the person typed into the address bar, as an address the other browser opens: a bare
// name gets "https://"; what already names a scheme goes as it is.
export function addressFor(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return "";
  return /^([a-z][a-z0-9+.-]*:\/\/|about:)/i.test(trimmed) ? trimmed : `https://${trimmed}`;
}
