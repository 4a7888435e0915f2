import { button, el } from "../../ui/dom";
import { t } from "../../base/i18n";
import { LiveTexts } from "../../base/liveTexts";
import { basename } from "../../base/paths";
import type { PanelHost, PanelInstance } from "../api";
import { TOOLS_SETTINGS_ID, runMediaJob, type MediaJobCalls } from "../mediaJob";
import { isScriptableVideo, renderRequest, scriptPathOf, startingScript } from "./model";

// The script panel of a video: a MoviePy script for the video in front, which "Run" renders into
// a new file beside it (the script is saved there too). A failing script's traceback arrives
// line by line in the job strip. Scripts, paths and errors are shown as text only.

export function mountMoviePy(container: HTMLElement, host: PanelHost, deps: MediaJobCalls): PanelInstance {
  const live = new LiveTexts();
  const root = el("div", { class: "moviepy", id: "moviepy" });
  container.append(root);
  const heading = el("h3", { class: "moviepy-source" });
  const headingText = live.slotText(heading);
  const note = live.text(el("p", { class: "moviepy-note" }), "movie.contract");
  const area = el("textarea", { class: "moviepy-script", attrs: { name: "script", spellcheck: "false", rows: 14 } });
  live.label(area, "movie.script");
  const run = live.text(button("", () => void render(), { class: "moviepy-run", id: "moviepy-run" }), "movie.run");
  const status = el("p", { class: "moviepy-status", role: "status" });
  const statusText = live.slotText(status);
  const tools = live.text(button("", () => host.runMenu?.(TOOLS_SETTINGS_ID), { class: "moviepy-tools", hidden: true }), "vjob.openTools");
  root.append(heading, note, area, el("div", { class: "moviepy-actions" }, run, status, tools));

  let source: string | undefined;
  // The text as it was read: a script the person changed is not replaced by another video's.
  let loadedText = "";
  let running = false;
  let alive = true;
  let loading = 0;

  const setEnabled = () => {
    area.disabled = running || source === undefined;
    run.disabled = running || source === undefined;
    root.dataset.busy = running ? "run" : "";
  };

  async function open(path: string | undefined): Promise<void> {
    const ticket = ++loading;
    source = path;
    root.dataset.source = path ?? "";
    if (path) headingText.raw(basename(path));
    else headingText.set("movie.noVideo");
    setEnabled();
    if (!path) return;
    let text: unknown;
    try {
      text = await deps.invoke("read_file", { path: scriptPathOf(path) });
    } catch {
      text = undefined;
    }
    if (!alive || ticket !== loading) return;
    area.value = loadedText = startingScript(text);
    root.dataset.loaded = "true";
  }

  async function render(): Promise<void> {
    const video = source;
    if (!video || running) return;
    running = true;
    setEnabled();
    tools.hidden = true;
    statusText.set("movie.running");
    const req = renderRequest(video, area.value);
    try {
      await runMediaJob(host, deps, t("movie.runOf", { name: basename(video) }), (jobId) => deps.invoke("moviepy_render", { jobId, req }), {
        line: (text) => statusText.raw(text),
        done: (output) => {
          if (output) ownOutputs.add(output);
          if (output) statusText.set("movie.written", { path: output });
          else statusText.set("movie.done");
        },
        cancelled: () => statusText.set("movie.cancelled"),
        failed: (text, needsTools) => {
          statusText.raw(text);
          tools.hidden = !needsTools;
        },
      });
      // The script on disk is now the one shown.
      loadedText = req.script;
    } finally {
      running = false;
      if (alive) setEnabled();
    }
  }

  // The panel follows the video in front, unless the person changed the script or the video is
  // one its own run wrote (opened in front when the run ends).
  const ownOutputs = new Set<string>();
  const follow = () => {
    const path = host.activePath?.();
    if (!isScriptableVideo(path) || path === source || running || area.value !== loadedText || ownOutputs.has(path)) return;
    void open(path);
  };
  const offActive = host.onActivePathChange?.(follow);
  const first = host.activePath?.();
  void open(isScriptableVideo(first) ? first : undefined);

  return {
    focus: () => area.focus(),
    destroy: () => {
      alive = false;
      offActive?.();
      live.dispose();
      root.remove();
    },
  };
}
