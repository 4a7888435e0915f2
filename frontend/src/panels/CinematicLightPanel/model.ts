import { fileTypeForPath } from "../../base/fileKinds";

// The stage-light panel's rules: the frame preview's answer, where a click puts a light, and the
// request it sends.

export const DEFAULT_INTENSITY = 0.6;
export const DEFAULT_RADIUS = 0.26;
export const MIN_RADIUS = 0.05;

export function isVideo(path: string | undefined): path is string {
  return typeof path === "string" && path.startsWith("/") && fileTypeForPath(path) === "video";
}

export interface FramePreview {
  url: string;
  duration: number;
}

// A frame answer the page may show: a JPEG data URL and a duration that is a number (0 when
// the video's length is unknown).
export function framePreviewOf(value: unknown): FramePreview | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const { url, duration } = value as Record<string, unknown>;
  if (typeof url !== "string" || !url.startsWith("data:image/jpeg;base64,")) return undefined;
  return { url, duration: typeof duration === "number" && Number.isFinite(duration) && duration > 0 ? duration : 0 };
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
const round4 = (v: number) => Math.round(v * 10000) / 10000;

export interface Point {
  x: number;
  y: number;
}

// A click at (offsetX, offsetY) on a frame drawn width × height: the light's centre as
// fractions of the frame.
export function pointAt(offsetX: number, offsetY: number, width: number, height: number): Point | undefined {
  if (!(width > 0) || !(height > 0)) return undefined;
  return { x: round4(clamp01(offsetX / width)), y: round4(clamp01(offsetY / height)) };
}

// A time typed by the person: seconds, not below 0; undefined for anything else.
export function secondsOf(text: string): number | undefined {
  const trimmed = text.trim();
  if (trimmed === "") return undefined;
  const value = Number(trimmed);
  return Number.isFinite(value) && value >= 0 ? value : undefined;
}

export interface StageChoice {
  cut: number;
  intensity: number;
  warm: boolean;
  radius: number;
  points: Point[];
  findSubject: boolean;
}

export interface StageMoodRequest {
  source_path: string;
  cut_secs: number;
  intensity: number;
  warm: boolean;
  auto_spot: boolean | null;
  spots: { x: number; y: number; r: number }[] | null;
  cwd: string;
}

// The placed lights, all with the common radius; "Find the subject" instead asks the native side
// to place one light on the person. With neither, the native side's default light is used.
export function stageRequest(source: string, cwd: string, choice: StageChoice): StageMoodRequest {
  const radius = Math.min(1, Math.max(MIN_RADIUS, choice.radius));
  const spots = !choice.findSubject && choice.points.length > 0 ? choice.points.map((p) => ({ x: p.x, y: p.y, r: radius })) : null;
  return {
    source_path: source,
    cut_secs: Math.max(0, choice.cut),
    intensity: Math.min(1, Math.max(0, choice.intensity)),
    warm: choice.warm,
    auto_spot: choice.findSubject ? true : null,
    spots,
    cwd,
  };
}

// "1:05.3" for a slider label.
export function clockOf(seconds: number): string {
  const s = Math.max(0, seconds);
  const minutes = Math.floor(s / 60);
  const rest = s - minutes * 60;
  return `${minutes}:${rest < 10 ? "0" : ""}${rest.toFixed(1)}`;
}
