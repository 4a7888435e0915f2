import { invoke, listen } from "../../ipc";
import { button, el } from "../../ui/dom";
import { errorText } from "../../base/native";
import type { BrowserPanelInstance, PanelHost } from "../api";
import {
  acceptFrame,
  clampZoom,
  Composition,
  controlBadge,
  cursorFor,
  DEFAULT_FRAME,
  isPageKey,
  pagePoint,
  sendQueue,
  sizeChanged,
  tabIcon,
  tabLabel,
  tabsFor,
  viewportFor,
  wheelZoom,
  ZOOM_STEP,
  type Control,
  type Frame,
  type TabInfo,
} from "./model";
import { mountLibrary } from "./library";
import { decodeImage, FramePainter } from "./screen";
import { t as tr } from "../../base/i18n";
import type { TextKey } from "../../base/lang/en";
import { LiveTexts } from "../../base/liveTexts";
import { liveConnection, OPEN_BROWSER_RELAY_ID } from "../../base/liveChannel";
import "./style.css";

// The agent browser of this workspace: its tabs, its screencast drawn into a canvas at the
// frame's own size, who holds the browser (the person or an agent) with a button to take it
// back, and recording. The browser itself runs in the app; this page shows it and passes the
// person's navigation, zoom, pointer, wheel, keys and typing (an input method's composition
// included) to it.

