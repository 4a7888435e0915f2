import { invokeLive } from "../../ipc";
import { button, el } from "../../ui/dom";
import { errorText } from "../../base/native";
import { LiveTexts } from "../../base/liveTexts";
import { OPEN_LOCAL_BROWSER_ID } from "../../base/liveChannel";
import { realTimers, type Timers } from "../../base/timers";
import type { TextKey } from "../../base/lang/en";
import type { PanelHost, PanelInstance } from "../api";
import { pagePoint } from "../BrowserAgentPanel/model";
import { addressFor, relayKey, RelayLoop, viewSize, type RelayFrame, type RelayInput } from "./model";
import "./style.css";

// The home desktop's agent browser, relayed over the live channel: its latest frame drawn as a
// picture, its page's title and address as text, and the person's pointer, wheel, keys, typing,
// address bar, back, forward, reload and the view's size sent back. Nothing from the other side
// goes into the page as markup: the frame only ever as an image's data address.

export interface RelayDeps {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  timers: Timers;
}

const defaultDeps: RelayDeps = { invoke: (name, args) => invokeLive(name, args), timers: realTimers };

export function mount(container: HTMLElement, host: PanelHost, deps: RelayDeps = defaultDeps): PanelInstance {
  const tx = new LiveTexts();
  const address = tx.label(tx.placeholder(el("input", { type: "url", class: "relay-address" }), "relay.address"), "relay.address");
  const nav = (text: string, key: TextKey, input: RelayInput) =>
    tx.label(tx.title(button(text, () => send(input), { class: "relay-nav", dataset: { kind: input.kind } }), key), key);
  const back = nav("←", "relay.back", { kind: "back" });
  const forward = nav("→", "relay.forward", { kind: "forward" });
  const reload = nav("⟳", "relay.reload", { kind: "reload" });
  const start = tx.text(button("", () => void startBrowser(), { class: "relay-start primary", hidden: true }), "relay.start");
  const local = tx.text(button("", () => host.runMenu?.(OPEN_LOCAL_BROWSER_ID), { class: "relay-local" }), "relay.local");
  const title = el("span", { class: "relay-title" });
  const shownUrl = el("span", { class: "relay-url" });
  const status = el("p", { class: "relay-status", role: "status" });
  const statusLine = tx.slotText(status);
  const picture = tx.label(el("img", { class: "relay-screen", attrs: { alt: "", draggable: "false" } }), "relay.page");
  // Receives the keyboard while the picture has the person's attention; never shown.
  const keys = tx.label(el("textarea", { class: "relay-keys", tabIndex: -1, attrs: { autocomplete: "off", autocapitalize: "off", spellcheck: "false" } }), "relay.keys");
  const stage = el("div", { class: "relay-stage" }, picture, keys);
  const form = el(
    "form",
    { class: "relay-bar", on: { submit: (event) => { event.preventDefault(); go(); } } },
    back, forward, reload, address,
    tx.text(button("", () => undefined, { type: "submit" }), "relay.go"),
    start, local,
  );
  container.append(el("div", { class: "relay-panel" }, form, el("div", { class: "relay-page" }, title, shownUrl), status, stage));

  let destroyed = false;
  let running = false;
  let frameSize = { w: 0, h: 0 };
  // The page size the other browser was last set to from here. A frame drawn before that
  // browser sent one at its new size still maps onto its new page.
  let viewport: { width: number; height: number } | undefined;

  const say = (text: string) => {
    statusLine.raw(text);
    status.classList.toggle("error", text !== "");
  };

  // Input goes out in the order it happened, one at a time.
  let queue: Promise<unknown> = Promise.resolve();
  const send = (input: RelayInput): Promise<boolean> => {
    const sent = queue.then(() => deps.invoke("browser_relay_input", { ...input })).then(
      () => true,
      (error: unknown) => {
        if (!destroyed) say(errorText(error));
        return false;
      },
    );
    queue = sent;
    return sent;
  };

  const size = () => viewSize(stage.clientWidth, stage.clientHeight);
  const go = () => {
    const url = addressFor(address.value);
    if (url === "") return;
    address.value = url;
    if (running) void send({ kind: "navigate", url });
    else void startBrowser(url);
  };
  const startBrowser = async (url = addressFor(address.value)) => {
    await send({ kind: "start", url, ...size() });
  };

  const drawFrame = (frame: RelayFrame) => {
    const started = frame.running && !running;
    running = frame.running;
    if (!running) {
      lastSize = undefined;
      viewport = undefined;
    }
    if (started) fitSize();
    start.hidden = running;
    for (const control of [back, forward, reload]) control.disabled = !running;
    if (!running) {
      statusLine.set("relay.notRunning");
      status.classList.remove("error");
    } else if (status.classList.contains("error") || statusLine.text !== "") say("");
    title.textContent = frame.title;
    shownUrl.textContent = frame.url;
    if (frame.url && document.activeElement !== address) address.value = frame.url === "about:blank" ? "" : frame.url;
    if (frame.frame && picture.getAttribute("src") !== frame.frame) picture.setAttribute("src", frame.frame);
  };
  picture.addEventListener("load", () => {
    frameSize = { w: picture.naturalWidth, h: picture.naturalHeight };
  });

  const loop = new RelayLoop({
    ask: (since) => deps.invoke("browser_relay_frame", { since }),
    frame: (frame) => {
      if (!destroyed) drawFrame(frame);
    },
    failed: (text) => {
      if (!destroyed) say(text);
    },
    timers: deps.timers,
  });

  // ---- The person's input on the picture ----
  const point = (event: MouseEvent, nearest = false) => {
    const w = frameSize.w || picture.clientWidth;
    const h = frameSize.h || picture.clientHeight;
    const at = pagePoint(event.clientX, event.clientY, picture.getBoundingClientRect(), w, h, nearest);
    if (!at || !viewport || (viewport.width === w && viewport.height === h)) return at;
    return { x: (at.x * viewport.width) / w, y: (at.y * viewport.height) / h };
  };
  // A press that does not move is one click there; one that moves becomes a drag: the button
  // goes down where it was pressed, the moves follow and it goes up where it is let go.
  let pressed: { x: number; y: number } | undefined;
  let dragging = false;
  let moving = false;
  picture.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !running) return;
    event.preventDefault();
    keys.focus({ preventScroll: true });
    pressed = point(event) ?? undefined;
    dragging = false;
  });
  const release = (event: MouseEvent) => {
    const from = pressed;
    if (!from) return;
    pressed = undefined;
    const at = point(event, true) ?? from;
    if (dragging) void send({ kind: "up", ...at });
    else if (event.type === "mouseup") void send({ kind: "click", ...from });
    dragging = false;
  };
  picture.addEventListener("mouseup", release);
  picture.addEventListener("mouseleave", release);
  picture.addEventListener("mousemove", (event) => {
    if (!running || moving) return;
    const at = point(event);
    if (!at) return;
    if (pressed && !dragging) {
      dragging = true;
      void send({ kind: "down", ...pressed });
    }
    // One move in flight at most; later ones are dropped meanwhile.
    moving = true;
    void send({ kind: "move", ...at }).finally(() => {
      moving = false;
    });
  });
  stage.addEventListener(
    "wheel",
    (event) => {
      if (!running) return;
      event.preventDefault();
      const at = point(event);
      if (at) void send({ kind: "scroll", ...at, dx: event.deltaX, dy: event.deltaY });
    },
    { passive: false },
  );
  keys.addEventListener("keydown", (event) => {
    if (event.isComposing) return;
    const key = relayKey(event.key);
    if (!key) return;
    event.preventDefault();
    void send({ kind: "key", key });
  });
  keys.addEventListener("input", (event) => {
    if ((event as InputEvent).isComposing) return;
    const text = keys.value;
    keys.value = "";
    if (text) void send({ kind: "text", text });
  });
  keys.addEventListener("compositionend", (event) => {
    keys.value = "";
    if (event.data) void send({ kind: "text", text: event.data });
  });

  // The other browser follows the view's shape once it runs: when it is first seen running,
  // and after the view changed size.
  let lastSize: { width: number; height: number } | undefined;
  const fitSize = () => {
    const next = size();
    if (!running || (lastSize && lastSize.width === next.width && lastSize.height === next.height)) return;
    lastSize = next;
    void send({ kind: "resize", ...next }).then((done) => {
      if (done && lastSize === next) viewport = next;
    });
  };
  let resizeTimer: unknown;
  const resizeObserver =
    typeof ResizeObserver === "undefined"
      ? null
      : new ResizeObserver(() => {
          deps.timers.clearTimeout(resizeTimer);
          resizeTimer = deps.timers.setTimeout(fitSize, 200);
        });
  resizeObserver?.observe(stage);

  loop.start();
  container.dataset.ready = "true";
  return {
    destroy() {
      destroyed = true;
      loop.stop();
      resizeObserver?.disconnect();
      deps.timers.clearTimeout(resizeTimer);
      tx.dispose();
      container.replaceChildren();
    },
    focus() {
      address.focus();
    },
  };
}
