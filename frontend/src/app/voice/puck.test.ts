import { describe, expect, it } from "vitest";
import { FakeTimers } from "../../base/fakeTimers";
import { DROP, levelShare, outerFor, POLL_MS, PuckModel, puckSize, SETTLE_MS, SILENCE_HINT_MS, topRightCorner, WindowFitter, type Point, type PuckView, type Size } from "./puck";

describe("the puck's size", () => {
  it.each([
    [{ open: false, note: false }, { width: 76, height: 76 }],
    [{ open: true, note: false }, { width: 168, height: 76 }],
    [{ open: false, note: true }, { width: 150, height: 100 }],
    [{ open: true, note: true }, { width: 168, height: 100 }],
  ])("%j draws %j", (look, size) => {
    expect(puckSize(look)).toEqual(size);
  });

  it.each([
    // Scale 1: the right edge stays at 1000 + 76.
    [{ x: 1000, y: 35 }, 1, { width: 76, height: 76 }, { width: 168, height: 76 }, { x: 908, y: 35 }],
    [{ x: 908, y: 35 }, 1, { width: 168, height: 76 }, { width: 76, height: 76 }, { x: 1000, y: 35 }],
    // Scale 2 on a second monitor: physical pixels, the right edge at 3668 + 152.
    [{ x: 3668, y: 70 }, 2, { width: 76, height: 76 }, { width: 150, height: 100 }, { x: 3520, y: 70 }],
    // A fractional scale rounds each width as the window system does.
    [{ x: 500, y: 10 }, 1.5, { width: 76, height: 76 }, { width: 168, height: 100 }, { x: 362, y: 10 }],
  ])("from %j at scale %d, %j to %j goes to %j", (outer, scale, from, to, at) => {
    expect(outerFor(topRightCorner(outer, scale, from), scale, to)).toEqual(at);
  });

  it.each([
    [-160, 0],
    [-60, 0],
    [-30, 0.5],
    [0, 1],
    [3, 1],
    [Number.NaN, 0],
  ])("a peak of %d dB fills %d of the bar", (db, share) => {
    expect(levelShare(db)).toBe(share);
  });
});

// The window as the shell keeps it: its outer position in physical pixels and its size.
class FakeWindow {
  at: Point = { x: 1000, y: 35 };
  size: Size = { width: DROP, height: DROP };
  readonly log: string[] = [];
  private gate: Promise<void> | undefined;
  private open: (() => void) | undefined;

  constructor(readonly scale = 1) {}

  hold(): void {
    this.gate = new Promise((resolve) => (this.open = resolve));
  }

  release(): void {
    this.open?.();
    this.gate = undefined;
  }

  readonly calls = {
    outerPosition: async () => {
      await this.gate;
      return { ...this.at };
    },
    scaleFactor: async () => this.scale,
    setSize: async (size: Size) => {
      this.log.push(`size ${size.width}x${size.height}`);
      this.size = size;
    },
    setPosition: async (at: Point) => {
      this.log.push(`move ${at.x},${at.y}`);
      this.at = at;
    },
  };

  get right(): number {
    return this.at.x + Math.round(this.size.width * this.scale);
  }
}

