import { describe, expect, it } from "vitest";
import { CommandError } from "../ipc";
import { DIMENSIONS_WAIT_MS, PaintController, SEND_AFTER_MS, type PaintDeps } from "./paintState";
import type { Shape } from "./paintShapes";

// A hand-driven clock and frame queue: nothing here waits for real time.
function fakeDeps() {
  let now = 0;
  let nextId = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const frames: (() => void)[] = [];
  const sent: string[] = [];
  const logs: string[] = [];
  const calls = { open: 0, close: 0, split: 0 };
  let sendResult: () => Promise<unknown> = () => Promise.resolve(null);
  const deps: PaintDeps = {
    openPanel: () => void calls.open++,
    closePanel: () => void calls.close++,
    ensureSplitView: () => void calls.split++,
    renderPng: (shapes: readonly Shape[]) => `png:${shapes.length}`,
    sendPng: (base64) => {
      sent.push(base64);
      return sendResult();
    },
    nextFrame: (fn) => void frames.push(fn),
    log: (text) => void logs.push(text),
    timers: {
      setTimeout: (fn, ms) => {
        const id = nextId++;
        timers.set(id, { at: now + ms, fn });
        return id;
      },
      clearTimeout: (handle) => void timers.delete(handle as number),
      now: () => now,
    },
  };
  return {
    deps,
    sent,
    logs,
    calls,
    failSend: (error: unknown) => (sendResult = () => Promise.reject(error)),
    frame: () => {
      for (const fn of frames.splice(0)) fn();
    },
    advance: (ms: number) => {
      now += ms;
      for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at))
        if (t.at <= now && timers.has(id)) {
          timers.delete(id);
          t.fn();
        }
    },
  };
}

const surface = { dimensions: () => ({ width: 2000, height: 1500, dpr: 2 }) };
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("PaintController", () => {
  it("shows the overlay for a shape and adds the shape on the next frame", () => {
    const f = fakeDeps();
    const paint = new PaintController(f.deps);
    paint.addShape({ kind: "rect", coords: { x: 1, y: 2, w: 3, h: 4 } });
    paint.addShape({ kind: "circle", coords: { cx: 1, cy: 1, r: 1 } });
    expect(f.calls).toMatchObject({ open: 1, split: 2 });
    expect(paint.history.shapes).toHaveLength(0);
    f.frame();
    expect(paint.history.shapes.map((s) => s.kind)).toEqual(["rect", "ellipse"]);
    paint.addShape({ kind: "hexagon" });
    f.frame();
    expect(paint.history.shapes).toHaveLength(2);
  });

  it("asks for the panel again once it is closed, and closes only an open one", () => {
    const f = fakeDeps();
    const paint = new PaintController(f.deps);
    paint.disable();
    expect(f.calls.close).toBe(0);
    paint.enable();
    paint.attach(surface);
    paint.enable();
    expect(f.calls.open).toBe(1);
    paint.disable();
    expect(f.calls.close).toBe(1);
    paint.detach(surface);
    expect(paint.on).toBe(false);
    paint.enable();
    expect(f.calls.open).toBe(2);
  });

  it("tries to open again when a panel never showed", () => {
    const f = fakeDeps();
    const paint = new PaintController(f.deps);
    paint.enable();
    paint.enable();
    expect(f.calls.open).toBe(1);
    f.advance(10_000);
    paint.enable();
    expect(f.calls.open).toBe(2);
  });

  it("sends the drawing once, five seconds after it last changed", async () => {
    const f = fakeDeps();
    const paint = new PaintController(f.deps);
    paint.add({ kind: "rect", x: 0, y: 0, w: 1, h: 1, color: "#000", width: 1, fill: null });
    f.advance(SEND_AFTER_MS - 1);
    paint.add({ kind: "rect", x: 0, y: 0, w: 2, h: 2, color: "#000", width: 1, fill: null });
    f.advance(SEND_AFTER_MS - 1);
    expect(f.sent).toEqual([]);
    paint.undo();
    f.advance(SEND_AFTER_MS);
    expect(f.sent).toEqual(["png:1"]);
    f.advance(SEND_AFTER_MS * 3);
    expect(f.sent).toEqual(["png:1"]);
    // Colour and width are not the drawing: nothing is sent for them.
    paint.setColor({ color: "#00ff00" });
    paint.setStroke({ width: 8 });
    f.advance(SEND_AFTER_MS);
    expect(f.sent).toEqual(["png:1"]);
  });

  it("ignores a missing sketch command but logs other send failures", async () => {
    const f = fakeDeps();
    const paint = new PaintController(f.deps);
    const shape: Shape = { kind: "line", x1: 0, y1: 0, x2: 1, y2: 1, color: "#000", width: 1, fill: null };
    f.failSend(new CommandError("sketch_set_current_png", "Command sketch_set_current_png not found"));
    paint.add(shape);
    f.advance(SEND_AFTER_MS);
    await flush();
    expect(f.logs).toEqual([]);
    f.failSend(new CommandError("sketch_set_current_png", "invalid base64"));
    paint.add(shape);
    f.advance(SEND_AFTER_MS);
    await flush();
    expect(f.logs).toEqual(["sketch not sent: invalid base64"]);
  });

  it("answers the dimensions once the surface is there, and null when it never comes", async () => {
    const f = fakeDeps();
    const paint = new PaintController(f.deps);
    const late = paint.dimensions();
    f.advance(DIMENSIONS_WAIT_MS - 1);
    paint.attach(surface);
    f.frame();
    expect(await late).toEqual({ width: 2000, height: 1500, dpr: 2 });

    const g = fakeDeps();
    const lonely = new PaintController(g.deps);
    const never = lonely.dimensions();
    g.advance(DIMENSIONS_WAIT_MS);
    expect(await never).toBeNull();
    // A surface arriving after the answer changes nothing.
    lonely.attach(surface);
    g.frame();
    expect(await never).toBeNull();
  });

  it("keeps colour and snapped width, ignoring values it cannot use", () => {
    const f = fakeDeps();
    const paint = new PaintController(f.deps);
    const before = paint.color;
    paint.setColor({ color: "" });
    paint.setColor({ color: 5 });
    expect(paint.color).toBe(before);
    paint.setColor({ color: "#123456" });
    expect(paint.color).toBe("#123456");
    paint.setStroke({ width: 3 });
    expect(paint.stroke).toBe(2);
    paint.setStroke({ width: 6 });
    expect(paint.stroke).toBe(4);
    paint.setStroke({ width: 0 });
    paint.setStroke({ width: "8" });
    paint.setStroke({});
    expect(paint.stroke).toBe(4);
  });

  it("lists its shapes only while the overlay is on", () => {
    const f = fakeDeps();
    const paint = new PaintController(f.deps);
    paint.add({ kind: "rect", x: 0, y: 0, w: 1, h: 1, color: "#000", width: 1, fill: null });
    expect(paint.shapesWhileOn()).toBeUndefined();
    paint.attach(surface);
    expect(paint.shapesWhileOn()).toHaveLength(1);
  });
});
