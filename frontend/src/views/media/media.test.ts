// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { acceptSidecar, frameFilePath, sidecarText, subtitlePath, type Bookmark } from "./sidecar";
import { SidecarStore, type SidecarDeps } from "./sidecarStore";

const context = { videoPath: "/w/talk.mp4", now: new Date("2026-03-01T10:00:00.000Z") };

describe("reading a sidecar", () => {
  it("takes the items of an envelope of the expected kind, bookmarks by time", () => {
    const text = JSON.stringify({
      version: 1,
      kind: "bookmarks",
      source: { video_path: "/w/talk.mp4" },
      updated_at: "2026-01-01T00:00:00Z",
      items: [{ t: 30, createdAt: "b", label: "end" }, { t: 2.5, createdAt: "a" }, { t: "x" }],
    });
    expect(acceptSidecar(text, "bookmarks")).toEqual({
      ok: true,
      items: [{ t: 2.5, createdAt: "a" }, { t: 30, createdAt: "b", label: "end" }],
    });
  });

  it("takes a bare array as the items of a new envelope", () => {
    expect(acceptSidecar('[{"start": 1, "end": 4, "createdAt": "c"}]', "clips")).toEqual({
      ok: true,
      items: [{ start: 1, end: 4, createdAt: "c" }],
    });
  });

  it.each([
    ["another kind", '{"version": 1, "kind": "clips", "items": []}', "expected bookmarks, found \"clips\""],
    ["another version", '{"version": 2, "kind": "bookmarks", "items": []}', "expected bookmarks, found version 2"],
    ["no kind", '{"version": 1, "items": []}', "expected bookmarks, found null"],
    ["not JSON", "{oops", "not JSON"],
  ])("ignores %s with a warning naming what it found", (_name, text, warning) => {
    const accepted = acceptSidecar(text, "bookmarks");
    expect(accepted.ok).toBe(false);
    if (!accepted.ok) expect(accepted.warning).toContain(warning);
  });

  it("keeps only a clip whose end lies after its start", () => {
    expect(acceptSidecar('[{"start": 5, "end": 5}, {"start": 6, "end": 2}]', "clips")).toEqual({ ok: true, items: [] });
  });
});

describe("writing a sidecar", () => {
  it("writes the envelope with the writer when it is set, bookmarks sorted by time", () => {
    const marks: Bookmark[] = [{ t: 9, createdAt: "x" }, { t: 1, createdAt: "y", label: "start" }];
    const value = JSON.parse(sidecarText("bookmarks", marks, { ...context, writer: "ann" }));
    expect(value).toEqual({
      version: 1,
      kind: "bookmarks",
      source: { video_path: "/w/talk.mp4", writer: "ann" },
      updated_at: "2026-03-01T10:00:00.000Z",
      items: [{ t: 1, createdAt: "y", label: "start" }, { t: 9, createdAt: "x" }],
    });
    expect(JSON.parse(sidecarText("bookmarks", [], { ...context, writer: null })).source).toEqual({ video_path: "/w/talk.mp4" });
  });

  it("writes at most one clip, and none whose end is not after its start", () => {
    const two = [{ start: 1, end: 3, createdAt: "a" }, { start: 4, end: 8, createdAt: "b" }];
    expect(JSON.parse(sidecarText("clips", two, context)).items).toEqual([{ start: 1, end: 3, createdAt: "a" }]);
    expect(JSON.parse(sidecarText("clips", [{ start: 3, end: 3, createdAt: "a" }], context)).items).toEqual([]);
  });
});

describe("the sidecar store", () => {
  afterEach(() => vi.useRealTimers());

  function deps(initial: string, write: SidecarDeps["write"] = async () => {}) {
    const warnings: string[] = [];
    const d: SidecarDeps = {
      read: async () => initial,
      write,
      writer: () => null,
      now: () => context.now,
      warn: (text) => warnings.push(text),
    };
    return { d, warnings };
  }

  it("writes once, 400 ms after the last of several changes", async () => {
    vi.useFakeTimers();
    const writes: string[] = [];
    const { d } = deps("", async (_k, _p, text) => void writes.push(text));
    const store = new SidecarStore("bookmarks", "/w/talk.mp4", d);
    await store.load();
    store.set([{ t: 1, createdAt: "a" }]);
    await vi.advanceTimersByTimeAsync(300);
    store.set([{ t: 1, createdAt: "a" }, { t: 2, createdAt: "b" }]);
    await vi.advanceTimersByTimeAsync(399);
    expect(writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes.length).toBe(1);
    expect(JSON.parse(writes[0]!).items.map((i: Bookmark) => i.t)).toEqual([1, 2]);
    expect(store.status).toEqual({ state: "saved" });
  });

  it("keeps the items and reports the error when a write fails, and tries again on the next change", async () => {
    let fail = true;
    const writes: string[] = [];
    const { d } = deps("", async (_k, _p, text) => {
      if (fail) throw new Error("write tmp: Permission denied");
      writes.push(text);
    });
    const store = new SidecarStore("clips", "/w/talk.mp4", d, undefined, 0);
    await store.load();
    store.set([{ start: 1, end: 2, createdAt: "a" }]);
    await store.flush();
    expect(store.status).toEqual({ state: "failed", error: "write tmp: Permission denied" });
    expect(store.items).toEqual([{ start: 1, end: 2, createdAt: "a" }]);
    fail = false;
    store.set([{ start: 1, end: 3, createdAt: "a" }]);
    await store.flush();
    expect(writes.length).toBe(1);
    expect(store.status.state).toBe("saved");
  });

  it("never overwrites a sidecar of another kind until the person allows it", async () => {
    const writes: string[] = [];
    const { d, warnings } = deps('{"version": 1, "kind": "clips", "items": []}', async (_k, _p, text) => void writes.push(text));
    const store = new SidecarStore("bookmarks", "/w/talk.mp4", d, undefined, 0);
    expect(await store.load()).toEqual([]);
    expect(warnings[0]).toContain("expected bookmarks, found \"clips\"");
    store.set([{ t: 4, createdAt: "a" }]);
    await store.flush();
    expect(writes).toEqual([]);
    expect(store.status.state).toBe("blocked");
    store.allowOverwrite();
    await store.flush();
    expect(JSON.parse(writes[0]!).kind).toBe("bookmarks");
  });
});

describe("file names", () => {
  it.each([
    ["/w/talk.mp4", 3725.9, "/w/talk_frame_01-02-05.png"],
    ["/w/my.talk.final.webm", 59.999, "/w/my.talk.final_frame_00-00-59.png"],
    ["/w/clip", 0, "/w/clip_frame_00-00-00.png"],
    ["C:\\videos\\a.mov", 61, "C:\\videos\\a_frame_00-01-01.png"],
  ])("a frame of %s at %s s is %s", (video, seconds, path) => expect(frameFilePath(video, seconds)).toBe(path));

  it("finds the subtitles by the video's name without its last extension", () => {
    expect(subtitlePath("/w/a.b/talk.v2.mp4")).toBe("/w/a.b/talk.v2.vtt");
  });
});
