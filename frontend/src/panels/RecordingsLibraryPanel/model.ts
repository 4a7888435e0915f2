import type { TextKey } from "../../base/lang/en";

// The recordings panel's rules, apart from its page: the rows the app answers read defensively,
// what a row shows, the search box's own filter, the groups of the by-document tab, the digest
// read by the page, and when a route suggestion is worth offering.

export type Status = "raw" | "transcribed" | "done";

export interface RecordingRow {
  path: string;
  filename: string;
  label: string;
  createdAtMs: number;
  sizeBytes: number;
  durationSec: number | undefined;
  sourceFile: string | undefined;
  hasTranscript: boolean;
  hasMinutes: boolean;
  hasSummary: boolean;
  status: Status;
  preview: string | undefined;
}

export interface VoiceHit {
  path: string;
  filename: string;
  snippet: string;
  stem: string;
}

export interface ActionItemRow {
  text: string;
  done: boolean;
  recordingLabel: string;
  summaryPath: string;
  line: number;
  dateMs: number;
}

export interface Detail {
  transcript: string | undefined;
  minutes: string | undefined;
  summary: string | undefined;
  digest: string | undefined;
}

export interface DigestView {
  title: string;
  tldr: string[];
  decisions: string[];
  actionItems: string[];
  openQuestions: string[];
  quotes: string[];
}

export interface MemoLine {
  path: string;
  filename: string;
  createdAtMs: number;
  preview: string | undefined;
}

export interface NoteLine {
  path: string;
  filename: string;
  createdAtMs: number;
}

// One document's memos and typed notes, from every folder that holds them.
export interface DocumentGroup {
  stem: string;
  memos: MemoLine[];
  notes: NoteLine[];
}

export interface RouteOffer {
  workspace: string;
  reason: string;
  confidence: number;
}

// What the import dialog offers and a drop accepts.
export const AUDIO_EXTENSIONS = ["mp3", "m4a", "wav", "aac", "ogg", "aif", "wma", "caf", "m4b", "flac", "opus", "aiff"];
// A suggestion below this is not offered as a move.
export const ROUTE_OFFER_CONFIDENCE = 0.5;
// The list's answer while a build of it still runs: dropped without a word.
export const BUSY_TEXT = "still reading the last one";
export const IMPORT_PROGRESS = "recordings-import:progress";
export const VOICE_STATE = "corvane:voice-state";
// The meeting jobs' progress lines (transcription, summary, digest), shown while a job of a row runs.
export const MEETING_PROGRESS = ["video-edit:progress", "meeting-summary:progress", "meeting-digest:progress"];

// The line a progress event carries, if any.
export function progressLine(payload: unknown): string | undefined {
  const line = object(payload)?.line;
  return typeof line === "string" && line.trim() !== "" ? line : undefined;
}

type Json = Record<string, unknown>;

function object(value: unknown): Json | undefined {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : undefined;
}
function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}
function optionalText(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}
function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}
function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export function readRows(value: unknown): RecordingRow[] {
  const rows: RecordingRow[] = [];
  for (const item of list(value)) {
    const r = object(item);
    if (!r || typeof r.path !== "string") continue;
    const status = r.status === "done" || r.status === "transcribed" ? r.status : "raw";
    rows.push({
      path: r.path,
      filename: text(r.filename),
      label: text(r.label),
      createdAtMs: count(r.created_at_ms),
      sizeBytes: count(r.size_bytes),
      durationSec: typeof r.duration_sec === "number" && Number.isFinite(r.duration_sec) ? r.duration_sec : undefined,
      sourceFile: optionalText(r.source_file),
      hasTranscript: r.has_transcript === true,
      hasMinutes: r.has_minutes === true,
      hasSummary: r.has_summary === true,
      status,
      preview: optionalText(r.transcript_preview),
    });
  }
  // Newest first, whatever order the answer came in; rows without a time (0) go last and rows of
  // one time keep their order.
  return rows.sort((a, b) => b.createdAtMs - a.createdAtMs);
}

export function readHits(value: unknown): VoiceHit[] {
  const hits: VoiceHit[] = [];
  for (const item of list(value)) {
    const h = object(item);
    if (!h || typeof h.path !== "string") continue;
    hits.push({ path: h.path, filename: text(h.filename), snippet: text(h.snippet), stem: text(h.source_file_stem) });
  }
  return hits;
}

