// The video the window shows, as the bridge tells agents about it: its state when it loads,
// plays, pauses and seeks (and while it plays, at most every 750 ms), a thumbnail of the frame
// after a pause or a seek, the cues of its subtitle track; and the agent's side: a seek
// ("corvane:video-seek") and a picture of a frame region.

import { invoke, listen } from "../ipc";
import { mediaPlayers, type MediaPlayer } from "../views/media/api";
import { mediaType } from "../views/media/player";
import { argNumber, asArgs } from "./args";
import { clampRect, pngBase64 } from "./captureRender";
import { registerCall, type LinkArgs } from "./registry";

export type Push = (cmd: string, args: Record<string, unknown>) => void;

// Each push leaves a timing mark, so a benchmark can count them; a long session drops the old
// ones now and then.
let marks = 0;
const defaultPush: Push = (cmd, args) => {
  marks += 1;
  if (marks % 10000 === 0) performance.clearMarks(`corvane:link-push:${cmd}`);
  performance.mark(`corvane:link-push:${cmd}`);
  invoke(cmd, args).catch(() => undefined);
};

export const PLAYING_PUSH_MS = 750;
export const THUMB_MAX_WIDTH = 800;
const WATCH_MS = 500;

export interface VideoState {
  path: string;
  duration: number;
  current_time: number;
  width: number;
  height: number;
  mime: string;
  subtitle_langs: string[];
}

export function videoStateOf(player: MediaPlayer): VideoState {
  const video = player.element as HTMLVideoElement;
  const langs: string[] = [];
  for (const track of Array.from(video.textTracks ?? [])) {
    if (track.kind !== "subtitles" && track.kind !== "captions") continue;
    langs.push(track.language || "und");
  }
  return {
    path: player.path,
    duration: Number.isFinite(video.duration) ? video.duration : 0,
    current_time: video.currentTime,
    width: Math.max(0, Math.round(video.videoWidth || 0)),
    height: Math.max(0, Math.round(video.videoHeight || 0)),
    mime: mediaType(player.path),
    subtitle_langs: langs,
  };
}

// A thumbnail's size: at most 800 pixels wide, the aspect kept, each side at least one pixel.
export function thumbSize(width: number, height: number): { width: number; height: number } {
  if (width <= THUMB_MAX_WIDTH) return { width: Math.max(1, Math.round(width)), height: Math.max(1, Math.round(height)) };
  const scale = THUMB_MAX_WIDTH / width;
  return { width: THUMB_MAX_WIDTH, height: Math.max(1, Math.round(height * scale)) };
}

function drawFrame(video: HTMLVideoElement, sx: number, sy: number, sw: number, sh: number, dw: number, dh: number): string {
  const canvas = document.createElement("canvas");
  canvas.width = dw;
  canvas.height = dh;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no drawing surface");
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, dw, dh);
  context.drawImage(video, sx, sy, sw, sh, 0, 0, dw, dh);
  return pngBase64(canvas);
}

// The pushes of one window's players.
export class VideoPush {
  private attached = new Map<MediaPlayer, () => void>();
  private current: MediaPlayer | undefined;
  private hadState = false;
  private pending: ReturnType<typeof setTimeout> | undefined;
  private cueCounts = new Map<MediaPlayer, number>();

  constructor(
    private readonly players: () => MediaPlayer[] = () => mediaPlayers(),
    private readonly push: Push = defaultPush,
  ) {}

  // The video the window shows: the one on screen, else the one opened last.
  currentPlayer(): MediaPlayer | undefined {
    const videos = this.players().filter((p) => p.kind === "video");
    const shown = videos.filter((p) => p.element.getClientRects().length > 0);
    return shown.at(-1) ?? videos.at(-1);
  }

  // Follows players as views open and close.
  watch(): void {
    const players = new Set(this.players().filter((p) => p.kind === "video"));
    for (const [player, detach] of this.attached) {
      if (players.has(player)) continue;
      detach();
      this.attached.delete(player);
      this.cueCounts.delete(player);
    }
    for (const player of players) if (!this.attached.has(player)) this.attached.set(player, this.attach(player));
    const now = this.currentPlayer();
    if (now !== this.current) {
      this.current = now;
      if (now) this.pushState();
      else if (this.hadState) {
        this.hadState = false;
        clearTimeout(this.pending);
        this.pending = undefined;
        this.push("mcp_bridge_set_video_state", { video: null });
        this.push("mcp_bridge_set_video_thumbnail", { thumb: null });
      }
    }
    for (const player of players) this.cues(player);
  }

