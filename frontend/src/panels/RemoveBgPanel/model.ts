import { fileTypeForPath } from "../../base/fileKinds";

// The background panel's rules: which file it works on, and the request it sends.

export const SUBJECTS = ["foreground", "people"] as const;
export const BACKGROUNDS = ["color", "image", "transparent"] as const;
export type Subject = (typeof SUBJECTS)[number];
export type Background = (typeof BACKGROUNDS)[number];
export const DEFAULT_COLOUR = "#101018";
export const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "webp"];

export function isVideo(path: string | undefined): path is string {
  return typeof path === "string" && path.startsWith("/") && fileTypeForPath(path) === "video";
}

// The colour picker's "#rrggbb" as the native side takes it: the digits alone.
export function colourDigits(value: string): string {
  return value.startsWith("#") ? value.slice(1) : value;
}

export interface RemoveBgRequest {
  source_path: string;
  subject: Subject;
  background: Background;
  color: string | null;
  image_path: string | null;
  cwd: string;
}

export interface RemoveBgChoice {
  subject: Subject;
  background: Background;
  colour: string;
  image: string | undefined;
}

// Only what the chosen background uses goes with the request.
export function removeBgRequest(source: string, cwd: string, choice: RemoveBgChoice): RemoveBgRequest {
  return {
    source_path: source,
    subject: choice.subject,
    background: choice.background,
    color: choice.background === "color" ? colourDigits(choice.colour) : null,
    image_path: choice.background === "image" ? (choice.image ?? null) : null,
    cwd,
  };
}

// Whether the request can go: an image background needs its image.
export function readyToRun(choice: RemoveBgChoice): boolean {
  return choice.background !== "image" || (choice.image !== undefined && choice.image !== "");
}
