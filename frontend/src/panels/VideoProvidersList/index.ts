import { button, el } from "../../ui/dom";
import { errorText } from "../../base/native";
import { nativeLabel, t, translations } from "../../base/i18n";
import { openUrl } from "../../base/shell";
import { videoGen, type VideoProviderInfo } from "../../base/videoGen";
import type { PanelHost, PanelInstance } from "../api";
import "./style.css";

// A model's mode in the interface language; one this page does not know shows as it came.
function modeText(mode: string): string {
  if (mode === "text") return t("vgen.mode.text");
  if (mode === "image") return t("vgen.mode.image");
  return mode;
}

// The six video providers with their models and prices, and the person's key for each: typed
// into a password field (never filled from the store), stored through the native side.
export function mount(container: HTMLElement, _host?: PanelHost): PanelInstance {
  const root = el("div", { class: "vgen-providers", id: "video-providers" });
  container.append(root);
  const status = el("p", { class: "vgen-status", role: "status" });
  let providers: VideoProviderInfo[] = [];
  // What the person typed and has not stored yet: kept when the list is drawn again.
  const typed = new Map<string, string>();
  let alive = true;

  const load = async () => {
    try {
      providers = await videoGen.providers();
      status.textContent = "";
    } catch (error) {
      status.textContent = errorText(error);
    }
    if (alive) draw();
  };

  const connect = async (id: string, key: string) => {
    typed.delete(id);
    try {
      const stored = await videoGen.connect(id, key);
      status.textContent = t(stored ? "vgen.saved" : "vgen.removed");
    } catch (error) {
      status.textContent = errorText(error);
    }
    await load();
  };

  const row = (p: VideoProviderInfo) => {
    const key = el("input", { type: "password", class: "vgen-key", attrs: { "aria-label": t("vgen.key"), autocomplete: "off" }, dataset: { provider: p.id } });
    key.placeholder = p.key_hint || t("vgen.key");
    key.value = typed.get(p.id) ?? "";
    key.addEventListener("input", () => typed.set(p.id, key.value));
    const models = el(
      "ul",
      { class: "vgen-models" },
      ...p.models.map((m) =>
        el("li", null, el("strong", null, m.name), " ", el("span", { class: "vgen-note" }, nativeLabel(`vgen.note.${m.id}`, m.note)), m.price ? el("span", { class: "vgen-price" }, nativeLabel(`vgen.price.${m.id}`, m.price)) : "",
          el("span", { class: "vgen-modes" }, m.modes.map(modeText).join(" · "))),
      ),
    );
    return el(
      "section",
      { class: "vgen-provider", dataset: { provider: p.id, connected: String(p.connected) } },
      el("header", null, el("h3", null, p.name), el("span", { class: p.connected ? "vgen-on" : "vgen-off" }, t(p.connected ? "vgen.connected" : "vgen.notConnected"))),
      el("p", { class: "vgen-pricing" }, nativeLabel(`vgen.pricing.${p.id}`, p.pricing)),
      models,
      el(
        "div",
        { class: "vgen-key-row" },
        key,
        button(t("vgen.connect"), () => void connect(p.id, key.value), { class: "vgen-connect", dataset: { provider: p.id } }),
        button(t("vgen.disconnect"), () => void connect(p.id, ""), { class: "vgen-disconnect", dataset: { provider: p.id } }),
        button(t("vgen.getKey"), () => void openUrl(p.key_url).catch((error) => (status.textContent = errorText(error))), { class: "vgen-get-key" }),
      ),
    );
  };

  const draw = () => root.replaceChildren(status, ...providers.map(row));
  const unsubscribe = translations.subscribe(() => draw());
  void load();
  return {
    destroy: () => {
      alive = false;
      unsubscribe();
      root.remove();
    },
  };
}