  private attach(player: MediaPlayer): () => void {
    const element = player.element;
    const ifCurrent = (run: () => void) => () => {
      if (player === this.current) run();
    };
    const handlers: [string, () => void][] = [
      ["loadedmetadata", ifCurrent(() => this.pushState())],
      ["play", ifCurrent(() => this.pushState())],
      ["pause", ifCurrent(() => {
        this.pushState();
        this.pushThumb();
      })],
      ["seeked", ifCurrent(() => {
        this.pushState();
        this.pushThumb();
      })],
      ["timeupdate", ifCurrent(() => this.playing())],
    ];
    for (const [name, handler] of handlers) element.addEventListener(name, handler);
    return () => {
      for (const [name, handler] of handlers) element.removeEventListener(name, handler);
    };
  }

  // While playing: one push 750 ms after the first time update that finds none pending.
  playing(): void {
    if (this.pending !== undefined || this.current?.element.paused) return;
    this.pending = setTimeout(() => {
      this.pending = undefined;
      if (this.current) this.pushState();
    }, PLAYING_PUSH_MS);
  }

  pushState(): void {
    if (!this.current) return;
    this.hadState = true;
    this.push("mcp_bridge_set_video_state", { video: videoStateOf(this.current) });
  }

  pushThumb(): void {
    const video = this.current?.element as HTMLVideoElement | undefined;
    if (!video || !video.videoWidth || !video.videoHeight) return;
    const size = thumbSize(video.videoWidth, video.videoHeight);
    let png: string;
    try {
      png = drawFrame(video, 0, 0, video.videoWidth, video.videoHeight, size.width, size.height);
    } catch {
      // A video played from another origin cannot be read back; it has no thumbnail.
      return;
    }
    this.push("mcp_bridge_set_video_thumbnail", {
      thumb: { png_base64: png, width: size.width, height: size.height, captured_at: video.currentTime },
    });
  }

  private cues(player: MediaPlayer): void {
    const cues = player.cues();
    if (cues.length === 0 || cues.length === this.cueCounts.get(player)) return;
    this.cueCounts.set(player, cues.length);
    this.push("mcp_bridge_set_live_subtitles", {
      path: player.path,
      cues: cues.map((c) => ({ start: c.start, end: c.end, text: c.text })),
    });
  }

  // "corvane:video-seek": a numeric "t" moves this window's video, kept within its length.
  seek(payload: unknown): void {
    const t = asArgs(payload).t;
    const player = this.currentPlayer();
    if (typeof t !== "number" || !Number.isFinite(t) || !player) return;
    const duration = player.element.duration;
    player.element.currentTime = Number.isFinite(duration) ? Math.max(0, Math.min(duration, t)) : Math.max(0, t);
  }
}

function waitSeek(video: HTMLMediaElement, seconds: number, limitMs: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      video.removeEventListener("seeked", done);
      resolve();
    };
    const timer = setTimeout(done, limitMs);
    video.addEventListener("seeked", done);
    video.currentTime = seconds;
  });
}

export async function captureVideoFrameRegion(args: LinkArgs, players: () => MediaPlayer[] = () => mediaPlayers()): Promise<unknown> {
  const player = players().find((p) => p.kind === "video");
  if (!player) return { error: "no active video element" };
  const video = player.element as HTMLVideoElement;
  const requested = args.timestamp_sec;
  if (typeof requested === "number" && Number.isFinite(requested)) {
    const duration = Number.isFinite(video.duration) ? video.duration : requested;
    const target = Math.max(0, Math.min(duration, requested));
    if (Math.abs(target - video.currentTime) > 0.05) await waitSeek(video, target, 2000);
  }
  const width = video.videoWidth;
  const height = video.videoHeight;
  if (!width || !height) throw new Error("the video has no frame yet");
  const given = asArgs(args.rect);
  const wanted =
    args.rect !== null && typeof args.rect === "object" && !Array.isArray(args.rect)
      ? { x: argNumber(given, "x", 0), y: argNumber(given, "y", 0), w: argNumber(given, "w", width), h: argNumber(given, "h", height) }
      : { x: 0, y: 0, w: width, h: height };
  const rect = clampRect(wanted, width, height);
  const base64 = drawFrame(video, rect.x, rect.y, rect.w, rect.h, rect.w, rect.h);
  return { base64, width: rect.w, height: rect.h, timestamp_sec: video.currentTime, rect };
}

registerCall("capture_video_frame_region", (args) => captureVideoFrameRegion(args));

let started: VideoPush | undefined;

export function videoPush(): VideoPush | undefined {
  return started;
}

if (typeof window !== "undefined" && import.meta.env.MODE !== "test") {
  started = new VideoPush();
  const push = started;
  setInterval(() => push.watch(), WATCH_MS);
  listen("corvane:video-seek", (payload) => push.seek(payload));
}