export function readActionItems(value: unknown): ActionItemRow[] {
  const items: ActionItemRow[] = [];
  for (const entry of list(value)) {
    const a = object(entry);
    if (!a || typeof a.summary_path !== "string" || typeof a.line !== "number") continue;
    items.push({
      text: text(a.text),
      done: a.done === true,
      recordingLabel: text(a.recording_label),
      summaryPath: a.summary_path,
      line: a.line,
      dateMs: count(a.date_ms),
    });
  }
  // Open items before ticked ones, newer recordings first; a summary's own items keep their order.
  return items.sort((a, b) => Number(a.done) - Number(b.done) || b.dateMs - a.dateMs);
}

export function readDetail(value: unknown): Detail {
  const d = object(value) ?? {};
  const transcript = object(d.transcript);
  return {
    transcript: transcript ? optionalText(transcript.text) : undefined,
    minutes: optionalText(d.minutes_md),
    summary: optionalText(d.summary_md),
    digest: optionalText(d.digest_json),
  };
}

// The digest sidecar as the page shows it, or undefined when it is no digest (shown as text).
export function readDigest(raw: string): DigestView | undefined {
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return undefined;
  }
  const d = object(value);
  if (!d) return undefined;
  const strings = (v: unknown) => list(v).filter((s): s is string => typeof s === "string");
  const decisions = list(d.decisions).flatMap((entry) => {
    const x = object(entry);
    if (!x || typeof x.text !== "string") return [];
    return [typeof x.condition === "string" && x.condition ? `${x.text} (${x.condition})` : x.text];
  });
  const actionItems = list(d.action_items).flatMap((entry) => {
    const x = object(entry);
    if (!x || typeof x.task !== "string") return [];
    const who = typeof x.owner === "string" && x.owner ? `${x.owner}: ` : "";
    const due = typeof x.due === "string" && x.due ? ` — ${x.due}` : "";
    return [`${who}${x.task}${due}`];
  });
  const quotes = list(d.key_quotes).flatMap((entry) => {
    const x = object(entry);
    if (!x || typeof x.text !== "string") return [];
    const who = typeof x.speaker === "string" && x.speaker ? `${x.speaker}: ` : "";
    return [`${who}“${x.text}”`];
  });
  return {
    title: text(d.title),
    tldr: strings(d.tldr),
    decisions,
    actionItems,
    openQuestions: strings(d.open_questions),
    quotes,
  };
}

// What a row is called: its label, else its file name.
export function rowTitle(row: Pick<RecordingRow, "label" | "filename">): string {
  return row.label.trim() !== "" ? row.label : row.filename;
}

export function statusKey(status: Status): TextKey {
  return status === "done" ? "recordings.statusDone" : status === "transcribed" ? "recordings.statusTranscribed" : "recordings.statusRaw";
}

