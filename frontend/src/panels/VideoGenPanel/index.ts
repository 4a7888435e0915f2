import { button, el } from "../../ui/dom";
import { invoke, listen } from "../../ipc";
import { errorText } from "../../base/native";
import { nativeLabel, t, translations } from "../../base/i18n";
import { openDialog } from "../../base/shell";
import { page } from "../../base/page";
import { fileName, PROVIDER_SETTINGS, videoGen, type VideoGenRequest, type VideoProviderInfo } from "../../base/videoGen";
import type { PanelHost, PanelInstance } from "../api";
import { runMediaJob } from "../mediaJob";
import "./style.css";

export const OPEN_QUEUE_ID = "show_video_queue";
export const OPEN_PROVIDERS_ID = "show_video_providers";

// Higgsfield is no provider of the queue: its clip is made by the Claude Code agent with its
// Higgsfield tools and downloaded into the workspace, as a media job of the page's job strip.
export const HIGGSFIELD_ID = "higgsfield";
const HIGGSFIELD_NAME = "Higgsfield";

export function higgsfieldRequest(prompt: string, reference: string | undefined, cwd: string) {
  return { cli: "claude", prompt, reference_path: reference ?? null, cwd };
}

// A request for the queue: provider and model, the prompt, the settings the provider reads, and
// reference images for models that take them. "Queue" hands it over, closes and shows the tray.
export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  const root = el("div", { class: "vgen-form", id: "video-gen" });
  container.append(root);
  const status = el("p", { class: "vgen-status", role: "status" });
  let providers: VideoProviderInfo[] = [];
  let providerId = "";
  let modelId = "";
  let images: string[] = [];
  // Each reference image as a data URL the page can show, or the text of why it did not read.
  const thumbs = new Map<string, { url: string } | { error: string }>();
  const values = { prompt: "", duration: "", aspect_ratio: "", resolution: "", generate_audio: false };
  let alive = true;

  const current = () => providers.find((p) => p.id === providerId);
  const model = () => current()?.models.find((m) => m.id === modelId);

  const select = (label: string, options: [string, string][], value: string, change: (v: string) => void, id: string) => {
    const node = el("select", { id, attrs: { "aria-label": label } });
    for (const [v, text] of options) node.append(el("option", { attrs: { value: v } }, text));
    node.value = value;
    node.addEventListener("change", () => change(node.value));
    return el("label", { class: "vgen-field" }, el("span", null, label), node);
  };
  const text = (label: string, key: "duration" | "aspect_ratio" | "resolution", id: string, placeholder: string) => {
    const node = el("input", { id, type: "text", attrs: { "aria-label": label } });
    node.placeholder = placeholder;
    node.value = values[key];
    node.addEventListener("input", () => (values[key] = node.value));
    return el("label", { class: "vgen-field" }, el("span", null, label), node);
  };

  let reference: string | undefined;
  let generating = false;

  const drawHiggsfield = (parts: (HTMLElement | string)[]) => {
    parts.push(el("p", { class: "vgen-note" }, t("vgen.higgsfieldNote")));
    const prompt = el("textarea", { id: "vgen-prompt", attrs: { "aria-label": t("vgen.prompt"), rows: 4 } });
    prompt.value = values.prompt;
    prompt.addEventListener("input", () => (values.prompt = prompt.value));
    parts.push(el("label", { class: "vgen-field" }, el("span", null, t("vgen.prompt")), prompt));
    parts.push(el("div", { class: "vgen-images" }, el("span", null, t("vgen.reference")),
      el("span", { class: "vgen-reference" }, reference ? fileName(reference) : t("vgen.noImage")),
      button(t("vgen.chooseImage"), () => void chooseReference(), { class: "vgen-choose-image" })));
    const go = button(t("vgen.generate"), () => void generate(), { id: "vgen-higgsfield", class: "primary" });
    go.disabled = generating;
    parts.push(el("div", { class: "vgen-actions" }, go));
  };

  const chooseReference = async () => {
    try {
      const chosen = await openDialog({ multiple: false, filters: [{ name: t("vgen.images"), extensions: ["jpg", "jpeg", "png", "webp"] }] });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof path === "string" && path !== "") reference = path;
    } catch (error) {
      status.textContent = errorText(error);
    }
    draw();
  };

  const generate = async () => {
    const cwd = host.workspaceRoot() ?? page()?.root;
    if (!cwd) return void (status.textContent = t("vgen.noWorkspace"));
    if (generating) return;
    const req = higgsfieldRequest(values.prompt, reference, cwd);
    generating = true;
    draw();
    try {
      await runMediaJob(host, { invoke: (cmd, args) => invoke(cmd, args), listen: (name, handler) => listen(name, handler), errorText }, t("vgen.higgsfieldOf"),
        (jobId) => invoke("higgsfield_generate", { jobId, req }), {
          line: (line) => (status.textContent = line),
          done: (output) => (status.textContent = output ? t("vgen.generated", { path: output }) : ""),
          cancelled: () => (status.textContent = ""),
          failed: (text) => (status.textContent = text),
        });
    } finally {
      generating = false;
      if (alive) draw();
    }
  };

  const draw = () => {
    const p = current();
    const settings = PROVIDER_SETTINGS[providerId] ?? [];
    const parts: (HTMLElement | string)[] = [status];
    parts.push(select(t("vgen.provider"), [...providers.map((x): [string, string] => [x.id, x.name]), [HIGGSFIELD_ID, HIGGSFIELD_NAME]], providerId, (v) => {
      providerId = v;
      modelId = current()?.models[0]?.id ?? "";
      draw();
    }, "vgen-provider"));
    if (providerId === HIGGSFIELD_ID) {
      drawHiggsfield(parts);
      root.replaceChildren(...parts);
      return;
    }
    if (p && !p.connected)
      parts.push(el("p", { class: "vgen-warn" }, t("vgen.connectFirst"), " ",
        button(t("vgen.providers"), () => void page()?.router.run(OPEN_PROVIDERS_ID), { class: "vgen-link" })));
    parts.push(select(t("vgen.model"), (p?.models ?? []).map((m) => [m.id, m.price ? `${m.name} · ${nativeLabel(`vgen.price.${m.id}`, m.price)}` : m.name]), modelId, (v) => {
      modelId = v;
      draw();
    }, "vgen-model"));
    const prompt = el("textarea", { id: "vgen-prompt", attrs: { "aria-label": t("vgen.prompt"), rows: 4 } });
    prompt.value = values.prompt;
    prompt.addEventListener("input", () => (values.prompt = prompt.value));
    parts.push(el("label", { class: "vgen-field" }, el("span", null, t("vgen.prompt")), prompt));
    if (settings.includes("duration")) parts.push(text(t("vgen.duration"), "duration", "vgen-duration", "5"));
    if (settings.includes("aspect_ratio")) parts.push(text(t("vgen.aspect"), "aspect_ratio", "vgen-aspect", "16:9"));
    if (settings.includes("resolution")) parts.push(text(t("vgen.resolution"), "resolution", "vgen-resolution", "720p"));
    if (settings.includes("generate_audio")) {
      const box = el("input", { type: "checkbox", id: "vgen-sound" });
      box.checked = values.generate_audio;
      box.addEventListener("change", () => (values.generate_audio = box.checked));
      parts.push(el("label", { class: "vgen-check" }, box, t("vgen.sound")));
    }
    if (model()?.modes.includes("image")) {
      parts.push(el("div", { class: "vgen-images" }, el("span", null, t("vgen.images")),
        el("ul", { class: "vgen-thumbs" }, ...images.map((path) => imageItem(path))),
        button(t("vgen.addImages"), () => void addImages(), { class: "vgen-add-images" })));
    }
    parts.push(el("div", { class: "vgen-actions" }, button(t("vgen.queue"), () => void queue(), { id: "vgen-queue", class: "primary" })));
    root.replaceChildren(...parts);
  };

  const imageItem = (path: string) => {
    const thumb = thumbs.get(path);
    const item = el("li", { class: "vgen-thumb", attrs: { title: path }, dataset: { path } });
    if (thumb && "url" in thumb) item.append(el("img", { class: "vgen-thumb-image", attrs: { src: thumb.url, alt: "" } }));
    item.append(el("span", { class: "vgen-thumb-name" }, fileName(path)));
    if (thumb && "error" in thumb) item.append(el("span", { class: "vgen-thumb-error" }, thumb.error));
    if (!thumb) void loadThumb(path);
    return item;
  };

  const loadThumb = async (path: string) => {
    thumbs.set(path, { error: "" });
    try {
      const url = await invoke<unknown>("image_data_url", { path });
      thumbs.set(path, typeof url === "string" && url.startsWith("data:image/") ? { url } : { error: String(url) });
    } catch (error) {
      thumbs.set(path, { error: errorText(error) });
    }
    if (!alive) return;
    // Only the image's own line is drawn again, so typing elsewhere in the form goes on.
    for (const node of root.querySelectorAll<HTMLElement>("li.vgen-thumb"))
      if (node.dataset.path === path) node.replaceWith(imageItem(path));
  };

  const addImages = async () => {
    try {
      const chosen = await openDialog({ multiple: true, filters: [{ name: t("vgen.images"), extensions: ["jpg", "jpeg", "png", "webp"] }] });
      if (chosen) images = [...images, ...chosen];
    } catch (error) {
      status.textContent = errorText(error);
    }
    draw();
  };

  const queue = async () => {
    const cwd = host.workspaceRoot() ?? page()?.root;
    const m = model();
    if (!cwd) return void (status.textContent = t("vgen.noWorkspace"));
    if (!m) return;
    const settings = PROVIDER_SETTINGS[providerId] ?? [];
    const opt = (key: "duration" | "aspect_ratio" | "resolution") => (settings.includes(key) && values[key].trim() ? values[key].trim() : null);
    const takesImages = m.modes.includes("image") && images.length > 0;
    const req: VideoGenRequest = {
      provider: providerId,
      model: m.id,
      prompt: values.prompt,
      resolution: opt("resolution"),
      duration: opt("duration"),
      aspect_ratio: opt("aspect_ratio"),
      generate_audio: settings.includes("generate_audio") ? values.generate_audio : null,
      image_path: null,
      image_paths: takesImages ? images : null,
      cwd,
    };
    try {
      await videoGen.enqueue(m.name, m.price, req);
      host.close();
      await page()?.router.run(OPEN_QUEUE_ID);
    } catch (error) {
      status.textContent = errorText(error);
    }
  };

  const load = async () => {
    try {
      providers = await videoGen.providers();
      const first = providers.find((p) => p.connected) ?? providers[0];
      providerId = first?.id ?? "";
      modelId = first?.models[0]?.id ?? "";
    } catch (error) {
      status.textContent = errorText(error);
    }
    if (alive) draw();
  };
  const unsubscribe = translations.subscribe(() => draw());
  void load();
  return {
    destroy: () => {
      alive = false;
      unsubscribe();
      root.remove();
    },
    focus: () => root.querySelector<HTMLTextAreaElement>("#vgen-prompt")?.focus(),
  };
}
