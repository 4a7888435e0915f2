// How each file of a folder shows in the gallery's grid.

export type TileSource =
  | { kind: "picture" }
  | { kind: "thumbnail" }
  | { kind: "notebook" }
  | { kind: "badge" };

const PICTURES = new Set(["png", "jpg", "jpeg", "gif", "svg", "webp", "bmp", "avif"]);
const THUMBNAILS = new Set(["pdf", "mp4", "mov", "m4v", "mkv", "avi", "webm", "flv", "wmv"]);

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// Pictures load directly, PDF and video files get the system's thumbnail, notebooks their cover;
// everything else (and every failure) a plain badge with the extension.
export function tileSource(name: string): TileSource {
  const ext = extensionOf(name);
  if (PICTURES.has(ext)) return { kind: "picture" };
  if (THUMBNAILS.has(ext)) return { kind: "thumbnail" };
  if (ext === "htmlnote") return { kind: "notebook" };
  return { kind: "badge" };
}

// The badge's text: the extension in capitals, "FILE" for a name without one.
export function badgeText(name: string): string {
  const ext = extensionOf(name);
  return ext === "" ? "FILE" : ext.slice(0, 5).toUpperCase();
}

// A notebook cover's picture: its handwriting PNG, else the drawing of its strokes, as an address
// an <img> shows (the drawing stays a picture, never markup of the page).
export function coverAddress(cover: unknown): string | undefined {
  if (typeof cover !== "object" || cover === null) return undefined;
  const { png, svg } = cover as { png?: unknown; svg?: unknown };
  if (typeof png === "string" && png !== "") return png.startsWith("data:") ? png : `data:image/png;base64,${png}`;
  if (typeof svg === "string" && svg !== "") return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
  return undefined;
}

// Runs `work` over the items with at most `limit` at a time (thumbnails are made by outside
// programs; a large folder must not start hundreds at once).
export async function eachLimited<T>(items: readonly T[], limit: number, work: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const runners = Array.from({ length: Math.max(1, Math.min(limit, items.length)) }, async () => {
    while (next < items.length) {
      const item = items[next++];
      await work(item).catch(() => undefined);
    }
  });
  await Promise.all(runners);
}
