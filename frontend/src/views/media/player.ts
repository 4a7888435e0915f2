import type { ViewDocument, ViewHost } from "../api";
import { readBytes } from "../other/native";
import { assetUrl, extensionOf } from "../paths";
import { servedAsAsset } from "../image/view";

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

// Sets the element's source: the local-file address (ranged reads, so large files start at
// once) for workspace files it serves, else the bytes read whole into a blob. Answers the blob
// address to revoke later, if one was made.
export async function loadSource(element: HTMLMediaElement, doc: ViewDocument, host: ViewHost): Promise<string | undefined> {
  if (servedAsAsset(doc)) {
    element.src = assetUrl(doc.path);
    return undefined;
  }
  const bytes = await readBytes(host, doc.path);
  const url = URL.createObjectURL(new Blob([bytes], { type: mediaType(doc.path) }));
  element.src = url;
  return url;
}

export function unplayableMessage(kind: "video" | "audio", path: string, error: MediaError | null): string {
  const detail = [mediaType(path), error?.message].filter((p) => p && p !== "").join(", ");
  return kind === "video"
    ? `This video's format cannot be played here (${detail})`
    : `This audio file's format cannot be played here (${detail})`;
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
