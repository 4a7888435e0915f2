import type { MountedView, ViewDocument, ViewHost } from "../../base/view";
import { baseView, errorText, fileName, systemButton } from "../other/native";
import { applyZoom, createViewRoot } from "../root";
import { cuesOf, registerPlayer, seekElement, stateOf } from "./api";
import { mediaKeys, releaseMedia, unplayableMessage } from "./player";
import { clock } from "./sidecar";
import { loadSound } from "./sound";
import { LiveTexts } from "../../base/liveTexts";
import "./media.css";

// A sound file: the player with the same keys as the video's.
export async function mountAudio(
  container: HTMLElement,
  doc: ViewDocument,
  host: ViewHost,
  options: { zoom: number; theme: "light" | "dark" },
): Promise<MountedView> {
  const root = createViewRoot(container, "none", options.theme, doc.path);
  root.classList.add("cv-media", "cv-audio");
  root.dataset.document = "audio";
  root.tabIndex = -1;
  applyZoom(root, options.zoom);
  // The failure line and its button follow a later switch of the interface language.
  const live = new LiveTexts();
  const title = document.createElement("h2");
  title.className = "cv-audio-title";
  title.textContent = fileName(doc.path);
  const audio = document.createElement("audio");
  audio.controls = true;
  audio.preload = "metadata";
  audio.tabIndex = 0;
  // Where the sound is and how long it lasts, as the player knows it.
  const time = document.createElement("p");
  time.className = "cv-audio-time";
  const showTime = () => {
    time.textContent = `${clock(audio.currentTime, true)} / ${clock(audio.duration)}`;
  };
  // The engine may settle a length it estimates (ADTS sound holds none) without a
  // "durationchange" of its own, so every loading step redraws the readout too.
  const redraws = ["timeupdate", "durationchange", "seeked", "emptied", "loadedmetadata", "loadeddata", "canplay", "canplaythrough", "progress"];
  for (const name of redraws) audio.addEventListener(name, showTime);
  showTime();
  const box = document.createElement("div");
  box.className = "cv-audio-box";
  box.append(title, audio, time);
  root.append(box);

  root.addEventListener("keydown", (event) => {
    if (mediaKeys(audio, event)) event.stopPropagation();
  }, true);
  audio.addEventListener("loadedmetadata", () => (root.dataset.playable = "true"));
  audio.addEventListener("error", () => {
    root.dataset.playable = "false";
    const mediaError = audio.error;
    const error = document.createElement("p");
    error.className = "cv-view-error";
    live.slotText(error).show(() => unplayableMessage("audio", doc.path, mediaError));
    box.append(error, ...systemButton(host, doc.path, live));
    host.notice(unplayableMessage("audio", doc.path, mediaError));
  }, { once: true });

  const unregister = registerPlayer({
    path: doc.path,
    kind: "audio",
    element: audio,
    state: () => stateOf(audio, doc.path, "audio"),
    seek: (seconds) => seekElement(audio, seconds),
    frame: () => Promise.reject(new Error("a sound file has no frames")),
    cues: () => cuesOf(audio),
  });

  let blobUrl: string | undefined;
  try {
    const source = await loadSound(audio, doc, host);
    blobUrl = source.blobUrl;
    root.dataset.source = source.copied ? "prepared-copy" : "file";
  } catch (error) {
    box.append(Object.assign(document.createElement("p"), { className: "cv-view-error", textContent: errorText(error) }));
  }

  return {
    ...baseView("none", root, () => root),
    command(name) {
      if (name !== "focus") return false;
      audio.focus();
      return true;
    },
    destroy() {
      unregister();
      live.dispose();
      const source = blobUrl;
      releaseMedia(audio, () => {
        if (source) URL.revokeObjectURL(source);
      });
      root.remove();
    },
  };
}
