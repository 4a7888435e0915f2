import { fileTypeForPath } from "../../base/fileKinds";

// The narration panel's rules: which file it narrates, its rate field, the two narration
// requests and the recorder's answer.

export function isNarratableVideo(path: string | undefined): path is string {
  return typeof path === "string" && path.startsWith("/") && fileTypeForPath(path) === "video";
}

// The rate field: empty is the voice's own rate; otherwise whole words per minute.
export function rateOf(text: string): number | null | undefined {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  if (!/^\d{1,4}$/.test(trimmed)) return undefined;
  return Number(trimmed);
}

export interface NarrationFields {
  text: string;
  source: string;
  intoVideo: boolean;
}

export function ttsRequest(fields: NarrationFields, voice: string, rate: number | null) {
  return {
    text: fields.text,
    voice: voice === "" ? null : voice,
    rate,
    source_path: fields.source,
    mux_into: fields.intoVideo ? fields.source : null,
  };
}

export function cloneRequest(fields: NarrationFields, reference: string, language: string) {
  return {
    text: fields.text,
    reference_path: reference,
    language: language.trim() === "" ? null : language.trim(),
    source_path: fields.source,
    mux_into: fields.intoVideo ? fields.source : null,
  };
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

// The recorder's answer: the clip it wrote.
export function recordedPath(answer: unknown): string | undefined {
  return isObject(answer) && typeof answer.path === "string" && answer.path !== "" ? answer.path : undefined;
}
