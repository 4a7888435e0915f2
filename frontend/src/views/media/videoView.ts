import type { MountedView, ViewDocument, ViewHost } from "../../base/view";
import { baseView, button, call, errorText, systemButton } from "../other/native";
import { applyZoom, createViewRoot } from "../root";
import { cuesOf, registerPlayer, seekElement, stateOf, type MediaPlayer } from "./api";
import { loadSource, loadWholeFile, mediaKeys, releaseMedia, unplayableMessage } from "./player";
import { clock, frameFilePath, subtitlePath, type Bookmark, type Clip, type SidecarKind } from "./sidecar";
import { SidecarStore, type SidecarDeps, type SidecarState } from "./sidecarStore";
import { isLivePath, liveFsCalls, readLiveSidecar, writeLiveSidecar } from "../../base/liveFiles";
import "./media.css";
import { t } from "../../base/i18n";
import { LiveTexts, type LiveSlot } from "../../base/liveTexts";
import type { TextKey } from "../../base/lang/en";

const commands: Record<SidecarKind, { read: string; write: string }> = {
  bookmarks: { read: "read_video_bookmarks", write: "write_video_bookmarks" },
  clips: { read: "read_video_clips", write: "write_video_clips" },
};

function writerSetting(): string | null {
  try {
    return localStorage.getItem("corvane:writer");
  } catch {
    return null;
  }
}

// A video of the home desktop keeps its bookmarks and clip there, at the same places.
export const sidecarDeps: SidecarDeps = {
  read: (kind, videoPath) => (isLivePath(videoPath) ? readLiveSidecar(liveFsCalls(), videoPath, kind) : call<string>(commands[kind].read, { videoPath })),
  write: (kind, videoPath, json) =>
    isLivePath(videoPath)
      ? writeLiveSidecar(liveFsCalls(), videoPath, kind, json)
      : call<null>(commands[kind].write, { videoPath, json }).then(() => undefined),
  writer: writerSetting,
  now: () => new Date(),
  warn: (text) => console.warn(text),
};

// The tools row of the side column: the menu item each button raises, its text and its class.
// Later editing panels add their buttons here.
export const VIDEO_TOOLS: readonly (readonly [string, TextKey, string])[] = [
  ["open_video_edit", "view.media.edit", "cv-video-edit"],
  ["video_moviepy", "view.media.script", "cv-video-script"],
  ["video_transcript_edit", "view.media.transcript", "cv-video-transcript"],
  ["video_narrate", "view.media.narrate", "cv-video-narrate"],
  ["open_remove_bg", "view.media.removeBg", "cv-video-remove-bg"],
  ["open_stage_light", "view.media.stageLight", "cv-video-stage-light"],
];

