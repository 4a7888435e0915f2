import { afterEach, describe, expect, it, vi } from "vitest";
import type { MediaPlayer } from "../views/media/api";
import { captureVideoFrameRegion, PLAYING_PUSH_MS, thumbSize, videoStateOf, VideoPush } from "./video";

function fakePlayer(path: string, props: Partial<Record<"duration" | "currentTime" | "videoWidth" | "videoHeight", number>> = {}) {
  const element = document.createElement("video");
  const values = { duration: 10, currentTime: 0, videoWidth: 640, videoHeight: 360, paused: true, ...props };
  for (const name of ["duration", "videoWidth", "videoHeight"] as const)
    Object.defineProperty(element, name, { get: () => values[name], configurable: true });
  Object.defineProperty(element, "currentTime", { get: () => values.currentTime, set: (v: number) => (values.currentTime = v), configurable: true });
  Object.defineProperty(element, "paused", { get: () => values.paused, configurable: true });
  const player = { path, kind: "video", element, state: () => ({}), seek: async () => undefined, frame: async () => new Uint8Array(), cues: () => [] } as unknown as MediaPlayer;
  return { player, element, values };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("video state", () => {
  it("scales thumbnails to at most 800 pixels wide, each side at least one", () => {
    const cases: [number, number, { width: number; height: number }][] = [
      [640, 360, { width: 640, height: 360 }],
      [1920, 1080, { width: 800, height: 450 }],
      [4000, 2, { width: 800, height: 1 }],
      [0.4, 0.4, { width: 1, height: 1 }],
    ];
    for (const [w, h, expected] of cases) expect(thumbSize(w, h), `${w}×${h}`).toEqual(expected);
  });

  it("reports the length as 0 while it is unknown, and the file's type", () => {
    const { player } = fakePlayer("/w/clip.webm", { duration: NaN, currentTime: 1.5 });
    expect(videoStateOf(player)).toEqual({
      path: "/w/clip.webm", duration: 0, current_time: 1.5, width: 640, height: 360, mime: "video/webm", subtitle_langs: [],
    });
  });

  it("pushes while playing at most once per 750 ms, and null when the video goes away", () => {
    vi.useFakeTimers();
    const pushes: [string, Record<string, unknown>][] = [];
    const { player, element, values } = fakePlayer("/w/clip.webm");
    let players = [player];
    const push = new VideoPush(() => players, (cmd, args) => pushes.push([cmd, args]));
    push.watch();
    expect(pushes.map((p) => p[0])).toEqual(["mcp_bridge_set_video_state"]);
    values.paused = false;
    element.dispatchEvent(new Event("play"));
    // Ten seconds of playback with a time update every 50 ms.
    for (let t = 0; t < 10000; t += 50) {
      values.currentTime = t / 1000;
      element.dispatchEvent(new Event("timeupdate"));
      vi.advanceTimersByTime(50);
    }
    const states = pushes.filter((p) => p[0] === "mcp_bridge_set_video_state");
    // The first push, the one on play, then one per 750 ms.
    expect(states.length).toBe(2 + Math.floor(10000 / PLAYING_PUSH_MS));
    players = [];
    push.watch();
    expect(pushes.slice(-2)).toEqual([
      ["mcp_bridge_set_video_state", { video: null }],
      ["mcp_bridge_set_video_thumbnail", { thumb: null }],
    ]);
  });

  it("seeks on the agent's event, kept within the video's length", () => {
    const { player, values } = fakePlayer("/w/clip.webm", { duration: 6 });
    const push = new VideoPush(() => [player], () => undefined);
    const cases: [unknown, number][] = [[{ t: 3 }, 3], [{ t: 99, path: "/other", tick: 4 }, 6], [{ t: -2 }, 0], [{ t: "5" }, 0], [{}, 0], [null, 0]];
    for (const [payload, expected] of cases) {
      values.currentTime = 0;
      push.seek(payload);
      expect(values.currentTime, JSON.stringify(payload)).toBe(expected);
    }
  });

  it("pushes a player's subtitle cues once they load, and again only when they change", () => {
    const pushes: [string, Record<string, unknown>][] = [];
    const { player } = fakePlayer("/w/clip.webm");
    let cues: { start: number; end: number; text: string }[] = [];
    (player as { cues: () => typeof cues }).cues = () => cues;
    const push = new VideoPush(() => [player], (cmd, args) => pushes.push([cmd, args]));
    push.watch();
    cues = [{ start: 0, end: 2, text: "First line" }];
    push.watch();
    push.watch();
    cues = [...cues, { start: 2, end: 5, text: "Second line" }];
    push.watch();
    const sent = pushes.filter((p) => p[0] === "mcp_bridge_set_live_subtitles").map((p) => p[1]);
    expect(sent).toEqual([
      { path: "/w/clip.webm", cues: [{ start: 0, end: 2, text: "First line" }] },
      { path: "/w/clip.webm", cues: [{ start: 0, end: 2, text: "First line" }, { start: 2, end: 5, text: "Second line" }] },
    ]);
  });

  it("answers without a video", async () => {
    expect(await captureVideoFrameRegion({}, () => [])).toEqual({ error: "no active video element" });
  });
});
