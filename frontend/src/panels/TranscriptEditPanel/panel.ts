import { button, el } from "../../ui/dom";
import { t } from "../../base/i18n";
import { LiveTexts } from "../../base/liveTexts";
import { basename } from "../../base/paths";
import type { PanelHost, PanelInstance } from "../api";
import { TOOLS_SETTINGS_ID, runMediaJob, type MediaJobCalls } from "../mediaJob";
import { referencesOf, voiceOffer, type Choice } from "../voiceChoices";
import {
  anyStruck,
  clockText,
  cutRequest,
  diarizeRequest,
  dubRequest,
  isTranscribableVideo,
  keptRanges,
  lineAt,
  parseSrt,
  speakerLetters,
  speakersOf,
  srtPathOf,
  withWords,
  wordsPathOf,
  type DubEngine,
  type Line,
} from "./model";

// The transcript editor of the video in front: its lines from the SRT beside it, each one a
// way to its place in the video (the line under the playhead is marked). The person strikes
// lines, or words where the transcription left word times, and "Cut" keeps the rest in a
// shorter copy; "Label speakers" gives each line its speaker's letter and "Dub" speaks the
// transcript again, one voice per speaker. Transcripts, voice names, progress lines and errors
// are shown as text only.

export const CAPTIONS_ID = "video_generate_captions";

export interface TranscriptPlayer {
  currentTime: number;
  seek(seconds: number): void;
}

export interface TranscriptDeps extends MediaJobCalls {
  player(path: string): TranscriptPlayer | undefined;
  // Calls `listener` with the playhead's time of the video's player as it plays.
  watchTime(path: string, listener: (seconds: number) => void): () => void;
}

type Busy = "captions" | "speakers" | "cut" | "dub" | undefined;

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

