// Bookmarks and the clip range of a video, as the sidecar files beside it hold them: an
// envelope {"version": 1, "kind", "source": {"video_path", "writer"?}, "updated_at", "items"}.
// The native side stores the text it is given; what it means is decided here.

export type SidecarKind = "bookmarks" | "clips";

export interface Bookmark {
  t: number;
  createdAt: string;
  label?: string;
}

export interface Clip {
  start: number;
  end: number;
  createdAt: string;
}

export interface ItemsOf {
  bookmarks: Bookmark;
  clips: Clip;
}

export type Accepted<K extends SidecarKind> =
  // The file's items (none when there was no file).
  | { ok: true; items: ItemsOf[K][] }
  // Not ours to read (another kind, another version, not JSON): ignored, and not to be
  // overwritten unless the person says so.
  | { ok: false; warning: string };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function bookmarkItems(list: unknown[]): Bookmark[] {
  const out: Bookmark[] = [];
  for (const item of list) {
    if (!isObject(item) || !finite(item.t) || item.t < 0) continue;
    const mark: Bookmark = { t: item.t, createdAt: typeof item.createdAt === "string" ? item.createdAt : "" };
    if (typeof item.label === "string" && item.label !== "") mark.label = item.label;
    out.push(mark);
  }
  return sortBookmarks(out);
}

function clipItems(list: unknown[]): Clip[] {
  for (const item of list) {
    if (!isObject(item) || !finite(item.start) || !finite(item.end) || !(item.end > item.start)) continue;
    return [{ start: item.start, end: item.end, createdAt: typeof item.createdAt === "string" ? item.createdAt : "" }];
  }
  return [];
}

export function sortBookmarks(marks: Bookmark[]): Bookmark[] {
  return [...marks].sort((a, b) => a.t - b.t);
}

// What a sidecar's text (as `read_video_*` answers it; "" when there is none) gives.
export function acceptSidecar<K extends SidecarKind>(text: string, expected: K): Accepted<K> {
  if (text.trim() === "") return { ok: true, items: [] };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return { ok: false, warning: `[sidecar] ${expected}: not JSON (${error instanceof Error ? error.message : String(error)}); ignored` };
  }
  let list: unknown[];
  if (Array.isArray(value)) {
    // An older writer's bare item list: the items of a new envelope.
    list = value;
  } else if (isObject(value) && value.version === 1 && value.kind === expected && Array.isArray(value.items)) {
    list = value.items;
  } else {
    const found = isObject(value)
      ? value.version !== 1
        ? `version ${JSON.stringify(value.version)}`
        : JSON.stringify(value.kind ?? null)
      : typeof value;
    return { ok: false, warning: `[sidecar] kind mismatch: expected ${expected}, found ${found}; file ignored` };
  }
  const items = (expected === "bookmarks" ? bookmarkItems(list) : clipItems(list)) as ItemsOf[K][];
  return { ok: true, items };
}

export interface EnvelopeContext {
  videoPath: string;
  // The local setting "corvane:writer", when it is set.
  writer?: string | null;
  now: Date;
}

// The text to store: bookmarks sorted by time; at most one clip, and only one whose end lies
// after its start.
export function sidecarText<K extends SidecarKind>(kind: K, items: ItemsOf[K][], context: EnvelopeContext): string {
  const source: { video_path: string; writer?: string } = { video_path: context.videoPath };
  if (context.writer) source.writer = context.writer;
  const kept =
    kind === "bookmarks"
      ? sortBookmarks(items as Bookmark[])
      : (items as Clip[]).filter((c) => finite(c.start) && finite(c.end) && c.end > c.start).slice(0, 1);
  return JSON.stringify({ version: 1, kind, source, updated_at: context.now.toISOString(), items: kept });
}

function folderAndName(path: string): { folder: string; name: string; separator: string } {
  const separator = path.includes("\\") ? "\\" : "/";
  const cut = path.lastIndexOf(separator);
  return { folder: cut < 0 ? "" : path.slice(0, cut), name: path.slice(cut + 1), separator };
}

const two = (n: number) => String(n).padStart(2, "0");

// Where "Save frame" proposes to put the still: "{folder}/{name without its last
// extension}_frame_{HH}-{MM}-{SS}.png", the time in whole seconds, rounded down.
export function frameFilePath(videoPath: string, seconds: number): string {
  const { folder, name, separator } = folderAndName(videoPath);
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const stamp = `${two(Math.floor(whole / 3600))}-${two(Math.floor((whole % 3600) / 60))}-${two(whole % 60)}`;
  return `${folder}${separator}${stem}_frame_${stamp}.png`;
}

// The subtitles beside a video: the same name with ".vtt" for its last extension.
export function subtitlePath(videoPath: string): string {
  const { folder, name, separator } = folderAndName(videoPath);
  const dot = name.lastIndexOf(".");
  return `${folder}${separator}${dot > 0 ? name.slice(0, dot) : name}.vtt`;
}

// A time as the player shows it: "m:ss" or "h:mm:ss", tenths when asked.
export function clock(seconds: number, tenths = false): string {
  const s = Math.max(0, Number.isFinite(seconds) ? seconds : 0);
  const whole = Math.floor(s);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const rest = two(whole % 60) + (tenths ? `.${Math.floor((s - whole) * 10)}` : "");
  return h > 0 ? `${h}:${two(m)}:${rest}` : `${m}:${rest}`;
}
