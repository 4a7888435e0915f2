// @vitest-environment node
import { describe, expect, it } from "vitest";
import { FramePainter, type ScreenFrame } from "./screen";

// A decoder whose results the test hands out in any order.
function decoder() {
  const started: string[] = [];
  const open = new Map<string, { resolve: (v: string) => void; reject: (e: Error) => void }>();
  const decode = (src: string) =>
    new Promise<string>((resolve, reject) => {
      started.push(src);
      open.set(src, { resolve, reject });
    });
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return {
    decode,
    started,
    finish: async (src: string) => {
      open.get(src)?.resolve(`decoded ${src}`);
      await settle();
    },
    fail: async (src: string) => {
      open.get(src)?.reject(new Error("bad jpeg"));
      await settle();
    },
  };
}

const frame = (n: number): ScreenFrame => ({ src: `f${n}`, w: 10, h: 10 });

describe("FramePainter", () => {
  it("decodes frames side by side and draws them in the order they came", async () => {
    const d = decoder();
    const drawn: string[] = [];
    const painter = new FramePainter(d.decode, (image) => drawn.push(image), 3);
    painter.push(frame(1));
    painter.push(frame(2));
    expect(d.started).toEqual(["f1", "f2"]);

    await d.finish("f2");
    expect(drawn).toEqual([]); // the older frame still decodes, and a decoder is free
    await d.finish("f1");
    expect(drawn).toEqual(["decoded f1", "decoded f2"]);
    painter.push(frame(3));
    await d.finish("f3");
    expect(drawn).toEqual(["decoded f1", "decoded f2", "decoded f3"]);
    expect([painter.received, painter.painted]).toEqual([3, 3]);
  });

  it("skips a frame that does not decode without holding the next one", async () => {
    const d = decoder();
    const drawn: string[] = [];
    const painter = new FramePainter(d.decode, (image) => drawn.push(image), 3);
    painter.push(frame(1));
    painter.push(frame(2));
    await d.finish("f2");
    await d.fail("f1");
    expect(drawn).toEqual(["decoded f2"]);
  });

  it("with every decoder busy keeps only the newest frame waiting and gives up a slow one", async () => {
    const d = decoder();
    const drawn: string[] = [];
    const painter = new FramePainter(d.decode, (image) => drawn.push(image), 2);
    for (let n = 1; n <= 5; n++) painter.push(frame(n));
    expect(d.started).toEqual(["f1", "f2"]);

    await d.finish("f1");
    expect(drawn).toEqual(["decoded f1"]);
    expect(d.started).toEqual(["f1", "f2", "f5"]);
    // f2 still decodes, f5 is ready and no decoder is free: f2 is given up.
    await d.finish("f5");
    expect(drawn).toEqual(["decoded f1", "decoded f5"]);
    await d.finish("f2"); // too late: never drawn over the newer frame
    expect(drawn).toEqual(["decoded f1", "decoded f5"]);
    expect([painter.received, painter.painted]).toEqual([5, 2]);
  });

  it("a slow frame holds later ones back only until the decoders are all busy", async () => {
    const d = decoder();
    const drawn: string[] = [];
    const painter = new FramePainter(d.decode, (image) => drawn.push(image), 3);
    painter.push(frame(1));
    painter.push(frame(2));
    await d.finish("f2");
    expect(drawn).toEqual([]);
    painter.push(frame(3)); // the last free decoder taken: f1 is given up for the ready f2
    expect(drawn).toEqual(["decoded f2"]);
    await d.finish("f3");
    await d.finish("f1");
    expect(drawn).toEqual(["decoded f2", "decoded f3"]);
  });

  it("goes on after a frame that does not decode or cannot be drawn", async () => {
    const d = decoder();
    const drawn: string[] = [];
    const painter = new FramePainter(
      d.decode,
      (image) => {
        if (image === "decoded f2") throw new Error("canvas gone");
        drawn.push(image);
      },
      1,
    );
    painter.push(frame(1));
    await d.fail("f1");
    painter.push(frame(2));
    await d.finish("f2");
    painter.push(frame(3));
    await d.finish("f3");
    expect(drawn).toEqual(["decoded f3"]);
    expect([painter.received, painter.painted]).toEqual([3, 1]);
  });

  it("treats a decoder that throws at once like a failed decode", async () => {
    const drawn: string[] = [];
    let calls = 0;
    const painter = new FramePainter(
      (src: string) => {
        calls += 1;
        if (src === "f1") throw new Error("no image support");
        return Promise.resolve(`decoded ${src}`);
      },
      (image) => drawn.push(image),
      1,
    );
    painter.push(frame(1));
    painter.push(frame(2));
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(calls).toBe(2);
    expect(drawn).toEqual(["decoded f2"]);
  });
});
