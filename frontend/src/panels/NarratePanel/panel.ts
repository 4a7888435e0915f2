import { button, el } from "../../ui/dom";
import { t } from "../../base/i18n";
import { LiveTexts } from "../../base/liveTexts";
import { basename } from "../../base/paths";
import type { PanelHost, PanelInstance } from "../api";
import { TOOLS_SETTINGS_ID, runMediaJob, type MediaJobCalls } from "../mediaJob";
import { referencesOf, voiceOffer, type Choice } from "../voiceChoices";
import { cloneRequest, isNarratableVideo, rateOf, recordedPath, ttsRequest } from "./model";

// The narration of the video in front: a typed text spoken by a system voice, or by the
// person's own voice where the voice clone is installed (from a reference clip recorded into
// the voices folder), into an audio file beside the video or into a copy of the video. The job
// runs in the page's job strip and the written file opens. Voice names, file names, progress
// lines and errors are shown as text only.

// What the recorder names its clips in the voices folder.
const RECORDING_LABEL = "voice";

export function mountNarrate(container: HTMLElement, host: PanelHost, deps: MediaJobCalls): PanelInstance {
  const live = new LiveTexts();
  const root = el("div", { class: "narr", id: "narrate" });
  container.append(root);
  let seq = 0;
  const radio = (name: string, value: string, key: Parameters<typeof live.text>[1], checked: boolean) => {
    const input = el("input", { class: `narr-${name}-${value}`, attrs: { type: "radio", name: `narr-${name}`, value } });
    input.checked = checked;
    input.id = `narr-${name}-${value}-${++seq}`;
    const label = el("label", { class: "narr-choice" }, input, live.text(el("span", null), key));
    return { input, label };
  };

  const heading = el("h3", { class: "narr-source" });
  const headingText = live.slotText(heading);
  const text = el("textarea", { class: "narr-text", attrs: { name: "text", rows: 6 } });
  live.label(text, "narr.text");
  live.placeholder(text, "narr.placeholder");

  const system = radio("kind", "say", "narr.system", true);
  const mine = radio("kind", "clone", "narr.mine", false);
  mine.label.hidden = true;
  const voice = el("select", { class: "narr-voice", attrs: { name: "voice" } });
  const rate = el("input", { class: "narr-rate", attrs: { type: "text", name: "rate", inputmode: "numeric", placeholder: "175", size: 5 } });
  const systemBox = el(
    "div",
    { class: "narr-group narr-system" },
    el("label", { class: "narr-field" }, live.text(el("span", null), "narr.voice"), voice),
    el("label", { class: "narr-field" }, live.text(el("span", null), "narr.rate"), rate),
  );
  const reference = el("select", { class: "narr-reference", attrs: { name: "reference" } });
  const record = button("", () => void toggleRecording(), { class: "narr-record", id: "narr-record" });
  const recordText = live.slotText(record);
  recordText.set("narr.record");
  const language = el("input", { class: "narr-language", attrs: { type: "text", name: "language", placeholder: "en", size: 4 } });
  const cloneBox = el(
    "div",
    { class: "narr-group narr-clone", hidden: true },
    el("label", { class: "narr-field" }, live.text(el("span", null), "narr.reference"), reference),
    record,
    el("label", { class: "narr-field" }, live.text(el("span", null), "narr.language"), language),
  );
  const audioOnly = radio("out", "audio", "narr.audioOnly", false);
  const intoVideo = radio("out", "video", "narr.intoVideo", true);
  const run = live.text(button("", () => void narrate(), { class: "narr-run", id: "narr-run" }), "narr.run");
  const status = el("p", { class: "narr-status", role: "status" });
  const statusText = live.slotText(status);
  const tools = live.text(button("", () => host.runMenu?.(TOOLS_SETTINGS_ID), { class: "narr-tools", hidden: true }), "vjob.openTools");

  root.append(
    heading,
    text,
    el("div", { class: "narr-kinds" }, system.label, mine.label),
    systemBox,
    cloneBox,
    el("div", { class: "narr-outputs", role: "group" }, live.text(el("span", { class: "narr-out-head" }), "narr.output"), audioOnly.label, intoVideo.label),
    el("div", { class: "narr-actions" }, run, status, tools),
  );

  let source: string | undefined;
  let voices: Choice[] = [];
  let references: Choice[] = [];
  let referenceDir: string | undefined;
  let running = false;
  let recording = false;
  let alive = true;

  const kind = () => (mine.input.checked && !mine.label.hidden ? "clone" : "say");

  const setEnabled = () => {
    run.disabled = running || source === undefined;
    record.disabled = running || referenceDir === undefined;
    root.dataset.busy = running ? "run" : "";
    systemBox.hidden = kind() !== "say";
    cloneBox.hidden = kind() !== "clone";
  };
  for (const input of [system.input, mine.input]) input.addEventListener("change", setEnabled);

  const drawVoices = () => {
    const keep = voice.value;
    voice.replaceChildren(el("option", { attrs: { value: "" } }, t("narr.defaultVoice")), ...voices.map((v) => el("option", { attrs: { value: v.value } }, v.label)));
    voice.value = voices.some((v) => v.value === keep) ? keep : "";
  };
  const drawReferences = (select?: string) => {
    const keep = select ?? reference.value;
    if (references.length === 0) reference.replaceChildren(el("option", { attrs: { value: "" } }, t("narr.noReferences")));
    else reference.replaceChildren(...references.map((r) => el("option", { attrs: { value: r.value } }, r.label)));
    if (references.some((r) => r.value === keep)) reference.value = keep;
  };
  live.redraw(() => {
    drawVoices();
    drawReferences();
  });

  async function loadReferences(select?: string): Promise<void> {
    if (!referenceDir) return;
    let entries: unknown = [];
    try {
      entries = await deps.invoke("list_files", { path: referenceDir });
    } catch {
      // No folder yet: nothing recorded.
      entries = [];
    }
    if (!alive) return;
    references = referencesOf(entries);
    drawReferences(select);
  }

  async function load(): Promise<void> {
    const offer = await voiceOffer((cmd) => deps.invoke(cmd));
    if (!alive) return;
    voices = offer.voices;
    drawVoices();
    mine.label.hidden = !offer.clone;
    referenceDir = offer.referenceDir;
    drawReferences();
    setEnabled();
    if (offer.clone) await loadReferences();
    root.dataset.loaded = "true";
  }

  async function toggleRecording(): Promise<void> {
    if (!referenceDir) return;
    try {
      if (!recording) {
        await deps.invoke("voice_start_recording", { targetDir: referenceDir, label: RECORDING_LABEL });
        recording = true;
        recordText.set("narr.stop");
        statusText.set("narr.recording");
        root.dataset.recording = "true";
        return;
      }
      recording = false;
      recordText.set("narr.record");
      root.dataset.recording = "";
      const path = recordedPath(await deps.invoke("voice_stop_recording"));
      if (path) statusText.set("narr.recorded", { path });
      await loadReferences(path);
    } catch (error) {
      statusText.raw(deps.errorText(error));
    }
  }

  async function narrate(): Promise<void> {
    const video = source;
    if (!video || running) return;
    if (text.value.trim() === "") {
      statusText.set("narr.noText");
      return;
    }
    const fields = { text: text.value, source: video, intoVideo: intoVideo.input.checked };
    let command: string;
    let req: unknown;
    if (kind() === "clone") {
      if (reference.value === "") {
        statusText.set("narr.noReference");
        return;
      }
      command = "voice_clone_narrate";
      req = cloneRequest(fields, reference.value, language.value);
    } else {
      const wpm = rateOf(rate.value);
      if (wpm === undefined) {
        rate.classList.add("narr-invalid");
        rate.focus();
        return;
      }
      rate.classList.remove("narr-invalid");
      command = "tts_narrate";
      req = ttsRequest(fields, voice.value, wpm);
    }
    running = true;
    setEnabled();
    tools.hidden = true;
    statusText.set("narr.running");
    try {
      await runMediaJob(host, deps, t("narr.runOf", { name: basename(video) }), (jobId) => deps.invoke(command, { jobId, req }), {
        line: (line) => statusText.raw(line),
        done: (output) => {
          if (output) ownOutputs.add(output);
          if (output) statusText.set("narr.written", { path: output });
          else statusText.set("narr.done");
        },
        cancelled: () => statusText.set("narr.cancelled"),
        failed: (error, needsTools) => {
          statusText.raw(error);
          tools.hidden = !needsTools;
        },
      });
    } finally {
      running = false;
      if (alive) setEnabled();
    }
  }

  // The panel narrates the video in front; the files its own runs wrote (opened in front when
  // they end) do not take it away.
  const ownOutputs = new Set<string>();
  const show = (path: string | undefined) => {
    source = path;
    root.dataset.source = path ?? "";
    if (path) headingText.raw(basename(path));
    else headingText.set("narr.noVideo");
    setEnabled();
  };
  const follow = () => {
    const path = host.activePath?.();
    if (!isNarratableVideo(path) || path === source || running || ownOutputs.has(path)) return;
    show(path);
  };
  const offActive = host.onActivePathChange?.(follow);
  const first = host.activePath?.();
  drawVoices();
  drawReferences();
  show(isNarratableVideo(first) ? first : undefined);
  void load();

  return {
    focus: () => text.focus(),
    destroy: () => {
      alive = false;
      offActive?.();
      live.dispose();
      root.remove();
    },
  };
}
