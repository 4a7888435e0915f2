// What the agent link reads of the players that are open: the element, its state, frames,
// seeking and the subtitle cues. Kept inside the page's modules, never on `window`.

export interface PlayerState {
  path: string;
  kind: "video" | "audio";
  currentTime: number;
  duration: number;
  paused: boolean;
  ended: boolean;
  muted: boolean;
  volume: number;
  playbackRate: number;
  width: number;
  height: number;
  // The media error's code and text, when playback failed.
  error?: { code: number; message: string };
}

export interface SubtitleCue {
  start: number;
  end: number;
  text: string;
}

export interface MediaPlayer {
  readonly path: string;
  readonly kind: "video" | "audio";
  readonly element: HTMLMediaElement;
  state(): PlayerState;
  // Resolves once the element has the frame at `seconds`.
  seek(seconds: number): Promise<void>;
  // The current frame as PNG bytes at the video's natural size (video only).
  frame(): Promise<Uint8Array>;
  cues(): SubtitleCue[];
}

const players = new Set<MediaPlayer>();

export function registerPlayer(player: MediaPlayer): () => void {
  players.add(player);
  return () => players.delete(player);
}

// Open players, oldest first; `path` picks those of one file.
export function mediaPlayers(path?: string): MediaPlayer[] {
  return [...players].filter((p) => path === undefined || p.path === path);
}

export function stateOf(element: HTMLMediaElement, path: string, kind: "video" | "audio"): PlayerState {
  const state: PlayerState = {
    path,
    kind,
    currentTime: element.currentTime,
    duration: Number.isFinite(element.duration) ? element.duration : 0,
    paused: element.paused,
    ended: element.ended,
    muted: element.muted,
    volume: element.volume,
    playbackRate: element.playbackRate,
    width: element instanceof HTMLVideoElement ? element.videoWidth : 0,
    height: element instanceof HTMLVideoElement ? element.videoHeight : 0,
  };
  if (element.error) state.error = { code: element.error.code, message: element.error.message };
  return state;
}

export function seekElement(element: HTMLMediaElement, seconds: number): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = () => {
      element.removeEventListener("seeked", done);
      element.removeEventListener("error", failed);
      resolve();
    };
    const failed = () => {
      element.removeEventListener("seeked", done);
      element.removeEventListener("error", failed);
      reject(new Error(element.error?.message || "the media cannot seek"));
    };
    element.addEventListener("seeked", done);
    element.addEventListener("error", failed);
    const end = Number.isFinite(element.duration) ? element.duration : seconds;
    element.currentTime = Math.max(0, Math.min(end, seconds));
  });
}

export function cuesOf(element: HTMLMediaElement): SubtitleCue[] {
  const out: SubtitleCue[] = [];
  for (const track of Array.from(element.textTracks)) {
    for (const cue of Array.from(track.cues ?? [])) {
      out.push({ start: cue.startTime, end: cue.endTime, text: (cue as VTTCue).text ?? "" });
    }
  }
  return out;
}