export function mountTranscriptEdit(container: HTMLElement, host: PanelHost, deps: TranscriptDeps): PanelInstance {
  const live = new LiveTexts();
  const root = el("div", { class: "tedit", id: "transcript-edit" });
  container.append(root);

  const heading = el("h3", { class: "tedit-source" });
  const headingText = live.slotText(heading);
  const captionsButton = live.text(button("", () => void generate(), { class: "tedit-captions", id: "tedit-captions" }), "tedit.captions");
  const speakersButton = live.text(button("", () => void labelSpeakers(), { class: "tedit-speakers", id: "tedit-speakers" }), "tedit.speakers");
  const cutButton = live.text(button("", () => void cut(), { class: "tedit-cut", id: "tedit-cut" }), "tedit.cut");
  const status = el("p", { class: "tedit-status", role: "status" });
  const statusText = live.slotText(status);
  const toolsButton = live.text(button("", () => host.runMenu?.(TOOLS_SETTINGS_ID), { class: "tedit-tools", id: "tedit-tools", hidden: true }), "vjob.openTools");
  const empty = live.text(el("p", { class: "tedit-empty" }), "tedit.empty");
  const list = el("ol", { class: "tedit-lines" });

  // The dub: the engine, a voice (or reference clip) for each speaker and for the other lines.
  const engine = el("select", { class: "tedit-engine", attrs: { name: "engine" } });
  const sayOption = live.text(el("option", { attrs: { value: "say" } }), "tedit.engineSay");
  const cloneOption = live.text(el("option", { attrs: { value: "clone" }, hidden: true }), "tedit.engineClone");
  engine.append(sayOption, cloneOption);
  live.label(engine, "tedit.engine");
  engine.addEventListener("change", () => drawVoices());
  const voiceRows = el("div", { class: "tedit-voices" });
  const language = el("input", { class: "tedit-language", attrs: { type: "text", name: "language", placeholder: "en", size: 4 } });
  const languageLabel = el("label", { class: "tedit-field", hidden: true }, live.text(el("span", null), "tedit.language"), language);
  const muxBox = el("input", { class: "tedit-mux", attrs: { type: "checkbox", name: "mux" } });
  muxBox.checked = true;
  const dubButton = live.text(button("", () => void dub(), { class: "tedit-dub-run", id: "tedit-dub" }), "tedit.dub");
  const dubBox = el(
    "section",
    { class: "tedit-dub" },
    live.text(el("h4", null), "tedit.dubHead"),
    el("label", { class: "tedit-field" }, live.text(el("span", null), "tedit.engine"), engine),
    voiceRows,
    languageLabel,
    el("label", { class: "tedit-check" }, muxBox, live.text(el("span", null), "tedit.intoVideo")),
    dubButton,
  );

  root.append(
    el("div", { class: "tedit-head" }, heading, captionsButton, speakersButton, cutButton),
    el("div", { class: "tedit-report" }, status, toolsButton),
    el("div", { class: "tedit-body" }, el("div", { class: "tedit-transcript" }, empty, list), dubBox),
  );

  let source: string | undefined;
  let lines: Line[] = [];
  let busy: Busy;
  let alive = true;
  let loading = 0;
  let current = -1;
  let offTime: (() => void) | undefined;
  let voices: Choice[] = [];
  let references: Choice[] = [];
  // What the person chose per speaker (and "" for the other lines), per engine.
  const chosen: Record<DubEngine, Record<string, string>> = { say: {}, clone: {} };
  const lineTexts: LiveTexts[] = [];

  const setBusy = (next: Busy) => {
    busy = next;
    const none = source === undefined;
    captionsButton.disabled = busy !== undefined || none;
    speakersButton.disabled = busy !== undefined || none || lines.length === 0;
    cutButton.disabled = busy !== undefined || none || lines.length === 0;
    dubButton.disabled = busy !== undefined || none || lines.length === 0;
    root.dataset.busy = busy ?? "";
  };

  // --- the lines ------------------------------------------------------------------------------

  function drawLines(): void {
    for (const texts of lineTexts.splice(0)) texts.dispose();
    empty.hidden = lines.length > 0 || source === undefined;
    list.replaceChildren(...lines.map((line, index) => lineNode(line, index)));
    root.dataset.lines = String(lines.length);
    root.dataset.kept = JSON.stringify(keptRanges(lines));
    markCurrent(current, true);
    drawVoices();
    setBusy(busy);
  }

  function lineNode(line: Line, index: number): HTMLElement {
    const texts = new LiveTexts();
    lineTexts.push(texts);
    const item = el("li", { class: "tedit-line", dataset: { index: String(index), struck: String(line.struck) } });
    if (line.speaker) item.dataset.speaker = line.speaker;
    const seek = () => deps.player(source ?? "")?.seek(line.start);
    const time = button(clockText(line.start), seek, { class: "tedit-time" });
    texts.title(time, "tedit.seek");
    const speaker = el("span", { class: "tedit-speaker", hidden: line.speaker === null }, line.speaker ?? "");
    const text = el("span", { class: "tedit-text" });
    if (line.words.length === 0) text.textContent = line.text;
    else
      line.words.forEach((word, w) => {
        const node = button(word.text, () => {
          if (busy) return;
          word.struck = !word.struck;
          drawLines();
        }, { class: "tedit-word", dataset: { word: String(w), struck: String(word.struck) } });
        texts.title(node, "tedit.strikeWord");
        text.append(node, " ");
      });
    text.addEventListener("click", (event) => {
      if (event.target === text) seek();
    });
    const strike = button(line.struck ? "↺" : "✕", () => {
      if (busy) return;
      line.struck = !line.struck;
      drawLines();
    }, { class: "tedit-strike" });
    texts.title(strike, line.struck ? "tedit.keepLine" : "tedit.strikeLine");
    item.append(time, speaker, text, strike);
    return item;
  }

  function markCurrent(index: number, force = false): void {
    if (index === current && !force) return;
    current = index;
    for (const node of list.querySelectorAll(".tedit-current")) node.classList.remove("tedit-current");
    const node = index >= 0 ? list.children[index] : undefined;
    node?.classList.add("tedit-current");
    root.dataset.current = String(index);
  }

  // --- the dub's voices -----------------------------------------------------------------------

  function drawVoices(): void {
    const kind: DubEngine = engine.value === "clone" ? "clone" : "say";
    languageLabel.hidden = kind !== "clone";
    const options = kind === "clone" ? references : voices;
    const picks = chosen[kind];
    const row = (key: string, label: () => string) => {
      const select = el("select", { class: "tedit-voice", dataset: { speaker: key } });
      const fallback = el("option", { attrs: { value: "" } }, kind === "clone" ? t("tedit.noReference") : t("tedit.defaultVoice"));
      select.append(fallback, ...options.map((o) => el("option", { attrs: { value: o.value } }, o.label)));
      select.value = options.some((o) => o.value === picks[key]) ? picks[key] : "";
      select.addEventListener("change", () => (picks[key] = select.value));
      const name = el("span", null, label());
      return el("label", { class: "tedit-field" }, name, select);
    };
    const letters = speakerLetters(lines);
    voiceRows.replaceChildren(
      ...letters.map((letter) => row(letter, () => t("tedit.speakerVoice", { letter }))),
      row("", () => t(letters.length > 0 ? "tedit.otherVoice" : "tedit.voice")),
    );
  }

  async function loadVoices(): Promise<void> {
    const offer = await voiceOffer((cmd) => deps.invoke(cmd));
    if (!alive) return;
    voices = offer.voices;
    cloneOption.hidden = !offer.clone;
    const dir = offer.referenceDir;
    if (offer.clone && dir !== undefined) references = referencesOf(await deps.invoke("list_files", { path: dir }).catch(() => []));
    if (alive) drawVoices();
  }

  // --- the video it works on ------------------------------------------------------------------

  async function readTranscript(video: string, srt: string): Promise<Line[]> {
    let text: unknown;
    try {
      text = await deps.invoke("read_file", { path: srt });
    } catch {
      return [];
    }
    const parsed = typeof text === "string" ? parseSrt(text) : [];
    if (parsed.length === 0) return parsed;
    let words: unknown;
    try {
      const json = await deps.invoke("read_file", { path: wordsPathOf(video) });
      words = typeof json === "string" ? JSON.parse(json) : undefined;
    } catch {
      words = undefined;
    }
    return withWords(parsed, words);
  }

  async function open(path: string | undefined, srt?: string): Promise<void> {
    const ticket = ++loading;
    if (path !== source) {
      offTime?.();
      offTime = path ? deps.watchTime(path, (seconds) => markCurrent(lineAt(lines, seconds))) : undefined;
    }
    source = path;
    root.dataset.source = path ?? "";
    if (path) headingText.raw(basename(path));
    else headingText.set("tedit.noVideo");
    if (!path) {
      lines = [];
      drawLines();
      return;
    }
    const read = await readTranscript(path, srt ?? srtPathOf(path));
    if (!alive || ticket !== loading) return;
    lines = read;
    current = -1;
    drawLines();
    root.dataset.loaded = "true";
  }

  let waiting: string | undefined;
  const ownOutputs = new Set<string>();
  const follow = () => {
    const path = host.activePath?.();
    if (!isTranscribableVideo(path) || path === source || ownOutputs.has(path)) return;
    if (busy) waiting = path;
    else void open(path);
  };

  // --- jobs -----------------------------------------------------------------------------------

  async function runJob(kind: Exclude<Busy, undefined>, title: string, start: (jobId: number) => Promise<unknown>, openOutput = true): Promise<string | undefined> {
    setBusy(kind);
    toolsButton.hidden = true;
    statusText.set("tedit.running");
    let written: string | undefined;
    let ok = false;
    try {
      const result = await runMediaJob(host, deps, title, start, {
        line: (text) => statusText.raw(text),
        done: (output) => {
          written = output;
          if (output && openOutput) ownOutputs.add(output);
          if (output && openOutput) statusText.set("tedit.written", { path: output });
          else statusText.set("tedit.done");
        },
        cancelled: () => statusText.set("tedit.cancelled"),
        failed: (text, tools) => {
          statusText.raw(text);
          toolsButton.hidden = !tools;
        },
      }, { open: openOutput });
      ok = result === "done";
    } finally {
      if (alive) setBusy(undefined);
    }
    return ok ? (written ?? "") : undefined;
  }

  const afterJob = () => {
    if (!alive || !waiting) return;
    const next = waiting;
    waiting = undefined;
    void open(next);
  };

  async function generate(): Promise<void> {
    const video = source;
    if (!video || busy) return;
    let tool: unknown;
    try {
      tool = await deps.invoke("whisper_available");
    } catch (error) {
      statusText.raw(deps.errorText(error));
      return;
    }
    if (typeof tool !== "string" || tool === "") {
      statusText.set("tedit.noWhisper");
      toolsButton.hidden = !host.runMenu;
      return;
    }
    const req = { input_path: video, language: null, model: null };
    const srt = await runJob("captions", t("tedit.captionsOf", { name: basename(video) }), (jobId) => deps.invoke("video_transcribe", { jobId, req }), false);
    if (srt !== undefined && alive && source === video) {
      await open(video, srt || srtPathOf(video));
      if (lines.length === 0) statusText.set("tedit.noSpeech");
    }
    afterJob();
  }

  async function labelSpeakers(): Promise<void> {
    const video = source;
    if (!video || busy || lines.length === 0) return;
    const labelled = lines;
    const req = diarizeRequest(video, labelled);
    let answer: unknown;
    const done = await runJob("speakers", t("tedit.speakersOf", { name: basename(video) }), async (jobId) => {
      answer = await deps.invoke("video_diarize", { jobId, req });
      return undefined;
    }, false);
    if (done !== undefined && alive && lines === labelled) {
      const letters = speakersOf(answer, labelled.length);
      if (!letters) statusText.set("tedit.speakersMismatch");
      else {
        labelled.forEach((line, i) => (line.speaker = letters[i]));
        const count = isObject(answer) && typeof answer.count === "number" ? answer.count : new Set(letters.filter(Boolean)).size;
        drawLines();
        statusText.set("tedit.speakersFound", { count });
      }
    }
    afterJob();
  }

  async function cut(): Promise<void> {
    const video = source;
    if (!video || busy) return;
    if (!anyStruck(lines)) {
      statusText.set("tedit.nothingStruck");
      return;
    }
    const req = cutRequest(video, lines);
    if (req.keep_ranges.length === 0) {
      statusText.set("tedit.allStruck");
      return;
    }
    await runJob("cut", t("tedit.cutOf", { name: basename(video) }), (jobId) => deps.invoke("video_cut", { jobId, req }));
    afterJob();
  }

  async function dub(): Promise<void> {
    const video = source;
    if (!video || busy || lines.length === 0) return;
    const kind: DubEngine = engine.value === "clone" ? "clone" : "say";
    const picks = chosen[kind];
    const perSpeaker: Record<string, string> = {};
    for (const letter of speakerLetters(lines)) perSpeaker[letter] = picks[letter] ?? "";
    const req = dubRequest(video, lines, {
      engine: kind,
      fallback: picks[""] ?? "",
      perSpeaker,
      language: language.value,
      ...(muxBox.checked ? { muxInto: video } : {}),
    });
    await runJob("dub", t("tedit.dubOf", { name: basename(video) }), (jobId) => deps.invoke("narrate_synced", { jobId, req }));
    afterJob();
  }

  live.redraw(() => drawVoices());
  const offActive = host.onActivePathChange?.(follow);
  const first = host.activePath?.();
  setBusy(undefined);
  void open(isTranscribableVideo(first) ? first : undefined);
  void loadVoices();

  return {
    focus: () => (root.querySelector<HTMLElement>("button:not(:disabled)") ?? root).focus(),
    command: (id) => {
      if (id !== CAPTIONS_ID) return;
      // The menu item asks for captions of the video in front.
      const path = host.activePath?.();
      void (async () => {
        if (isTranscribableVideo(path) && path !== source && !busy) await open(path);
        if (!source) statusText.set("tedit.noVideo");
        else await generate();
      })();
    },
    destroy: () => {
      alive = false;
      offActive?.();
      offTime?.();
      live.dispose();
      for (const texts of lineTexts.splice(0)) texts.dispose();
      root.remove();
    },
  };
}