// The current frame as PNG at the video's natural size.
export async function framePng(video: HTMLVideoElement): Promise<Uint8Array> {
  const width = video.videoWidth;
  const height = video.videoHeight;
  if (!width || !height) throw new Error("the video has no frame yet");
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no drawing surface");
  context.drawImage(video, 0, 0, width, height);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("the frame could not be encoded");
  return new Uint8Array(await blob.arrayBuffer());
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// A video: the player with its keys, bookmarks, the clip range, "Save frame", and the
// subtitles of a WebVTT file of the same name.
export async function mountVideo(
  container: HTMLElement,
  doc: ViewDocument,
  host: ViewHost,
  options: { zoom: number; theme: "light" | "dark" },
  deps: SidecarDeps = sidecarDeps,
): Promise<MountedView> {
  const root = createViewRoot(container, "none", options.theme, doc.path);
  root.classList.add("cv-media", "cv-video");
  root.dataset.document = "video";
  root.tabIndex = -1;
  applyZoom(root, options.zoom);
  const live = new LiveTexts();
  const tr = <E extends Element>(el: E, key: TextKey) => live.text(el, key);

  const stage = element("div", "cv-media-stage");
  const video = document.createElement("video");
  video.controls = true;
  video.preload = "metadata";
  video.tabIndex = 0;
  stage.append(video);

  const side = element("aside", "cv-media-side");
  const status = element("p", "cv-media-status");
  status.setAttribute("role", "status");
  const statusText = live.slotText(status);

  // Bookmarks
  const markHead = tr(element("h3", "cv-media-head"), "view.media.bookmarks");
  const labelInput = document.createElement("input");
  labelInput.type = "text";
  live.placeholder(labelInput, "view.media.label");
  labelInput.className = "cv-bookmark-label";
  const addMark = tr(button("", () => addBookmark(), "cv-bookmark-add"), "view.media.addBookmark");
  const markList = element("ol", "cv-bookmarks");
  const markNote = element("p", "cv-sidecar-note");

  // Clip range
  const clipHead = tr(element("h3", "cv-media-head"), "view.media.clip");
  const clipText = element("p", "cv-clip-range");
  const clipLine = live.slotText(clipText);
  clipLine.set("view.media.noClip");
  const setIn = tr(button("", () => setClip("start"), "cv-clip-in"), "view.media.setIn");
  const setOut = tr(button("", () => setClip("end"), "cv-clip-out"), "view.media.setOut");
  const clearClip = tr(button("", () => updateClip(undefined, undefined), "cv-clip-clear"), "view.media.clear");
  const clipNote = element("p", "cv-sidecar-note");
  const frameButton = tr(button("", () => void saveFrame(), "cv-save-frame"), "view.media.saveFrame");
  // The editing panels of this video, where the page has them: the card editor, the script, the
  // transcript and the narration.
  const tools = element("div", "cv-media-tools");
  if (host.runMenu && !doc.readOnly) {
    const run = host.runMenu.bind(host);
    for (const [id, key, className] of VIDEO_TOOLS) tools.append(tr(button("", () => run(id), className), key));
  }
  side.append(
    markHead, labelInput, addMark, markList, markNote,
    clipHead, clipText, setIn, setOut, clearClip, clipNote,
    frameButton, ...(tools.childElementCount > 0 ? [tools] : []), status,
  );
  root.append(stage, side);

  let pendingIn: number | undefined;
  let pendingOut: number | undefined;

  // Each note keeps one text node, rewritten on a language change, and the state's button.
  const noteSlots = new Map<HTMLElement, { node: Text; slot: LiveSlot }>();
  const noteSlot = (note: HTMLElement) => {
    let found = noteSlots.get(note);
    if (!found) {
      const node = document.createTextNode("");
      found = { node, slot: live.slot((text) => void (node.data = text)) };
      noteSlots.set(note, found);
    }
    return found;
  };
  const showStatus = (note: HTMLElement, store: SidecarStore<SidecarKind>, state: SidecarState) => {
    const { node, slot } = noteSlot(note);
    note.dataset.state = state.state;
    const bookmarks = store.kind === "bookmarks";
    if (state.state === "failed") {
      slot.set("view.media.notSaved", { error: state.error });
      note.replaceChildren(node);
      host.notice(t(bookmarks ? "view.media.bookmarksNotSaved" : "view.media.clipsNotSaved", { error: state.error }));
    } else if (state.state === "blocked") {
      slot.set(bookmarks ? "view.media.bookmarksForeign" : "view.media.clipsForeign");
      note.replaceChildren(node, tr(button("", () => store.allowOverwrite(), "cv-sidecar-replace"), "view.media.replace"));
    } else {
      slot.raw("");
      note.replaceChildren();
    }
  };
  const marks: SidecarStore<"bookmarks"> = new SidecarStore("bookmarks", doc.path, deps, (s) => showStatus(markNote, marks, s));
  const clips: SidecarStore<"clips"> = new SidecarStore("clips", doc.path, deps, (s) => showStatus(clipNote, clips, s));

  function renderMarks(): void {
    markList.replaceChildren(
      ...marks.items.map((mark, index) => {
        const item = element("li", "cv-bookmark");
        item.dataset.t = String(mark.t);
        const jump = button(`${clock(mark.t, true)}${mark.label ? `  ${mark.label}` : ""}`, () => {
          video.currentTime = mark.t;
        }, "cv-bookmark-jump");
        const remove = button("×", () => {
          marks.set(marks.items.filter((_, i) => i !== index));
          renderMarks();
        }, "cv-bookmark-remove");
        live.title(remove, "view.media.removeBookmark");
        item.append(jump, remove);
        return item;
      }),
    );
    root.dataset.bookmarks = String(marks.items.length);
  }

  function addBookmark(): void {
    const mark: Bookmark = { t: Math.round(video.currentTime * 1000) / 1000, createdAt: new Date().toISOString() };
    const label = labelInput.value.trim();
    if (label !== "") mark.label = label;
    labelInput.value = "";
    marks.set([...marks.items, mark].sort((a, b) => a.t - b.t));
    renderMarks();
  }

  function renderClip(): void {
    const clip = clips.items[0];
    const start = pendingIn ?? clip?.start;
    const end = pendingOut ?? clip?.end;
    if (start === undefined && end === undefined) clipLine.set("view.media.noClip");
    else clipLine.raw(`${start === undefined ? "–" : clock(start, true)} → ${end === undefined ? "–" : clock(end, true)}`);
  }

  function updateClip(start: number | undefined, end: number | undefined): void {
    pendingIn = start;
    pendingOut = end;
    const items: Clip[] = [];
    // Only a range whose end lies after its start is stored; until then it stays in the page.
    if (start !== undefined && end !== undefined && end > start) {
      items.push({ start, end, createdAt: clips.items[0]?.createdAt ?? new Date().toISOString() });
    }
    if (start === undefined && end === undefined) clips.set([]);
    else if (items.length > 0) clips.set(items);
    renderClip();
  }

  function setClip(which: "start" | "end"): void {
    const now = Math.round(video.currentTime * 1000) / 1000;
    const current = clips.items[0];
    const start = which === "start" ? now : (pendingIn ?? current?.start);
    const end = which === "end" ? now : (pendingOut ?? current?.end);
    updateClip(start, end);
  }

  async function saveFrame(): Promise<void> {
    const suggestedPath = frameFilePath(doc.path, video.currentTime);
    try {
      if (!framesReadable) throw new Error(t("view.media.framesTooLarge"));
      const png = await framePng(video);
      const written = await call<string>("save_video_frame", { videoPath: doc.path, suggestedPath, data: Array.from(png) });
      statusText.set("view.media.frameSaved", { path: written });
    } catch (error) {
      statusText.set("view.saveFailed", { error: errorText(error) });
    }
    host.notice(statusText.text);
  }

  let subtitleUrl: string | undefined;
  async function loadSubtitles(): Promise<void> {
    let text: string;
    try {
      text = await call<string>("read_file", { path: subtitlePath(doc.path) });
    } catch {
      return;
    }
    if (!text.trimStart().startsWith("WEBVTT")) return;
    subtitleUrl = URL.createObjectURL(new Blob([text], { type: "text/vtt" }));
    const track = document.createElement("track");
    track.kind = "subtitles";
    track.label = t("view.media.subtitles");
    track.default = true;
    track.src = subtitleUrl;
    video.append(track);
    // A track added after the element chose its tracks is not picked by "default": show it.
    track.track.mode = "showing";
    root.dataset.subtitles = "true";
  }

  const keys = (event: KeyboardEvent) => {
    if (mediaKeys(video, event)) event.stopPropagation();
  };
  root.addEventListener("keydown", keys, true);

  let failed = false;
  let wholeFileTried = false;
  video.addEventListener("error", () => {
    if (failed) return;
    // The file server could not serve it to the player: the whole file, read here, still can.
    if (!wholeFileTried && video.currentSrc !== "" && !video.currentSrc.startsWith("blob:")) {
      wholeFileTried = true;
      void loadWholeFile(video, doc, host).then((source) => {
        blobUrl = source.blobUrl;
        framesReadable = true;
      }).catch((error) => host.notice(errorText(error)));
      return;
    }
    failed = true;
    root.dataset.playable = "false";
    const mediaError = video.error;
    const text = element("p", "cv-view-error");
    const message = live.slotText(text);
    message.show(() => unplayableMessage("video", doc.path, mediaError));
    const box = element("div", "cv-doc-failure");
    box.append(text, ...systemButton(host, doc.path, live));
    stage.replaceChildren(box);
    host.notice(message.text);
  });
  video.addEventListener("loadedmetadata", () => {
    root.dataset.playable = "true";
    root.dataset.size = `${video.videoWidth}x${video.videoHeight}`;
  });

  const player: MediaPlayer = {
    path: doc.path,
    kind: "video",
    element: video,
    state: () => stateOf(video, doc.path, "video"),
    seek: (seconds) => seekElement(video, seconds),
    frame: () => framePng(video),
    cues: () => cuesOf(video),
  };
  const unregister = registerPlayer(player);

  let blobUrl: string | undefined;
  let framesReadable = false;
  await Promise.all([
    marks.load().then(renderMarks),
    clips.load().then(renderClip),
    loadSubtitles(),
    loadSource(video, doc, host).then((source) => {
      blobUrl = source.blobUrl;
      framesReadable = source.framesReadable;
    }).catch((error) => {
      stage.replaceChildren(element("p", "cv-view-error", errorText(error)));
    }),
  ]);

  return {
    ...baseView("none", root, () => root),
    command(name) {
      if (name !== "focus") return false;
      video.focus();
      return true;
    },
    destroy() {
      live.dispose();
      unregister();
      void marks.flush();
      void clips.flush();
      const source = blobUrl;
      releaseMedia(video, () => {
        if (source) URL.revokeObjectURL(source);
      });
      if (subtitleUrl) URL.revokeObjectURL(subtitleUrl);
      root.remove();
    },
  };
}
