import { basename, dirname, joinPath } from "../../base/paths";
import { fileTypeForPath } from "../../base/fileKinds";

// The transcript editor's rules: where a video's transcript lies, how its SRT and word times
// read, which parts of the video the person keeps, the line under the playhead, and the
// requests of the cut, the speaker labels and the dub.

export interface Word {
  start: number;
  end: number;
  text: string;
  struck: boolean;
}

export interface Line {
  start: number;
  end: number;
  text: string;
  struck: boolean;
  // The words with their times, when the transcription left them.
  words: Word[];
  // The speaker's letter once speakers are labelled.
  speaker: string | null;
}

export function isTranscribableVideo(path: string | undefined): path is string {
  return typeof path === "string" && path.startsWith("/") && fileTypeForPath(path) === "video";
}

// The name without its last extension, as the transcription names its files ("talk.mov" →
// "talk"); a name that starts with its only dot keeps it.
export function stemOf(path: string): string {
  const name = basename(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export const srtPathOf = (video: string): string => joinPath(dirname(video), `${stemOf(video)}.srt`);
export const wordsPathOf = (video: string): string => joinPath(dirname(video), `${stemOf(video)}.json`);

const STAMP = /^\s*(\d+):(\d{1,2}):(\d{1,2})[,.](\d{1,3})\s*-->\s*(\d+):(\d{1,2}):(\d{1,2})[,.](\d{1,3})/;

const seconds = (h: string, m: string, s: string, ms: string) => Number(h) * 3600 + Number(m) * 60 + Number(s) + Number(ms.padEnd(3, "0")) / 1000;

// The cues of an SRT file in file order: a cue is a time line and the text lines under it (its
// number above is optional); the text's lines are joined by a space. Cues without text, and
// anything that is not a cue, are left out.
export function parseSrt(text: string): Line[] {
  const lines: Line[] = [];
  const rows = text.replace(/^\uFEFF/, "").split(/\r\n|\r|\n/);
  for (let i = 0; i < rows.length; i++) {
    const stamp = STAMP.exec(rows[i]);
    if (!stamp) continue;
    const body: string[] = [];
    while (i + 1 < rows.length && rows[i + 1].trim() !== "" && !STAMP.exec(rows[i + 1])) body.push(rows[++i].trim());
    // A cue number directly above the next cue's time line is not text of this one.
    if (body.length > 1 && /^\d+$/.test(body[body.length - 1]) && STAMP.exec(rows[i + 1] ?? "")) body.pop();
    if (body.join("").trim() === "") continue;
    const start = seconds(stamp[1], stamp[2], stamp[3], stamp[4]);
    const end = seconds(stamp[5], stamp[6], stamp[7], stamp[8]);
    lines.push({ start, end, text: body.join(" ").trim(), struck: false, words: [], speaker: null });
  }
  return lines;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

// The word times of a faster-whisper JSON file ({"segments": [{"words": [{"start", "end",
// "word"}]}]}), each word given to the line its middle falls in (the nearest line when it falls
// between two). Lines keep no words when the file does not read or names none.
export function withWords(lines: readonly Line[], json: unknown): Line[] {
  const out = lines.map((line) => ({ ...line, words: [] as Word[] }));
  if (!isObject(json) || !Array.isArray(json.segments) || out.length === 0) return out;
  for (const segment of json.segments) {
    if (!isObject(segment) || !Array.isArray(segment.words)) continue;
    for (const word of segment.words) {
      if (!isObject(word) || !finite(word.start) || !finite(word.end) || typeof word.word !== "string") continue;
      const text = word.word.trim();
      if (text === "") continue;
      const middle = (word.start + word.end) / 2;
      let best = 0;
      let bestDistance = Infinity;
      out.forEach((line, index) => {
        const distance = middle < line.start ? line.start - middle : middle > line.end ? middle - line.end : 0;
        if (distance < bestDistance) {
          best = index;
          bestDistance = distance;
        }
      });
      out[best].words.push({ start: word.start, end: word.end, text, struck: false });
    }
  }
  for (const line of out) line.words.sort((a, b) => a.start - b.start);
  return out;
}

export interface KeepRange {
  start: number;
  end: number;
}

// What the cut keeps, in transcript order: every piece of the transcript (a line, or a word of
// a line with word times) is kept or struck; kept pieces with no struck piece between them make
// one range from the first one's start to the last one's end, so the pauses between kept lines
// stay. A line's first and last words reach to the line's own edges.
export function keptRanges(lines: readonly Line[]): KeepRange[] {
  const ranges: KeepRange[] = [];
  let open: KeepRange | undefined;
  const piece = (start: number, end: number, kept: boolean) => {
    if (!kept) {
      if (open) ranges.push(open);
      open = undefined;
      return;
    }
    if (open) open.end = Math.max(open.end, end);
    else open = { start, end };
  };
  for (const line of lines) {
    if (line.struck || line.words.length === 0 || !line.words.some((w) => w.struck)) {
      piece(line.start, line.end, !line.struck);
      continue;
    }
    line.words.forEach((word, i) => {
      const start = i === 0 ? Math.min(line.start, word.start) : word.start;
      const end = i === line.words.length - 1 ? Math.max(line.end, word.end) : word.end;
      piece(start, end, !word.struck);
    });
  }
  if (open) ranges.push(open);
  return ranges.filter((r) => r.end > r.start).map((r) => ({ start: round(r.start), end: round(r.end) }));
}

const round = (value: number) => Math.round(value * 1000) / 1000;

// Whether the person struck anything: a cut without one would copy the video.
export const anyStruck = (lines: readonly Line[]): boolean => lines.some((l) => l.struck || l.words.some((w) => w.struck));

// The line under the playhead: the last one that has begun and not yet ended; -1 for none.
export function lineAt(lines: readonly Line[], time: number): number {
  let found = -1;
  lines.forEach((line, index) => {
    if (time >= line.start && time < line.end) found = index;
  });
  return found;
}

export function cutRequest(video: string, lines: readonly Line[]): { input_path: string; keep_ranges: KeepRange[] } {
  return { input_path: video, keep_ranges: keptRanges(lines) };
}

export function diarizeRequest(video: string, lines: readonly Line[]) {
  return { source_path: video, segments: lines.map((l) => ({ start: l.start, end: l.end, text: l.text })) };
}

// The letters `video_diarize` answered, one per line; an answer of another length or shape
// labels nothing.
export function speakersOf(answer: unknown, count: number): (string | null)[] | undefined {
  if (!isObject(answer) || !Array.isArray(answer.speakers) || answer.speakers.length !== count) return undefined;
  return answer.speakers.map((s) => (typeof s === "string" && s !== "" ? s : null));
}

// The speakers of the transcript in their order of first appearance.
export function speakerLetters(lines: readonly Line[]): string[] {
  const seen: string[] = [];
  for (const line of lines) if (line.speaker !== null && !seen.includes(line.speaker)) seen.push(line.speaker);
  return seen;
}

export type DubEngine = "say" | "clone";

export interface DubChoice {
  engine: DubEngine;
  // The voice (system voice) or the reference clip (own voice) of lines without a speaker of
  // their own; empty for the default.
  fallback: string;
  // Per speaker letter, the same choice.
  perSpeaker: Record<string, string>;
  language: string;
  muxInto?: string;
}

const orNull = (text: string | undefined) => (text && text.trim() !== "" ? text : null);

// The dub's request: every line with its speaker, and the choice of voice or reference for
// the lines and for each speaker.
export function dubRequest(video: string, lines: readonly Line[], choice: DubChoice) {
  const clone = choice.engine === "clone";
  const letters = speakerLetters(lines);
  return {
    segments: lines.map((l) => ({ start: l.start, end: l.end, text: l.text, speaker: l.speaker })),
    engine: choice.engine,
    voice: clone ? null : orNull(choice.fallback),
    reference_path: clone ? orNull(choice.fallback) : null,
    language: clone ? orNull(choice.language) : null,
    source_path: video,
    mux_into: choice.muxInto ?? null,
    speaker_voices: letters
      .filter((letter) => orNull(choice.perSpeaker[letter]) !== null)
      .map((letter) => ({
        speaker: letter,
        voice: clone ? null : choice.perSpeaker[letter],
        reference_path: clone ? choice.perSpeaker[letter] : null,
      })),
  };
}

// "1:05.3" for a line's start.
export function clockText(time: number): string {
  const t = Math.max(0, time);
  const minutes = Math.floor(t / 60);
  const rest = t - minutes * 60;
  const text = rest.toFixed(1).padStart(4, "0");
  return `${minutes}:${text === "60.0" ? "59.9" : text}`;
}
