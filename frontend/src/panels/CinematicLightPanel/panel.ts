import { button, el } from "../../ui/dom";
import { t } from "../../base/i18n";
import { LiveTexts } from "../../base/liveTexts";
import type { TextKey } from "../../base/lang/en";
import { basename } from "../../base/paths";
import type { PanelHost, PanelInstance } from "../api";
import { TOOLS_SETTINGS_ID, runGenEncode, type MediaJobCalls } from "../mediaJob";
import {
  DEFAULT_INTENSITY,
  DEFAULT_RADIUS,
  MIN_RADIUS,
  clockOf,
  framePreviewOf,
  isVideo,
  pointAt,
  secondsOf,
  stageRequest,
  type Point,
} from "./model";

// The stage-light panel of the video in front: a frame of the video at the slider's time, on
// which clicks place light pools (or "Find the subject" lets the native side place one), the
// look's strength, warm or cool, and the time it starts; "Apply stage light" regrades the video
// as a job of the page's job strip, stopped by its Cancel. Progress lines and errors are text.

export function mountStageLight(container: HTMLElement, host: PanelHost, deps: MediaJobCalls): PanelInstance {
  const live = new LiveTexts();
  const tr = <E extends Element>(node: E, key: TextKey) => live.text(node, key);
  const root = el("div", { class: "stage", id: "stage-light" });
  container.append(root);

  const heading = el("h3", { class: "stage-source" });
  const headingText = live.slotText(heading);
  const image = el("img", { class: "stage-image", id: "stage-image", attrs: { alt: "", draggable: "false" } });
  const dots = el("div", { class: "stage-dots" });
  const picture = el("div", { class: "stage-frame", id: "stage-frame" }, image, dots);
  const hint = tr(el("p", { class: "stage-hint" }), "stage.hint");

  const slider = el("input", { class: "stage-time", id: "stage-time", attrs: { type: "range", min: "0", max: "0", step: "0.1" } });
  slider.value = "0";
  live.label(slider, "stage.time");
  const clock = el("span", { class: "stage-clock", id: "stage-clock" });
  const cutHere = tr(button("", () => setCut(Number(slider.value)), { class: "stage-cut-here", id: "stage-cut-here" }), "stage.cutHere");

  const cut = el("input", { class: "stage-cut", id: "stage-cut", attrs: { type: "text", inputmode: "decimal", name: "cut" } });
  cut.value = "0";
  const intensity = el("input", { class: "stage-intensity", id: "stage-intensity", attrs: { type: "range", min: "0", max: "1", step: "0.05" } });
  intensity.value = String(DEFAULT_INTENSITY);
  const radius = el("input", { class: "stage-radius", id: "stage-radius", attrs: { type: "range", min: String(MIN_RADIUS), max: "1", step: "0.01" } });
  radius.value = String(DEFAULT_RADIUS);
  const tone = el("select", { class: "stage-tone", id: "stage-tone", attrs: { name: "tone" } });
  tone.append(tr(el("option", { attrs: { value: "warm" } }), "stage.warm"), tr(el("option", { attrs: { value: "cool" } }), "stage.cool"));
  const findSubject = el("input", { class: "stage-find", id: "stage-find", attrs: { type: "checkbox" } });
  const clearButton = tr(button("", () => setPoints([]), { class: "stage-clear", id: "stage-clear" }), "stage.clear");
  const lightsCount = el("span", { class: "stage-count", id: "stage-count" });
  const lightsText = live.slotText(lightsCount);

  const runButton = tr(button("", () => void run(), { class: "stage-run primary", id: "stage-run" }), "stage.run");
  const cancelButton = tr(button("", () => void cancelRun?.(), { class: "stage-cancel", id: "stage-cancel", hidden: true }), "stage.cancel");
  const status = el("p", { class: "stage-status", id: "stage-status", role: "status" });
  const statusText = live.slotText(status);
  const toolsButton = tr(button("", () => host.runMenu?.(TOOLS_SETTINGS_ID), { class: "stage-tools", hidden: true }), "vjob.openTools");

  const field = (key: TextKey, ...controls: HTMLElement[]) => el("label", { class: "stage-field" }, tr(el("span", null), key), ...controls);
  const form = el(
    "fieldset",
    { class: "stage-form" },
    el("div", { class: "stage-timeline" }, slider, clock, cutHere),
    field("stage.cut", cut),
    field("stage.intensity", intensity),
    field("stage.tone", tone),
    field("stage.radius", radius),
    el("div", { class: "stage-lights" }, el("label", { class: "stage-check" }, findSubject, tr(el("span", null), "stage.findSubject")), clearButton, lightsCount),
  );
  root.append(
    heading,
    el("div", { class: "stage-body" }, el("div", { class: "stage-view" }, picture, hint), form),
    el("div", { class: "stage-actions" }, runButton, cancelButton),
    status,
    toolsButton,
  );

  let source: string | undefined;
  let points: Point[] = [];
  let running = false;
  let alive = true;
  let frameTicket = 0;
  let cancelRun: (() => Promise<void>) | undefined;

  const drawDots = () => {
    const r = Number(radius.value);
    dots.replaceChildren(
      ...points.map((p) =>
        el("span", { class: "stage-dot", style: { left: `${p.x * 100}%`, top: `${p.y * 100}%`, width: `${r * 200}%`, "aspect-ratio": "1" } }),
      ),
    );
    dots.hidden = findSubject.checked;
    root.dataset.lights = String(points.length);
    if (findSubject.checked) lightsText.set("stage.subjectLight");
    else if (points.length === 0) lightsText.set("stage.defaultLight");
    else lightsText.set("stage.lights", { count: points.length });
  };
  const setPoints = (next: Point[]) => {
    points = next;
    drawDots();
  };
  const setCut = (seconds: number) => {
    cut.value = seconds.toFixed(1);
  };

  const refresh = () => {
    form.disabled = running;
    runButton.disabled = running || source === undefined;
    cancelButton.hidden = !running;
    root.dataset.busy = running ? "run" : "";
    clock.textContent = clockOf(Number(slider.value));
    drawDots();
  };
  radius.addEventListener("input", drawDots);
  findSubject.addEventListener("change", drawDots);
  slider.addEventListener("input", () => (clock.textContent = clockOf(Number(slider.value))));
  slider.addEventListener("change", () => void showFrame(Number(slider.value)));

  image.addEventListener("click", (event) => {
    if (running || findSubject.checked) return;
    const point = pointAt(event.offsetX, event.offsetY, image.clientWidth, image.clientHeight);
    if (point) setPoints([...points, point]);
  });

  async function showFrame(at: number): Promise<void> {
    const video = source;
    if (!video) return;
    const ticket = ++frameTicket;
    let answer: unknown;
    try {
      answer = await deps.invoke("video_frame_data_url", { sourcePath: video, atSecs: at });
    } catch (error) {
      if (alive && ticket === frameTicket) statusText.raw(deps.errorText(error));
      return;
    }
    if (!alive || ticket !== frameTicket || video !== source) return;
    const preview = framePreviewOf(answer);
    if (!preview) return;
    image.src = preview.url;
    if (preview.duration > 0) slider.max = String(preview.duration);
    root.dataset.frame = String(at);
  }

  const open = (path: string | undefined) => {
    source = path;
    points = [];
    root.dataset.source = path ?? "";
    image.removeAttribute("src");
    slider.value = "0";
    if (path) headingText.raw(basename(path));
    else headingText.set("stage.noVideo");
    refresh();
    if (path) void showFrame(0);
  };

  const ownOutputs = new Set<string>();
  async function run(): Promise<void> {
    const video = source;
    const cwd = host.workspaceRoot();
    if (!video || running) return;
    if (!cwd) return statusText.set("stage.noWorkspace");
    const cutSecs = secondsOf(cut.value);
    if (cutSecs === undefined) return statusText.set("stage.badCut");
    const req = stageRequest(video, cwd, {
      cut: cutSecs,
      intensity: Number(intensity.value),
      warm: tone.value === "warm",
      radius: Number(radius.value),
      points,
      findSubject: findSubject.checked,
    });
    running = true;
    toolsButton.hidden = true;
    statusText.set("stage.running");
    refresh();
    try {
      await runGenEncode(host, deps, {
        title: t("stage.jobOf", { name: basename(video) }),
        start: (jobId) => deps.invoke("stage_mood", { jobId, req }),
        status: statusText,
        toolsButton,
        texts: { written: "stage.written", done: "stage.done", cancelled: "stage.cancelled" },
        ownOutputs,
        setCancel: (cancel) => {
          cancelRun = cancel;
        },
      });
    } finally {
      running = false;
      cancelRun = undefined;
      if (alive) refresh();
    }
  }

  const follow = () => {
    const path = host.activePath?.();
    if (running || !isVideo(path) || path === source || ownOutputs.has(path)) return;
    open(path);
  };
  const offActive = host.onActivePathChange?.(follow);
  const first = host.activePath?.();
  open(isVideo(first) ? first : undefined);

  return {
    focus: () => slider.focus(),
    destroy: () => {
      alive = false;
      offActive?.();
      live.dispose();
      root.remove();
    },
  };
}
