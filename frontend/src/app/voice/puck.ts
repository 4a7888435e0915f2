import { realTimers, type Timers } from "../../base/timers";
import { PauseClock } from "../../base/voiceCommands";

// The recording puck: a small drop at the top right of the screen while a memo records, with
// the elapsed time and the input level. It opens its Mark, Pause (Resume) and Stop buttons while
// the pointer is over it, says so when the microphone hears nothing, and that the memo is paused. Its window is exactly as big as what it
// draws, so the desktop around it keeps its clicks; it grows and shrinks about its top-right
// corner, which stays where the app (or the person, by dragging) put it.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

// Logical pixels. The drop is the window's size at creation.
export const DROP = 76;
export const ACTIONS_WIDTH = 92;
export const NOTE_HEIGHT = 24;
export const NOTE_MIN_WIDTH = 150;

export const POLL_MS = 120;
// Below this the input is silent: digital silence reads about -160 dB, while even a quiet room
// through a working microphone stays far above it.
export const SILENCE_DB = -100;
export const SILENCE_HINT_MS = 3000;
// The level bar spans the top 60 dB.
const LEVEL_RANGE_DB = 60;

export interface PuckLook {
  open: boolean;
  note: boolean;
}

export function puckSize(look: PuckLook): Size {
  let width = DROP + (look.open ? ACTIONS_WIDTH : 0);
  let height = DROP;
  if (look.note) {
    width = Math.max(width, NOTE_MIN_WIDTH);
    height += NOTE_HEIGHT;
  }
  return { width, height };
}

// The window's top-right corner (physical pixels) from its outer position and logical size.
export function topRightCorner(outer: Point, scale: number, size: Size): Point {
  return { x: outer.x + Math.round(size.width * scale), y: outer.y };
}

// Where a window of `size` goes so that its top-right corner is `corner`.
export function outerFor(corner: Point, scale: number, size: Size): Point {
  return { x: corner.x - Math.round(size.width * scale), y: corner.y };
}

// The level bar's share (0 to 1) for a peak in dB.
export function levelShare(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.min(1, Math.max(0, (db + LEVEL_RANGE_DB) / LEVEL_RANGE_DB));
}

export interface WindowCalls {
  outerPosition(): Promise<Point>;
  scaleFactor(): Promise<number>;
  setSize(size: Size): Promise<unknown>;
  setPosition(at: Point): Promise<unknown>;
}

// A window that was just moved reports its old place for a moment; its place is read again only
// after this much quiet.
export const SETTLE_MS = 1500;

// Fits the window to the drawn size, one change at a time: a wish made while a change is under
// way replaces any wish still waiting, so the window ends at the latest size. The fitter keeps the
// window's top-right corner itself and places every size from it: it reads the corner again before
// a change and when asked to follow a drag, unless it moved the window a moment ago, and it puts a
// window that comes back elsewhere after a hide and a show there again.
export class WindowFitter {
  private applied: Size;
  private wanted: Size | undefined;
  private corner: Point | undefined;
  private noteCorner = false;
  private restoreCorner = false;
  private movedAt = Number.NEGATIVE_INFINITY;
  private running: Promise<void> | undefined;

  constructor(
    private readonly calls: WindowCalls,
    initial: Size = { width: DROP, height: DROP },
    private readonly log: (text: string) => void = () => undefined,
    private readonly timers: Timers = realTimers,
  ) {
    this.applied = initial;
  }

  get size(): Size {
    return this.applied;
  }

  fit(size: Size): Promise<void> {
    this.wanted = size;
    return this.run();
  }

  // Takes the window's place as it is now, unless the fitter moved it a moment ago.
  follow(): Promise<void> {
    this.noteCorner = true;
    return this.run();
  }

  // The window was shown again: back to the corner it had.
  restore(): Promise<void> {
    this.restoreCorner = true;
    return this.run();
  }

  private run(): Promise<void> {
    this.running ??= this.drain().finally(() => {
      this.running = undefined;
    });
    return this.running;
  }

  private async drain(): Promise<void> {
    while (this.wanted || this.noteCorner || this.restoreCorner) {
      try {
        if (this.restoreCorner) {
          this.restoreCorner = false;
          if (this.corner) await this.place(this.applied, await this.calls.scaleFactor());
        } else if (this.wanted) {
          const to = this.wanted;
          this.wanted = undefined;
          if (to.width !== this.applied.width || to.height !== this.applied.height) await this.change(to);
        } else {
          this.noteCorner = false;
          if (this.timers.now() - this.movedAt >= SETTLE_MS) await this.readCorner();
        }
      } catch (error) {
        this.log(`resize: ${error instanceof Error ? error.message : String(error)}`);
      }
    }
  }

  private async readCorner(): Promise<number> {
    const [outer, scale] = await Promise.all([this.calls.outerPosition(), this.calls.scaleFactor()]);
    this.corner = topRightCorner(outer, scale, this.applied);
    return scale;
  }

  private async change(to: Size): Promise<void> {
    // The place is read again unless the fitter has just moved the window itself.
    const settled = this.timers.now() - this.movedAt >= SETTLE_MS;
    const scale = !this.corner || settled ? await this.readCorner() : await this.calls.scaleFactor();
    // Moving before growing and shrinking before moving keeps the window from reaching past its
    // old right edge on the way.
    if (to.width >= this.applied.width) {
      await this.place(to, scale);
      await this.calls.setSize(to);
    } else {
      await this.calls.setSize(to);
      await this.place(to, scale);
    }
    this.applied = to;
  }

