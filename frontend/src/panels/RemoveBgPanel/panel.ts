import { button, el } from "../../ui/dom";
import { t } from "../../base/i18n";
import { LiveTexts } from "../../base/liveTexts";
import type { TextKey } from "../../base/lang/en";
import { basename } from "../../base/paths";
import type { PanelHost, PanelInstance } from "../api";
import { TOOLS_SETTINGS_ID, runGenEncode, type MediaJobCalls } from "../mediaJob";
import {
  BACKGROUNDS,
  DEFAULT_COLOUR,
  IMAGE_EXTENSIONS,
  SUBJECTS,
  isVideo,
  readyToRun,
  removeBgRequest,
  type Background,
  type RemoveBgChoice,
  type Subject,
} from "./model";

// The background panel of the video in front: what to keep, what to put behind it (a colour, an
// image or nothing), then "Remove background" as a job of the page's job strip, stopped by its
// Cancel. The service's progress lines, file names and errors are shown as text only.

export interface RemoveBgDeps extends MediaJobCalls {
  // The system's file chooser for one image; undefined when nothing was chosen.
  chooseImage(title: string, extensions: string[]): Promise<string | undefined>;
}

const SUBJECT_KEYS: Record<Subject, TextKey> = { foreground: "rbg.subject.foreground", people: "rbg.subject.people" };
const BACKGROUND_KEYS: Record<Background, TextKey> = {
  color: "rbg.bg.color",
  image: "rbg.bg.image",
  transparent: "rbg.bg.transparent",
};

export function mountRemoveBg(container: HTMLElement, host: PanelHost, deps: RemoveBgDeps): PanelInstance {
  const live = new LiveTexts();
  const tr = <E extends Element>(node: E, key: TextKey) => live.text(node, key);
  const root = el("div", { class: "rbg", id: "remove-bg" });
  container.append(root);

  const heading = el("h3", { class: "rbg-source" });
  const headingText = live.slotText(heading);
  const form = el("fieldset", { class: "rbg-form" });

  const subject = el("select", { class: "rbg-subject", id: "rbg-subject", attrs: { name: "subject" } });
  for (const s of SUBJECTS) subject.append(tr(el("option", { attrs: { value: s } }), SUBJECT_KEYS[s]));
  const background = el("select", { class: "rbg-background", id: "rbg-background", attrs: { name: "background" } });
  for (const b of BACKGROUNDS) background.append(tr(el("option", { attrs: { value: b } }), BACKGROUND_KEYS[b]));
  const colour = el("input", { class: "rbg-colour", id: "rbg-colour", attrs: { type: "color", name: "color", value: DEFAULT_COLOUR } });
  colour.value = DEFAULT_COLOUR;
  live.label(colour, "rbg.colour");
  const imageName = el("span", { class: "rbg-image-name", id: "rbg-image-name" });
  const imageNameText = live.slotText(imageName);
  const chooseButton = tr(button("", () => void chooseImage(), { class: "rbg-choose", id: "rbg-choose" }), "rbg.chooseImage");
  const colourRow = el("label", { class: "rbg-field rbg-colour-row" }, tr(el("span", null), "rbg.colour"), colour);
  const imageRow = el("div", { class: "rbg-field rbg-image-row" }, chooseButton, imageName);
  const runButton = tr(button("", () => void run(), { class: "rbg-run primary", id: "rbg-run" }), "rbg.run");
  const cancelButton = tr(button("", () => void cancelRun?.(), { class: "rbg-cancel", id: "rbg-cancel", hidden: true }), "rbg.cancel");
  const note = tr(el("p", { class: "rbg-note" }), "rbg.note");
  form.append(
    el("label", { class: "rbg-field" }, tr(el("span", null), "rbg.subject"), subject),
    el("label", { class: "rbg-field" }, tr(el("span", null), "rbg.background"), background),
    colourRow,
    imageRow,
    note,
  );
  const status = el("p", { class: "rbg-status", id: "rbg-status", role: "status" });
  const statusText = live.slotText(status);
  const toolsButton = tr(button("", () => host.runMenu?.(TOOLS_SETTINGS_ID), { class: "rbg-tools", hidden: true }), "vjob.openTools");
  root.append(heading, form, el("div", { class: "rbg-actions" }, runButton, cancelButton), status, toolsButton);

  let source: string | undefined;
  let image: string | undefined;
  let running = false;
  let alive = true;
  let cancelRun: (() => Promise<void>) | undefined;

  const choice = (): RemoveBgChoice => ({
    subject: subject.value as Subject,
    background: background.value as Background,
    colour: colour.value,
    image,
  });

  const refresh = () => {
    const c = choice();
    colourRow.hidden = c.background !== "color";
    imageRow.hidden = c.background !== "image";
    form.disabled = running;
    runButton.disabled = running || source === undefined || !readyToRun(c);
    cancelButton.hidden = !running;
    root.dataset.busy = running ? "run" : "";
    if (image) imageNameText.raw(basename(image));
    else imageNameText.set("rbg.noImage");
  };
  subject.addEventListener("change", refresh);
  background.addEventListener("change", refresh);
  colour.addEventListener("input", refresh);

  async function chooseImage(): Promise<void> {
    try {
      const chosen = await deps.chooseImage(t("rbg.imageFilter"), IMAGE_EXTENSIONS);
      if (chosen) image = chosen;
    } catch (error) {
      statusText.raw(deps.errorText(error));
    }
    if (alive) refresh();
  }

  const open = (path: string | undefined) => {
    source = path;
    root.dataset.source = path ?? "";
    if (path) headingText.raw(basename(path));
    else headingText.set("rbg.noVideo");
    refresh();
  };

  const ownOutputs = new Set<string>();
  async function run(): Promise<void> {
    const video = source;
    const cwd = host.workspaceRoot();
    if (!video || running) return;
    if (!cwd) return statusText.set("rbg.noWorkspace");
    const c = choice();
    if (!readyToRun(c)) return statusText.set("rbg.pickImage");
    running = true;
    toolsButton.hidden = true;
    statusText.set("rbg.running");
    refresh();
    const req = removeBgRequest(video, cwd, c);
    try {
      await runGenEncode(host, deps, {
        title: t("rbg.jobOf", { name: basename(video) }),
        start: (jobId) => deps.invoke("video_remove_bg", { jobId, req }),
        status: statusText,
        toolsButton,
        texts: { written: "rbg.written", done: "rbg.done", cancelled: "rbg.cancelled" },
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

  // The panel follows the video in front, but not while it runs, nor to a file its run wrote.
  const follow = () => {
    const path = host.activePath?.();
    if (running || !isVideo(path) || path === source || ownOutputs.has(path)) return;
    open(path);
  };
  const offActive = host.onActivePathChange?.(follow);
  const first = host.activePath?.();
  open(isVideo(first) ? first : undefined);

  return {
    focus: () => subject.focus(),
    destroy: () => {
      alive = false;
      offActive?.();
      live.dispose();
      root.remove();
    },
  };
}
