import { invoke, listen } from "../../ipc";
import { button, el } from "../../ui/dom";
import { errorText } from "../../app/native";
import type { PanelHost, PanelInstance } from "../../app/panels";
import { acceptFrame, controlBadge, tabLabel, tabsFor, type Control, type Frame, type TabInfo } from "./model";
import { mountLibrary } from "./library";
import "./style.css";

// The agent browser of this workspace: its tabs, its screencast drawn into a canvas at the
// frame's own size, who holds the browser (the person or an agent) with a button to take it
// back, and recording. The browser itself runs in the app; this page only shows it.

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  // A window of a workspace shows that workspace's browser; one without (the detached browser
  // window) follows whichever browser is active.
  const root = host.workspaceRoot();
  let key = root ?? "";
  const address = el("input", { type: "url", attrs: { placeholder: "Address", "aria-label": "Address" } });
  const badge = el("span", { class: "browser-control", role: "status" });
  const takeBack = button("Take back control", () => void act(() => invoke("browser_control_take")), { hidden: true });
  const handBack = button("Let the AI continue", () => void act(() => invoke("browser_control_release")), { hidden: true });
  const record = button("Record", () => void toggleRecording());
  const tabsBox = el("div", { class: "browser-tabs", role: "tablist" });
  const canvas = el("canvas", { class: "browser-screen", attrs: { "aria-label": "Browser page" } });
  canvas.width = 0;
  canvas.height = 0;
  // Frames painted and frames received, for the screencast benchmark.
  canvas.dataset.frames = "0";
  canvas.dataset.received = "0";
  const status = el("p", { class: "browser-status", role: "status" });
  const form = el(
    "form",
    { class: "browser-bar", on: { submit: (event) => { event.preventDefault(); void go(); } } },
    address,
    button("Go", () => undefined, { type: "submit" }),
    button("New tab", () => void act(() => invoke("agent_browser_new_tab", { url: "" }).then(refreshTabs))),
    record,
    badge,
    takeBack,
    handBack,
  );
  container.append(el("div", { class: "browser-panel" }, form, tabsBox, status, el("div", { class: "browser-stage" }, canvas)));
  mountLibrary(container.querySelector(".browser-panel") ?? container, () => key);

  const say = (text: string, error = false) => {
    status.textContent = text;
    status.classList.toggle("error", error);
  };
  const act = async <T>(work: () => Promise<T>): Promise<T | undefined> => {
    try {
      const value = await work();
      say("");
      return value;
    } catch (error) {
      say(errorText(error), true);
      return undefined;
    }
  };

  let running = false;
  let recording = false;
  let frame: Frame | null = null;
  let pending: string | null = null;
  let drawing = false;
  let painted = 0;
  let received = 0;

  const renderTabs = (tabs: TabInfo[]) => {
    tabsBox.replaceChildren(
      ...tabs.map((tab) =>
        el(
          "div",
          {
            class: tab.active ? "browser-tab active" : "browser-tab",
            role: "tab",
            title: tab.url,
            attrs: { "aria-selected": tab.active },
            dataset: { tabId: String(tab.id) },
            on: { click: () => void act(() => invoke("agent_browser_switch_tab", { tabId: tab.id })) },
          },
          el("span", null, tabLabel(tab)),
          button("×", (event) => {
            event.stopPropagation();
            void act(() => invoke("agent_browser_close_tab", { tabId: tab.id }));
          }, { title: "Close tab", attrs: { "aria-label": `Close ${tabLabel(tab)}` } }),
        ),
      ),
    );
    const active = tabs.find((tab) => tab.active);
    if (active && document.activeElement !== address) address.value = active.url === "about:blank" ? "" : active.url;
  };
  const refreshTabs = async () => renderTabs(await invoke<TabInfo[]>("agent_browser_tabs_for_key", { key }));

  const renderControl = (control: Control) => {
    const shown = controlBadge(control);
    badge.textContent = shown.text;
    badge.dataset.who = shown.who;
    takeBack.hidden = !shown.takeBack;
    handBack.hidden = !shown.handBack;
  };

  const renderRecording = () => {
    record.textContent = recording ? "Stop recording" : "Record";
    record.disabled = !running && !recording;
  };
  const toggleRecording = async () => {
    const path = await act(() => invoke<string>(recording ? "agent_browser_record_stop" : "agent_browser_record_start"));
    if (path !== undefined) say(recording ? `Recording to ${path}` : `Saved ${path}`);
  };

  // Only the newest frame is drawn; frames that arrive while one decodes replace each other.
  const draw = () => {
    if (drawing || pending === null || !frame) return;
    const src = pending;
    const { w, h } = frame;
    pending = null;
    drawing = true;
    const image = new Image();
    image.onload = () => {
      const width = w || image.naturalWidth;
      const height = h || image.naturalHeight;
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      canvas.getContext("2d")?.drawImage(image, 0, 0, width, height);
      painted += 1;
      canvas.dataset.frames = String(painted);
      drawing = false;
      draw();
    };
    image.onerror = () => {
      drawing = false;
      draw();
    };
    image.src = src;
  };

  const go = async () => {
    const url = address.value.trim();
    if (!url) return;
    if (!running) await act(() => invoke("agent_browser_start", { url, key }));
    else await act(() => invoke("agent_browser_new_tab", { url }));
  };

  const unlisten = [
    listen("browser:frame", (payload) => {
      const next = acceptFrame(payload, key, frame);
      if (!next) return;
      received += 1;
      canvas.dataset.received = String(received);
      frame = next;
      pending = next.src;
      if (!running) {
        running = true;
        renderRecording();
      }
      draw();
    }),
    listen("browser:tabs", (payload) => {
      const tabs = tabsFor(payload, key);
      if (!tabs) return;
      running = tabs.length > 0;
      renderRecording();
      renderTabs(tabs);
    }),
    listen<Control>("browser:control", (control) => renderControl(control)),
    listen<{ recording: boolean; path: string }>("browser:recording", (event) => {
      recording = event.recording;
      renderRecording();
    }),
  ];

  void act(async () => {
    if (root !== undefined) await invoke("agent_browser_set_active", { key });
    renderControl(await invoke<Control>("browser_control_get"));
    const state = await invoke<{ key: string; running: boolean; recording: boolean }>("agent_browser_status");
    key = state.key;
    running = state.running;
    recording = state.recording;
    renderRecording();
    await refreshTabs();
  });
  container.dataset.ready = "true";

  return {
    destroy() {
      for (const stop of unlisten) stop();
      container.replaceChildren();
    },
    focus() {
      address.focus();
    },
  };
}