  private async place(size: Size, scale: number): Promise<void> {
    this.movedAt = this.timers.now();
    await this.calls.setPosition(outerFor(this.corner!, scale, size));
  }
}

export interface PuckCalls {
  meterPeak(): Promise<number>;
  startedAtMs(): Promise<number | null>;
}

export type PuckNote = { kind: "flash"; text: string } | { kind: "silent" } | { kind: "paused" } | null;

export interface PuckView {
  recording: boolean;
  paused: boolean;
  elapsedMs: number;
  level: number;
  open: boolean;
  note: PuckNote;
  size: Size;
}

// The puck's state: whether a memo records, the level polled from the recorder while the puck
// is shown, the hover state and the note under the drop.
export class PuckModel {
  private recording = false;
  private startedAtMs: number | null = null;
  private readonly clock: PauseClock;
  private visible = true;
  private levelDb = -160;
  private silentSince: number | undefined;
  private nativeHover = false;
  private pointerHover = false;
  private flashText: string | undefined;
  private flashTimer: unknown = undefined;
  private pollTimer: unknown = undefined;
  private polling = false;

  constructor(
    private readonly calls: PuckCalls,
    private readonly changed: (view: PuckView) => void,
    private readonly timers: Timers = realTimers,
  ) {
    this.clock = new PauseClock(() => this.timers.now());
  }

  view(): PuckView {
    const open = this.recording && (this.nativeHover || this.pointerHover);
    const paused = this.recording && this.clock.paused;
    const silent = this.silentSince !== undefined && this.timers.now() - this.silentSince >= SILENCE_HINT_MS;
    // A paused memo hears nothing on purpose: it says it is paused, not that there is no sound.
    const note: PuckNote =
      this.flashText !== undefined ? { kind: "flash", text: this.flashText } : paused ? { kind: "paused" } : this.recording && silent ? { kind: "silent" } : null;
    return {
      recording: this.recording,
      paused,
      elapsedMs: this.recording && this.startedAtMs !== null ? this.clock.elapsed(this.startedAtMs) : 0,
      level: this.recording && !paused ? levelShare(this.levelDb) : 0,
      open,
      note,
      size: puckSize({ open, note: note !== null }),
    };
  }

  // Asks the recorder whether a memo records (at load, when shown again, when told so).
  async refresh(): Promise<void> {
    let startedAt: number | null = null;
    try {
      startedAt = await this.calls.startedAtMs();
    } catch {
      startedAt = null;
    }
    if (typeof startedAt === "number") {
      if (!this.recording || this.startedAtMs !== startedAt) this.begin(startedAt);
    } else if (this.recording) {
      this.end();
    }
    this.emit();
    this.schedule();
  }

  // The app's recording state (the main window sends it every second while a memo runs).
  recordingState(recording: boolean): void {
    if (recording && !this.recording) void this.refresh();
    else if (!recording && this.recording) {
      this.end();
      this.emit();
    }
  }

  // The memo was paused or resumed (the recorder's event, or the owner's report).
  pausedState(paused: boolean): void {
    if (!this.recording || !this.clock.set(paused)) return;
    this.silentSince = undefined;
    this.levelDb = -160;
    this.emit();
  }

  setVisible(visible: boolean): void {
    this.visible = visible;
    if (visible) void this.refresh();
    else this.stopPolling();
  }

  hover(inside: boolean): void {
    this.nativeHover = inside;
    this.emit();
  }

  pointer(inside: boolean): void {
    this.pointerHover = inside;
    this.emit();
  }

  flash(text: string, ms: number): void {
    if (this.flashTimer !== undefined) this.timers.clearTimeout(this.flashTimer);
    this.flashText = text;
    this.flashTimer = this.timers.setTimeout(() => {
      this.flashTimer = undefined;
      this.flashText = undefined;
      this.emit();
    }, ms);
    this.emit();
  }

  get isPolling(): boolean {
    return this.pollTimer !== undefined || this.polling;
  }

  private begin(startedAt: number): void {
    this.recording = true;
    this.startedAtMs = startedAt;
    this.clock.reset();
    this.levelDb = -160;
    this.silentSince = undefined;
  }

  private end(): void {
    this.recording = false;
    this.startedAtMs = null;
    this.clock.reset();
    this.levelDb = -160;
    this.silentSince = undefined;
    this.nativeHover = false;
    this.pointerHover = false;
    this.stopPolling();
  }

  private stopPolling(): void {
    if (this.pollTimer !== undefined) this.timers.clearTimeout(this.pollTimer);
    this.pollTimer = undefined;
  }

  // The meter is asked only while the puck is shown and a memo records.
  private schedule(): void {
    if (!this.recording || !this.visible || this.pollTimer !== undefined || this.polling) return;
    this.pollTimer = this.timers.setTimeout(() => {
      this.pollTimer = undefined;
      void this.poll();
    }, POLL_MS);
  }

  private async poll(): Promise<void> {
    if (!this.recording || !this.visible) return;
    this.polling = true;
    try {
      const db = await this.calls.meterPeak();
      this.levelDb = typeof db === "number" ? db : -160;
      const now = this.timers.now();
      if (this.clock.paused) this.silentSince = undefined;
      else if (this.levelDb <= SILENCE_DB) this.silentSince ??= now;
      else this.silentSince = undefined;
    } catch {
      // "not recording": the memo ended before its state reached this page.
      this.polling = false;
      await this.refresh();
      return;
    }
    this.polling = false;
    this.emit();
    this.schedule();
  }

  private emit(): void {
    this.changed(this.view());
  }
}