export function mount(container: HTMLElement, host: PanelHost): BrowserPanelInstance {
  // A window of a workspace shows that workspace's browser; one without (the detached browser
  // window) follows whichever browser is active.
  const root = host.workspaceRoot();
  let key = root ?? "";
  const tx = new LiveTexts();
  const address = tx.label(tx.placeholder(el("input", { type: "url" }), "browser.address"), "browser.address");
  const badge = el("span", { class: "browser-control", role: "status" });
  const takeBack = tx.text(button("", () => void act(() => invoke("browser_control_take")), { hidden: true }), "browser.takeBack");
  const handBack = tx.text(button("", () => void act(() => invoke("browser_control_release")), { hidden: true }), "browser.handBack");
  const record = button(tr("browser.record"), () => void toggleRecording());
  // While this page works on the home desktop, that desktop's browser opens beside this one.
  const relay = tx.text(button("", () => host.runMenu?.(OPEN_BROWSER_RELAY_ID), { class: "browser-relay" }), "browser.relay");
  const connection = liveConnection();
  const showRelay = () => {
    relay.hidden = host.runMenu === undefined || connection?.current() === undefined;
  };
  showRelay();
  const unsubscribeRelay = connection?.subscribe(showRelay);
  const tabsBox = el("div", { class: "browser-tabs", role: "tablist" });
  const navButton = (text: string, label: TextKey, work: () => void) =>
    tx.label(tx.title(button(text, work, { class: "browser-nav" }), label), label);
  const backButton = navButton("←", "browser.back", () => void quiet("agent_browser_back"));
  const forwardButton = navButton("→", "browser.forward", () => void quiet("agent_browser_forward"));
  const reloadButton = navButton("⟳", "browser.reload", () => void quiet("agent_browser_reload"));
  // Home appears once the app can say where home is.
  const homeButton = navButton("⌂", "browser.home", () => void goHome());
  homeButton.hidden = true;
  const zoomLabel = tx.label(tx.title(button("100%", () => void setZoom(1), { class: "browser-zoom" }), "browser.resetZoom"), "browser.resetZoom");
  const zoomOut = navButton("−", "browser.zoomOut", () => void setZoom(zoom / ZOOM_STEP));
  const zoomIn = navButton("+", "browser.zoomIn", () => void setZoom(zoom * ZOOM_STEP));
  // Receives the keyboard while the page has the person's attention; never shown.
  const keys = el("textarea", {
    class: "browser-keys",
    tabIndex: -1,
    attrs: { autocomplete: "off", autocapitalize: "off", spellcheck: "false" },
  });
  tx.label(keys, "browser.keys");
  const canvas = tx.label(el("canvas", { class: "browser-screen" }), "browser.page");
  canvas.width = 0;
  canvas.height = 0;
  // Frames painted and frames received, for the screencast benchmark.
  canvas.dataset.frames = "0";
  canvas.dataset.received = "0";
  const status = el("p", { class: "browser-status", role: "status" });
  const stage = el("div", { class: "browser-stage" }, canvas, keys);
  const form = el(
    "form",
    { class: "browser-bar", on: { submit: (event) => { event.preventDefault(); void go(); } } },
    backButton,
    forwardButton,
    reloadButton,
    homeButton,
    address,
    tx.text(button("", () => undefined, { type: "submit" }), "browser.go"),
    el("span", { class: "browser-zoom-group" }, zoomOut, zoomLabel, zoomIn),
    tx.text(button("", () => void act(() => invoke("agent_browser_new_tab", { url: "" }).then(refreshTabs))), "browser.newTab"),
    record,
    relay,
    badge,
    takeBack,
    handBack,
  );
  container.append(el("div", { class: "browser-panel" }, form, tabsBox, status, stage));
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

  let activeTab = "";
  let activeTabId: number | undefined;
  let lastTabs: TabInfo[] = [];
  const renderTabs = (tabs: TabInfo[]) => {
    lastTabs = tabs;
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
          ...tabIconOf(tab),
          el("span", null, tabLabel(tab)),
          button("×", (event) => {
            event.stopPropagation();
            void act(() => invoke("agent_browser_close_tab", { tabId: tab.id }));
          }, { title: tr("browser.closeTab"), attrs: { "aria-label": tr("browser.closeNamed", { title: tabLabel(tab) }) } }),
        ),
      ),
    );
    const active = tabs.find((tab) => tab.active);
    if (active && document.activeElement !== address) address.value = active.url === "about:blank" ? "" : active.url;
    // A new or another tab has a viewport of its own and a new document at zoom 1.
    const shown = active ? `${active.id} ${active.url}` : "";
    if (shown !== activeTab) {
      const switched = active?.id !== activeTabId;
      activeTab = shown;
      activeTabId = active?.id;
      zoom = 1;
      showZoom();
      if (switched && active) sendSize(true);
    }
  };
  // Only ever an image's address, never markup from the page.
  const tabIconOf = (tab: TabInfo) => {
    const src = tabIcon(tab);
    return src ? [el("img", { class: "browser-tab-icon", attrs: { src, alt: "", width: 16, height: 16, referrerpolicy: "no-referrer" } })] : [];
  };
  const refreshTabs = async () => renderTabs(await invoke<TabInfo[]>("agent_browser_tabs_for_key", { key }));

  let lastControl: Control | undefined;
  const renderControl = (control: Control) => {
    lastControl = control;
    const shown = controlBadge(control);
    badge.textContent = shown.text;
    badge.dataset.who = shown.who;
    takeBack.hidden = !shown.takeBack;
    handBack.hidden = !shown.handBack;
  };

  const renderRecording = () => {
    record.textContent = recording ? tr("browser.stopRecording") : tr("browser.record");
    record.disabled = !running && !recording;
    for (const control of [backButton, forwardButton, reloadButton, zoomOut, zoomLabel, zoomIn]) control.disabled = !running;
  };
  const toggleRecording = async () => {
    const path = await act(() => invoke<string>(recording ? "agent_browser_record_stop" : "agent_browser_record_start"));
    if (path !== undefined) say(recording ? tr("browser.recordingTo", { path }) : tr("browser.saved", { path }));
  };

  const painter = new FramePainter(decodeImage, (image, shown) => {
    const width = shown.w || image.naturalWidth;
    const height = shown.h || image.naturalHeight;
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    canvas.getContext("2d")?.drawImage(image, 0, 0, width, height);
    canvas.dataset.frames = String(painter.painted);
  });

  // The page's own commands: the panel does not report their errors (the page shows what
  // happened).
  const quiet = (cmd: string, args: Record<string, unknown> = {}) => invoke(cmd, args).catch(() => undefined);

  const open = async (url: string) => {
    address.value = url;
    if (!url) return;
    if (!running) await act(() => invoke("agent_browser_start", { url, key }));
    else await quiet("agent_browser_navigate", { url });
  };
  const go = () => open(address.value.trim());
  const goHome = async () => {
    const home = await act(() => invoke<string>("browser_home_get"));
    if (typeof home === "string") await open(home.trim());
  };

  // The person's input and zoom go out in the order they happened.
  const inOrder = sendQueue();
  const input = (cmd: string, args: Record<string, unknown> = {}) => inOrder(() => invoke(cmd, args));

  // ---- View: zoom and the viewport's size ----
  let zoom = 1;
  const showZoom = () => {
    zoomLabel.textContent = `${Math.round(zoom * 100)}%`;
  };
  const setZoom = async (factor: number) => {
    zoom = clampZoom(factor);
    showZoom();
    await input("agent_browser_zoom", { factor: zoom });
  };
  // A window of a workspace fits the page to its own shape; the detached window sends no size.
  let lastSize: { width: number; height: number } | null = null;
  const sendSize = (always = false) => {
    if (root === undefined || !running) return;
    const size = viewportFor(stage.clientWidth, stage.clientHeight);
    if (!always && !sizeChanged(lastSize, size)) return;
    lastSize = size;
    void quiet("agent_browser_resize", size);
  };
  let resizeTimer: ReturnType<typeof setTimeout> | undefined;
  const resizeObserver =
    typeof ResizeObserver === "undefined"
      ? null
      : new ResizeObserver(() => {
          clearTimeout(resizeTimer);
          resizeTimer = setTimeout(() => sendSize(), 150);
        });
  resizeObserver?.observe(stage);

  // ---- The person's input on the screencast ----
  const point = (event: MouseEvent) =>
    pagePoint(event.clientX, event.clientY, canvas.getBoundingClientRect(), frame?.w || DEFAULT_FRAME.w, frame?.h || DEFAULT_FRAME.h);
  let held = false;
  let moving = false;  // one pointer move in flight at most; later ones are dropped meanwhile
  const release = (event: MouseEvent) => {
    if (!held) return;
    held = false;
    // Leaving the picture still lets go of the button, at the nearest point of the page.
    const at = pagePoint(event.clientX, event.clientY, canvas.getBoundingClientRect(), frame?.w || DEFAULT_FRAME.w,
      frame?.h || DEFAULT_FRAME.h, true);
    if (at) void input("agent_browser_mouse", { kind: "up", ...at });
  };
  canvas.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    keys.focus({ preventScroll: true });
    const at = point(event);
    if (!at) return;
    held = true;
    void input("agent_browser_mouse", { kind: "down", ...at });
  });
  canvas.addEventListener("mouseup", release);
  canvas.addEventListener("mouseleave", release);
  canvas.addEventListener("dblclick", (event) => {
    const at = point(event);
    if (at) void input("agent_browser_mouse", { kind: "dblclick", ...at });
  });
  canvas.addEventListener("mousemove", (event) => {
    if (moving || !running) return;
    const at = point(event);
    if (!at) return;
    moving = true;
    const sent = held
      ? input("agent_browser_mouse", { kind: "move", ...at })
      : inOrder(() => invoke<string>("agent_browser_move", at)).then((cursor) => {
          if (cursor !== undefined) canvas.style.cursor = cursorFor(cursor);
        });
    void sent.finally(() => {
      moving = false;
    });
  });
  stage.addEventListener(
    "wheel",
    (event) => {
      if (!running) return;
      event.preventDefault();
      if (event.ctrlKey || event.metaKey) {
        void setZoom(wheelZoom(zoom, event.deltaY));
        return;
      }
      const at = point(event);
      if (at) void input("agent_browser_scroll", { ...at, dx: event.deltaX, dy: event.deltaY, modifiers: 0 });
    },
    { passive: false },
  );
  const composition = new Composition();
  const copyText = async (text: string) => {
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Without the asynchronous clipboard the hidden field copies it, selected.
      keys.value = text;
      keys.select();
      document.execCommand("copy");
      keys.value = "";
    }
  };
  keys.addEventListener("keydown", (event) => {
    if (event.isComposing || composition.active) return;
    if ((event.ctrlKey || event.metaKey) && (event.key === "c" || event.key === "C")) {
      event.preventDefault();
      void inOrder(() => invoke<string>("agent_browser_selection")).then((text) => copyText(text ?? ""));
      return;
    }
    if ((event.ctrlKey || event.metaKey) && (event.key === "a" || event.key === "A")) {
      event.preventDefault();
      void input("agent_browser_select_all");
      return;
    }
    if (isPageKey(event.key)) {
      event.preventDefault();
      void input("agent_browser_key", { key: event.key });
    }
  });
  keys.addEventListener("compositionstart", () => composition.start());
  keys.addEventListener("compositionupdate", (event) => {
    void input("agent_browser_ime_replace", composition.update(event.data ?? ""));
  });
  keys.addEventListener("compositionend", (event) => {
    const last = composition.end(event.data ?? "");
    if (last) void input("agent_browser_ime_replace", last);
    keys.value = "";
  });
  keys.addEventListener("input", (event) => {
    if ((event as InputEvent).isComposing || composition.active) return;
    const text = keys.value;
    keys.value = "";
    if (text) void input("agent_browser_type", { text });
  });

  const unlisten = [
    listen("browser:frame", (payload) => {
      const next = acceptFrame(payload, key, frame);
      if (!next) return;
      frame = next;
      painter.push(next);
      canvas.dataset.received = String(painter.received);
      if (!running) {
        running = true;
        renderRecording();
      }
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

  // An address asked for while the panel still learns whether the browser runs waits for it.
  const ready = act(async () => {
    if (root !== undefined) await invoke("agent_browser_set_active", { key });
    renderControl(await invoke<Control>("browser_control_get"));
    const state = await invoke<{ key: string; running: boolean; recording: boolean }>("agent_browser_status");
    key = state.key;
    running = state.running;
    recording = state.recording;
    renderRecording();
    // The first tab list sends the viewport's size when the browser runs.
    await refreshTabs();
    const home = await invoke<string>("browser_home_get").catch(() => null);
    homeButton.hidden = typeof home !== "string";
  });
  container.dataset.ready = "true";
  // What is drawn from the browser's state is drawn again in the new language.
  tx.redraw(() => {
    renderRecording();
    renderTabs(lastTabs);
    if (lastControl) renderControl(lastControl);
  });

  return {
    destroy() {
      tx.dispose();
      unsubscribeRelay?.();
      for (const stop of unlisten) stop();
      resizeObserver?.disconnect();
      clearTimeout(resizeTimer);
      container.replaceChildren();
    },
    focus() {
      address.focus();
    },
    async navigate(url: string) {
      await ready;
      await open(url.trim());
    },
  };
}
