import type { ViewDocument, ViewHost } from "../../base/view";
import { readBytes } from "../other/native";
import { assetUrl, extensionOf, fileServerUrl } from "../paths";
import { servedAsAsset } from "../image/view";
import { t } from "../../base/i18n";

// What the video and audio views share: where the element loads the file from, the keys, and
// the message of a file the installed decoders cannot play.

const mimeByExtension: Record<string, string> = {
  mp4: "video/mp4",
  m4v: "video/mp4",
  mov: "video/quicktime",
  mkv: "video/x-matroska",
  webm: "video/webm",
  avi: "video/x-msvideo",
  flv: "video/x-flv",
  wmv: "video/x-ms-wmv",
  m4a: "audio/mp4",
  mp3: "audio/mpeg",
  wav: "audio/wav",
  ogg: "audio/ogg",
  opus: "audio/ogg; codecs=opus",
  flac: "audio/flac",
  aac: "audio/aac",
};

export function mediaType(path: string): string {
  return mimeByExtension[extensionOf(path)] ?? "application/octet-stream";
}

// Files up to this size are handed to the element whole, as a blob of the page's own origin:
// the engine's media player cannot read the app's local-file address, and frames of a blob
// can be read back ("Save frame"). Larger videos play from the workspace's file server so the
// page does not hold them whole; that server always sends the whole file (it ignores Range),
// so the player cannot seek in such a stream and a failed seek falls back to the blob.
export const WHOLE_FILE_LIMIT = 64 * 1024 * 1024;

async function sizeThroughAsset(url: string): Promise<number | undefined> {
  try {
    const answer = await fetch(url, { headers: { Range: "bytes=0-0" } });
    const range = answer.headers.get("content-range");
    void answer.body?.cancel();
    const total = range ? Number(range.slice(range.lastIndexOf("/") + 1)) : NaN;
    return Number.isFinite(total) ? total : undefined;
  } catch {
    return undefined;
  }
}

// Sets the element's source; answers the blob address to revoke later, if one was made, and
// whether frames of it can be read back. Files larger than `wholeFileLimit` play from the
// workspace's file server when it serves them.
export async function loadSource(
  element: HTMLMediaElement,
  doc: ViewDocument,
  host: ViewHost,
  wholeFileLimit = WHOLE_FILE_LIMIT,
): Promise<{ blobUrl?: string; framesReadable: boolean }> {
  const type = mediaType(doc.path);
  if (servedAsAsset(doc)) {
    const url = assetUrl(doc.path);
    const size = await sizeThroughAsset(url);
    const server = fileServerUrl(doc.fileServerBase, doc.workspaceRoot, doc.path);
    if (server && size !== undefined && size > wholeFileLimit) {
      element.src = server;
      return { framesReadable: false };
    }
    try {
      const answer = await fetch(url);
      if (!answer.ok) throw new Error(`${answer.status}`);
      const blob = await answer.blob();
      const blobUrl = URL.createObjectURL(new Blob([blob], { type }));
      element.src = blobUrl;
      return { blobUrl, framesReadable: true };
    } catch {
      // Read through the command below.
    }
  }
  return loadWholeFile(element, doc, host);
}

// The whole file as a blob of the page's own origin (the way out when a served source fails).
export async function loadWholeFile(
  element: HTMLMediaElement,
  doc: ViewDocument,
  host: ViewHost,
): Promise<{ blobUrl?: string; framesReadable: boolean }> {
  const bytes = await readBytes(host, doc.path);
  const blobUrl = URL.createObjectURL(new Blob([bytes], { type: mediaType(doc.path) }));
  element.src = blobUrl;
  return { blobUrl, framesReadable: true };
}

export function unplayableMessage(kind: "video" | "audio", path: string, error: MediaError | null): string {
  const detail = [mediaType(path), error?.message].filter((p) => p && p !== "").join(", ");
  return kind === "video" ? t("view.media.videoUnplayable", { detail }) : t("view.media.audioUnplayable", { detail });
}

// Space plays and pauses; left and right step five seconds (one with Shift); up and down
// change the volume.
export function mediaKeys(element: HTMLMediaElement, event: KeyboardEvent): boolean {
  const target = event.target as HTMLElement | null;
  if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable)) return false;
  const step = event.shiftKey ? 1 : 5;
  switch (event.key) {
    case " ":
      if (element.paused) void element.play().catch(() => {});
      else element.pause();
      break;
    case "ArrowLeft":
      element.currentTime = Math.max(0, element.currentTime - step);
      break;
    case "ArrowRight":
      element.currentTime = Math.min(Number.isFinite(element.duration) ? element.duration : Infinity, element.currentTime + step);
      break;
    case "ArrowUp":
      element.volume = Math.min(1, element.volume + 0.1);
      break;
    case "ArrowDown":
      element.volume = Math.max(0, element.volume - 0.1);
      break;
    default:
      return false;
  }
  event.preventDefault();
  return true;
}

// How long a view's teardown waits for a player that is still opening its file.
export const SETTLE_LIMIT_MS = 10_000;

// Lets go of a media element's source, then runs `after`. While the player is still opening the
// file (no metadata yet, no error) the release waits for that to settle: WebKit's GStreamer back
// end can deadlock when the page changes a pipeline's state while its streaming thread waits on the
// page's thread, which it does while opening. A view reloaded right after it opened (its file
// reported changed on disk) would otherwise hang the whole page.
export function releaseMedia(element: HTMLMediaElement, after: () => void = () => {}, settle = SETTLE_LIMIT_MS): void {
  const release = () => {
    element.removeAttribute("src");
    element.load();
    after();
  };
  const opening = element.readyState < 1 && element.error === null && element.getAttribute("src") !== null;
  if (!opening) {
    if (!element.paused) element.pause();
    release();
    return;
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  const settled = () => {
    if (timer === undefined) return;
    clearTimeout(timer);
    timer = undefined;
    element.removeEventListener("loadedmetadata", settled);
    element.removeEventListener("error", settled);
    release();
  };
  element.addEventListener("loadedmetadata", settled);
  element.addEventListener("error", settled);
  timer = setTimeout(settled, settle);
}