// "m:ss" (minutes keep counting past an hour); empty without a duration.
export function durationText(seconds: number | undefined): string {
  if (seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return "";
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// The recording's local date and time; empty when its name carried none.
export function dateText(ms: number, locale?: string): string {
  if (!ms) return "";
  return new Date(ms).toLocaleString(locale, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

// The search box's own filter: rows whose title holds the query, ignoring case; all for a blank one.
export function filterRows(rows: readonly RecordingRow[], query: string): RecordingRow[] {
  const needle = query.trim().toLocaleLowerCase();
  if (!needle) return [...rows];
  return rows.filter((row) => rowTitle(row).toLocaleLowerCase().includes(needle));
}

// Transcript hits of recordings the label filter did not already show.
export function extraHits(hits: readonly VoiceHit[], shown: readonly RecordingRow[]): VoiceHit[] {
  const paths = new Set(shown.map((row) => row.path));
  return hits.filter((hit) => !paths.has(hit.path));
}

export function isBusy(error: string): boolean {
  return error.includes(BUSY_TEXT);
}

// The memo and note groups of the two workspace scans merged by document, in name order.
export function mergeByDocument(voice: unknown, notes: unknown): DocumentGroup[] {
  const groups = new Map<string, DocumentGroup>();
  const group = (stem: string) => {
    let g = groups.get(stem);
    if (!g) groups.set(stem, (g = { stem, memos: [], notes: [] }));
    return g;
  };
  for (const entry of list(voice)) {
    const e = object(entry);
    if (!e) continue;
    const g = group(text(e.source_file_stem));
    for (const m of list(e.memos)) {
      const memo = object(m);
      if (memo && typeof memo.path === "string")
        g.memos.push({ path: memo.path, filename: text(memo.filename), createdAtMs: count(memo.created_at_ms), preview: optionalText(memo.transcript_preview) });
    }
  }
  for (const entry of list(notes)) {
    const e = object(entry);
    if (!e) continue;
    const g = group(text(e.source_file_stem));
    for (const n of list(e.notes)) {
      const note = object(n);
      if (note && typeof note.path === "string") g.notes.push({ path: note.path, filename: text(note.filename), createdAtMs: count(note.created_at_ms) });
    }
  }
  const newest = <T extends { createdAtMs: number }>(a: T, b: T) => b.createdAtMs - a.createdAtMs;
  for (const g of groups.values()) {
    g.memos.sort(newest);
    g.notes.sort(newest);
  }
  return [...groups.values()].sort((a, b) => (a.stem < b.stem ? -1 : a.stem > b.stem ? 1 : 0));
}

// The move a suggestion offers, when the model named a candidate with enough confidence.
export function routeOffer(value: unknown, workspaces: readonly string[]): RouteOffer | undefined {
  const s = object(value);
  if (!s || typeof s.index !== "number" || typeof s.confidence !== "number") return undefined;
  if (!Number.isInteger(s.index) || s.index < 0 || s.index >= workspaces.length) return undefined;
  if (!(s.confidence >= ROUTE_OFFER_CONFIDENCE)) return undefined;
  return { workspace: workspaces[s.index], reason: text(s.reason), confidence: s.confidence };
}

// The import bar: a share from 0 to 100, or none for an import of unknown length.
export function progressShare(payload: unknown): number | undefined {
  const frac = object(payload)?.frac;
  if (typeof frac !== "number" || !Number.isFinite(frac) || frac < 0) return undefined;
  return Math.round(Math.min(1, frac) * 100);
}

export function isAudioPath(path: string): boolean {
  const dot = path.lastIndexOf(".");
  const slash = path.lastIndexOf("/");
  if (dot <= slash + 1) return false;
  return AUDIO_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

// A sidecar of the memo: its stem and `suffix`, beside it.
export function sidecarOf(memoPath: string, suffix: string): string {
  const slash = memoPath.lastIndexOf("/");
  const dot = memoPath.lastIndexOf(".");
  const stemEnd = dot > slash + 1 ? dot : memoPath.length;
  return memoPath.slice(0, stemEnd) + suffix;
}

// The folder that holds the memo folder: where its document lives.
export function documentFolderOf(memoPath: string): string {
  const parts = memoPath.split("/");
  const at = parts.lastIndexOf(".corvane-voice");
  return at > 0 ? parts.slice(0, at).join("/") : parts.slice(0, -1).join("/");
}

export interface WorkspaceChoice {
  name: string;
  path: string;
}

// The recent workspaces a recording can move to: local ones other than the open one.
export function otherWorkspaces(recent: unknown, current: string | undefined): WorkspaceChoice[] {
  const out: WorkspaceChoice[] = [];
  const trimmed = (p: string) => p.replace(/\/+$/, "");
  for (const entry of list(recent)) {
    const r = object(entry);
    if (!r || typeof r.path !== "string" || r.path.startsWith("remote-recent:")) continue;
    if (current !== undefined && trimmed(r.path) === trimmed(current)) continue;
    if (out.some((w) => w.path === r.path)) continue;
    const name = typeof r.name === "string" && r.name ? r.name : r.path.split("/").filter(Boolean).pop() ?? r.path;
    out.push({ name, path: r.path });
  }
  return out;
}

// The tree's own drags carry their paths under this type.
export const TREE_DRAG_TYPE = "application/x-corvane-paths";

// The audio files of a drop: the desktop's file addresses (text/uri-list) or the tree's paths.
export function droppedAudio(uriList: string, treePaths: string): string[] {
  const paths: string[] = [];
  for (const line of uriList.split(/\r?\n/)) {
    const uri = line.trim();
    if (!uri.startsWith("file://") || uri.startsWith("#")) continue;
    try {
      const url = new URL(uri);
      if (url.host !== "" && url.host !== "localhost") continue;
      paths.push(decodeURIComponent(url.pathname));
    } catch {
      // not an address
    }
  }
  if (treePaths) {
    try {
      const parsed: unknown = JSON.parse(treePaths);
      if (Array.isArray(parsed)) for (const p of parsed) if (typeof p === "string") paths.push(p);
    } catch {
      // not the tree's list
    }
  }
  return [...new Set(paths)].filter(isAudioPath);
}