describe("fitting the window", () => {
  it("keeps the top-right corner through growing and shrinking, moving first when it grows", async () => {
    const win = new FakeWindow(2);
    const fitter = new WindowFitter(win.calls);
    const right = win.right;
    await fitter.fit({ width: 168, height: 100 });
    await fitter.fit({ width: 76, height: 76 });
    expect(win.log).toEqual(["move 816,35", "size 168x100", "size 76x76", "move 1000,35"]);
    expect([win.right, win.at.y]).toEqual([right, 35]);
  });

  it("only the latest wish is applied", async () => {
    const win = new FakeWindow();
    const fitter = new WindowFitter(win.calls);
    win.hold();
    const first = fitter.fit({ width: 168, height: 76 });
    void fitter.fit({ width: 150, height: 100 });
    void fitter.fit({ width: 76, height: 76 });
    const last = fitter.fit({ width: 150, height: 100 });
    win.release();
    await Promise.all([first, last]);
    expect(win.log).toEqual(["move 908,35", "size 168x76", "size 150x100", "move 926,35"]);
    expect([win.right, fitter.size]).toEqual([1076, { width: 150, height: 100 }]);
  });

  it("follows a drag once the window is still, and puts a window shown elsewhere back", async () => {
    const timers = new FakeTimers();
    const win = new FakeWindow();
    const fitter = new WindowFitter(win.calls, undefined, undefined, timers);
    await fitter.fit({ width: 168, height: 76 });
    // Just moved: the window's place may still be the old one, so it is not taken.
    win.at = { x: 0, y: 0 };
    await fitter.follow();
    await fitter.fit({ width: 76, height: 76 });
    expect([win.at, win.right]).toEqual([{ x: 1000, y: 35 }, 1076]);
    // Dragged, and still for a while: the new place counts for the next size.
    timers.advance(SETTLE_MS);
    win.at = { x: 40, y: 300 };
    await fitter.fit({ width: 150, height: 100 });
    expect([win.at, win.right]).toEqual([{ x: -34, y: 300 }, 116]);
    // Dragged again and followed, then hidden and shown at the middle of the screen: back to the
    // corner it was dragged to.
    timers.advance(SETTLE_MS);
    win.at = { x: 200, y: 80 };
    await fitter.follow();
    win.at = { x: 565, y: 462 };
    win.log.length = 0;
    await fitter.restore();
    expect([win.log, win.right, win.at.y]).toEqual([["move 200,80"], 350, 80]);
  });
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("the puck's state", () => {
  function setup(startedAt: number | null) {
    const timers = new FakeTimers();
    const recorder = { startedAt, peak: -160, polls: 0 };
    const views: PuckView[] = [];
    const model = new PuckModel({
      meterPeak: async () => {
        recorder.polls++;
        if (recorder.startedAt === null) throw new Error("not recording");
        return recorder.peak;
      },
      startedAtMs: async () => recorder.startedAt,
    }, (view) => views.push(view), timers);
    const run = async (ms: number) => {
      for (let left = ms; left > 0; left -= POLL_MS) {
        timers.advance(Math.min(POLL_MS, left));
        await settle();
      }
    };
    return { timers, recorder, model, views, run, last: () => views[views.length - 1] };
  }

  it("polls the meter only while shown and recording, and stops when the memo ends", async () => {
    const s = setup(null);
    await s.model.refresh();
    await s.run(1000);
    expect([s.recorder.polls, s.model.isPolling]).toEqual([0, false]);

    s.recorder.startedAt = s.timers.now() - 2000;
    s.model.recordingState(true);
    await settle();
    s.recorder.peak = -30;
    await s.run(POLL_MS * 4);
    expect(s.recorder.polls).toBe(4);
    expect(s.last()).toMatchObject({ recording: true, level: 0.5, elapsedMs: 2000 + POLL_MS * 4 });

    s.model.setVisible(false);
    await s.run(1000);
    expect([s.recorder.polls, s.model.isPolling]).toEqual([4, false]);
    s.model.setVisible(true);
    await settle();
    await s.run(POLL_MS * 2);
    expect(s.recorder.polls).toBe(6);

    // The memo ended before its state reached the puck: the meter's failure is enough.
    s.recorder.startedAt = null;
    await s.run(POLL_MS * 3);
    expect([s.recorder.polls, s.model.isPolling, s.last().recording]).toEqual([7, false, false]);
  });

  it("grows with the no-sound note after a few silent seconds, and drops it with the first sound", async () => {
    const s = setup(0);
    await s.model.refresh();
    await s.run(SILENCE_HINT_MS - POLL_MS * 2);
    expect(s.last().note).toBeNull();
    await s.run(POLL_MS * 3);
    expect(s.last()).toMatchObject({ note: { kind: "silent" }, size: { width: 150, height: 100 } });
    s.recorder.peak = -42;
    await s.run(POLL_MS);
    expect(s.last()).toMatchObject({ note: null, size: { width: 76, height: 76 } });
  });

  it("a paused memo's time stands still and it says Paused, not No sound, however long it is quiet", async () => {
    const s = setup(null);
    s.recorder.startedAt = s.timers.now();
    await s.model.refresh();
    s.recorder.peak = -20;
    await s.run(1000);
    s.model.pausedState(true);
    s.recorder.peak = -160;
    await s.run(SILENCE_HINT_MS * 2);
    expect(s.last()).toMatchObject({ recording: true, paused: true, elapsedMs: 1000, level: 0, note: { kind: "paused" } });
    s.model.pausedState(false);
    s.recorder.peak = -20;
    await s.run(POLL_MS * 5);
    expect(s.last()).toMatchObject({ paused: false, elapsedMs: 1000 + POLL_MS * 5, note: null });
    // The next memo starts unpaused.
    s.model.pausedState(true);
    s.model.recordingState(false);
    s.recorder.startedAt = s.timers.now();
    s.model.recordingState(true);
    await settle();
    expect(s.last()).toMatchObject({ recording: true, paused: false });
  });

  it("opens while the pointer is over it, flashes a mark and closes when the memo ends", async () => {
    const s = setup(0);
    await s.model.refresh();
    s.recorder.peak = -20;
    s.model.hover(true);
    expect(s.last()).toMatchObject({ open: true, size: { width: 168, height: 76 } });
    s.model.flash("Marked 0:12", 1500);
    expect(s.last()).toMatchObject({ note: { kind: "flash", text: "Marked 0:12" }, size: { width: 168, height: 100 } });
    await s.run(1500);
    expect(s.last().note).toBeNull();
    s.model.recordingState(false);
    expect(s.last()).toMatchObject({ recording: false, open: false, size: { width: 76, height: 76 } });
  });
});
