import { button, el } from "../../ui/dom";
import { errorText } from "../../base/native";
import { nativeLabel, t, translations } from "../../base/i18n";
import type { TextKey } from "../../base/lang/en";
import { page } from "../../base/page";
import { progressLines, videoGen, type QueueJob } from "../../base/videoGen";
import type { PanelHost, PanelInstance } from "../api";
import "./style.css";

// The job keeps the price as its provider wrote it; the page shows the interface language's
// text for the job's model where the table has one.
function priceText(job: QueueJob): string {
  return job.req ? nativeLabel(`vgen.price.${job.req.model}`, job.price) : job.price;
}

export const OPEN_GEN_ID = "show_video_gen";
export const OPEN_PROVIDERS_ID = "show_video_providers";

const STATUS_KEYS: Record<string, TextKey> = {
  queued: "vgen.status.queued",
  running: "vgen.status.running",
  done: "vgen.status.done",
  failed: "vgen.status.failed",
  cancelled: "vgen.status.cancelled",
  interrupted: "vgen.status.interrupted",
};

// The queue's jobs as the native side lists them, with the newest progress line of each.
export function mount(container: HTMLElement, _host?: PanelHost): PanelInstance {
  const root = el("div", { class: "vgen-tray", id: "video-queue" });
  container.append(root);
  const status = el("p", { class: "vgen-status", role: "status" });
  let jobs: QueueJob[] = [];
  // What the main page kept while the tray was closed, then each new line.
  const lines = progressLines();
  let alive = true;

  const act = (work: Promise<unknown>) => work.catch((error) => (status.textContent = errorText(error)));

  const row = (job: QueueJob) => {
    const actions: HTMLElement[] = [];
    if (job.status === "queued" || job.status === "running")
      actions.push(button(t("vgen.cancel"), () => void act(videoGen.cancel(job.id)), { class: "vgen-cancel" }));
    if (job.status === "done" && job.output) {
      const output = job.output;
      actions.push(button(t("vgen.open"), () => void act(page()?.openFile(output) ?? Promise.resolve()), { class: "vgen-open" }));
    }
    const key = STATUS_KEYS[job.status];
    return el(
      "li",
      { class: "vgen-job", dataset: { id: String(job.id), status: job.status } },
      el("div", { class: "vgen-job-head" }, el("strong", null, job.label), el("span", { class: "vgen-provider-id" }, job.provider),
        el("span", { class: "vgen-job-status" }, key ? t(key) : job.status), job.price ? el("span", { class: "vgen-price" }, priceText(job)) : ""),
      lines.has(job.id) && (job.status === "running" || job.status === "queued") ? el("div", { class: "vgen-line" }, lines.get(job.id)!) : "",
      job.status === "failed" && job.error ? el("div", { class: "vgen-error" }, job.error) : "",
      actions.length ? el("div", { class: "vgen-job-actions" }, ...actions) : "",
    );
  };

  const draw = () => {
    const list = jobs.length ? el("ul", { class: "vgen-jobs" }, ...jobs.map(row)) : el("p", { class: "vgen-empty" }, t("vgen.empty"));
    root.replaceChildren(
      el("div", { class: "vgen-tray-actions" },
        button(t("vgen.new"), () => void page()?.router.run(OPEN_GEN_ID), { id: "vgen-new" }),
        button(t("vgen.providers"), () => void page()?.router.run(OPEN_PROVIDERS_ID), { id: "vgen-providers" }),
        button(t("vgen.clear"), () => void act(videoGen.clearDone()), { id: "vgen-clear" })),
      status,
      list,
    );
  };

  const offUpdate = videoGen.onUpdate((next) => {
    jobs = next;
    if (alive) draw();
  });
  const offProgress = videoGen.onProgress(({ jobId, line }) => {
    lines.set(jobId, line);
    if (alive && jobs.some((j) => j.id === jobId)) draw();
  });
  const unsubscribe = translations.subscribe(() => draw());
  draw();
  void videoGen.status().then(
    (list) => {
      jobs = list;
      if (alive) draw();
    },
    (error) => (status.textContent = errorText(error)),
  );
  return {
    destroy: () => {
      alive = false;
      offUpdate();
      offProgress();
      unsubscribe();
      root.remove();
    },
  };
}
