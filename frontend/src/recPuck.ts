import "./app/voice/puck.css";
import { invoke, listen } from "./ipc";
import { button, el } from "./ui/dom";
import { languageForLocale, t, translations } from "./base/i18n";
import { SettingsStore } from "./base/settings";
import { logLine } from "./base/log";
import { minutesSeconds, PAUSED_EVENT, pausedIn, puckCommands } from "./base/voiceCommands";
import { PuckModel, WindowFitter, type Point, type PuckView, type Size } from "./app/voice/puck";

// The recording puck's page. The window is transparent: only the drop and, while the pointer is
// over it, its buttons are drawn, and the window is kept exactly that big.

const FLASH_MS = 1600;
const ERROR_MS = 4000;
const RESTORE_AGAIN_MS = 500;
const FOLLOW_MS = 1000;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const windowCalls = {
  outerPosition: async (): Promise<Point> => {
    const p = await invoke<{ x?: unknown; y?: unknown }>("plugin:window|outer_position");
    if (typeof p?.x !== "number" || typeof p?.y !== "number") throw new Error("outer_position: no position");
    return { x: p.x, y: p.y };
  },
  scaleFactor: async (): Promise<number> => {
    const scale = await invoke<unknown>("plugin:window|scale_factor");
    return typeof scale === "number" && scale > 0 ? scale : 1;
  },
  setSize: (size: Size) => invoke("plugin:window|set_size", { value: { Logical: { width: size.width, height: size.height } } }),
  setPosition: (at: Point) => invoke("plugin:window|set_position", { value: { Physical: { x: at.x, y: at.y } } }),
};

async function start(): Promise<void> {
  const app = document.getElementById("app")!;
  const settings = new SettingsStore();
  const language = settings.settings.language;
  await translations.use(language === "system" ? languageForLocale(navigator.language) : language);
  document.documentElement.lang = translations.current;

  const time = el("span", { class: "puck-time", id: "puck-time" }, "0:00");
  const fill = el("span", { class: "puck-level-fill" });
  const level = el("span", { class: "puck-level", id: "puck-level", role: "meter", attrs: { "aria-valuemin": 0, "aria-valuemax": 100 } }, fill);
  const drop = el("div", { class: "puck-drop" }, el("span", { class: "puck-dot" }), time, level);
  const mark = button("", () => {
    puckCommands.markMoment().then(
      (ms) => model.flash(t("puck.marked", { time: minutesSeconds(ms) }), FLASH_MS),
      (error) => model.flash(messageOf(error), ERROR_MS),
    );
  }, { class: "puck-button", id: "puck-mark" });
  // Pause and resume go to the recorder itself, which tells every window (this page too).
  const pause = button("", () => {
    const paused = model.view().paused;
    (paused ? puckCommands.resume() : puckCommands.pause()).then(
      () => model.pausedState(!paused),
      (error) => model.flash(messageOf(error), ERROR_MS),
    );
  }, { class: "puck-button", id: "puck-pause" });
  const stop = button("", () => {
    puckCommands.requestStop().catch((error) => model.flash(messageOf(error), ERROR_MS));
  }, { class: "puck-button puck-stop", id: "puck-stop" });
  const actions = el("div", { class: "puck-actions" }, mark, pause, stop);
  const note = el("div", { class: "puck-note", id: "puck-note", role: "status" });
  const puck = el("div", { class: "puck", id: "puck" }, actions, drop, note);
  app.replaceChildren(puck);

  const fitter = new WindowFitter(windowCalls, undefined, (text) => logLine("puck", text));
  const render = (view: PuckView) => {
    puck.dataset.recording = String(view.recording);
    puck.dataset.paused = String(view.paused);
    puck.dataset.open = String(view.open);
    puck.dataset.note = view.note?.kind ?? "";
    puck.style.width = `${view.size.width}px`;
    puck.style.height = `${view.size.height}px`;
    actions.hidden = !view.open;
    const elapsed = minutesSeconds(view.elapsedMs);
    time.textContent = elapsed;
    drop.setAttribute("aria-label", t("puck.recording", { time: elapsed }));
    const percent = Math.round(view.level * 100);
    fill.style.width = `${percent}%`;
    level.setAttribute("aria-valuenow", String(percent));
    mark.textContent = t("puck.mark");
    pause.textContent = view.paused ? t("puck.resume") : t("puck.pause");
    stop.textContent = t("puck.stop");
    // File names and error texts stay text.
    note.textContent =
      view.note === null ? "" : view.note.kind === "flash" ? view.note.text : view.note.kind === "paused" ? t("puck.paused") : t("puck.noSound");
    note.hidden = view.note === null;
    // Only a shown puck of a running memo is refitted: a hidden window may not take a move, and
    // the next memo's first look fits it again from the size it kept.
    if (view.recording && document.visibilityState !== "hidden") void fitter.fit(view.size);
  };
  const model = new PuckModel(puckCommands, render);
  translations.subscribe(() => render(model.view()));

  listen<unknown>("corvane:puck-hover", (inside) => model.hover(inside === true));
  listen<unknown>("corvane:voice-state", (payload) => {
    const recording = typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>).recording : undefined;
    if (typeof recording === "boolean") model.recordingState(recording);
    // The page that runs the memo reports whether it is paused, also to a puck loaded meanwhile.
    const paused = pausedIn(payload);
    if (recording === true && paused !== undefined) model.pausedState(paused);
  });
  listen<unknown>(PAUSED_EVENT, (payload) => {
    const paused = pausedIn(payload);
    if (paused !== undefined) model.pausedState(paused);
  });
  puck.addEventListener("mouseenter", () => model.pointer(true));
  puck.addEventListener("mouseleave", () => model.pointer(false));
  document.addEventListener("visibilitychange", () => {
    const visible = document.visibilityState !== "hidden";
    if (visible) {
      // A window shown again may come back elsewhere (the window system places it anew): it goes
      // back to its corner, once at once and once when it has settled.
      void fitter.restore();
      window.setTimeout(() => void fitter.restore(), RESTORE_AGAIN_MS);
    }
    model.setVisible(visible);
  });
  // The person may drag the puck: its new place is taken while it is shown.
  window.setInterval(() => {
    if (document.visibilityState !== "hidden" && model.view().recording) void fitter.follow();
  }, FOLLOW_MS);
  // The whole drop moves the window; the buttons stay buttons.
  puck.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || (event.target as HTMLElement).closest("button")) return;
    invoke("plugin:window|start_dragging").catch(() => undefined);
  });

  render(model.view());
  await model.refresh();
  app.dataset.ready = "true";
}

void start();
