import { afterEach, describe, expect, it } from "vitest";
import { FakeTimers } from "../../base/fakeTimers";
import { settle } from "../../base/textsTesting";
import { translations } from "../../base/i18n";
import { addressFor, parseRelayFrame, relayKey, RelayLoop, RETRY_MS, viewSize, type RelayFrame } from "./model";
import { mount } from "./index";

// The relayed browser of the home desktop: the frame loop against a desktop played here, and the
// panel's input as the kinds that desktop takes.

const JPEG = "data:image/jpeg;base64,/9j/4AAQ";

describe("a relayed frame", () => {
  it.each([
    [{ running: true, seq: 4, frame: JPEG, title: "T", url: "http://x/" }, { running: true, seq: 4, frame: JPEG, title: "T", url: "http://x/" }],
    // Only a picture's data address is ever drawn.
    [{ running: true, seq: 5, frame: "javascript:alert(1)", title: "", url: "" }, { running: true, seq: 5, frame: null, title: "", url: "" }],
    [{ running: true, seq: 5, frame: "data:text/html;base64,PGI+", title: "", url: "" }, { running: true, seq: 5, frame: null, title: "", url: "" }],
    [{ running: false, seq: -1, frame: null }, { running: false, seq: 0, frame: null, title: "", url: "" }],
    [null, { running: false, seq: 0, frame: null, title: "", url: "" }],
  ])("%j", (answer, frame) => {
    expect(parseRelayFrame(answer)).toEqual(frame);
  });
});

// A desktop whose answers the test hands out one at a time.
function desktop() {
  const asked: number[] = [];
  const pending: { resolve(value: unknown): void; reject(error: Error): void }[] = [];
  return {
    asked,
    ask: (since: number) => {
      asked.push(since);
      return new Promise<unknown>((resolve, reject) => pending.push({ resolve, reject }));
    },
    answer: async (value: unknown) => {
      pending.shift()!.resolve(value);
      await settle();
    },
    fail: async (text: string) => {
      pending.shift()!.reject(new Error(text));
      await settle();
    },
    get waiting() {
      return pending.length;
    },
  };
}

describe("the frame loop", () => {
  const running = (seq: number): Partial<RelayFrame> => ({ running: true, seq, frame: JPEG, title: "", url: "" });

  it("asks again at once with the last frame number while the browser runs", async () => {
    const timers = new FakeTimers();
    const d = desktop();
    const frames: number[] = [];
    const loop = new RelayLoop({ ask: d.ask, frame: (f) => frames.push(f.seq), failed: () => undefined, timers });
    loop.start();
    await d.answer(running(3));
    await d.answer(running(4));
    expect(d.asked).toEqual([0, 3, 4]);
    expect(frames).toEqual([3, 4]);
    loop.stop();
  });

  it("after a failure shows it and waits a second, never a tight loop", async () => {
    const timers = new FakeTimers();
    const d = desktop();
    const failures: string[] = [];
    const loop = new RelayLoop({ ask: d.ask, frame: () => undefined, failed: (t) => failures.push(t), timers });
    loop.start();
    await d.answer(running(2));
    await d.fail("live control request failed: Couldn't connect to server");
    expect(failures).toEqual(["live control request failed: Couldn't connect to server"]);
    expect(d.waiting).toBe(0);
    timers.advance(RETRY_MS - 1);
    await settle();
    expect(d.waiting).toBe(0);
    timers.advance(1);
    await settle();
    expect(d.asked).toEqual([0, 2, 2]);
    loop.stop();
  });

  it("waits a second while nothing runs there, since that answer comes at once", async () => {
    const timers = new FakeTimers();
    const d = desktop();
    const loop = new RelayLoop({ ask: d.ask, frame: () => undefined, failed: () => undefined, timers });
    loop.start();
    await d.answer({ running: false, seq: 0, frame: null });
    expect(d.waiting).toBe(0);
    timers.advance(RETRY_MS);
    await settle();
    expect(d.asked).toEqual([0, 0]);
    loop.stop();
  });

  it("a stopped loop asks no more, also when an answer was on its way", async () => {
    const timers = new FakeTimers();
    const d = desktop();
    const frames: number[] = [];
    const loop = new RelayLoop({ ask: d.ask, frame: (f) => frames.push(f.seq), failed: () => undefined, timers });
    loop.start();
    loop.stop();
    await d.answer(running(9));
    timers.advance(10 * RETRY_MS);
    await settle();
    expect(d.asked).toEqual([0]);
    expect(frames).toEqual([]);
  });
});

describe("the person's input", () => {
  it.each([
    ["Enter", "Enter"], ["ArrowDown", "ArrowDown"], ["PageUp", "PageUp"], ["End", "End"], ["a", undefined], ["F5", undefined], ["enter", undefined],
  ])("the key %s goes as %s", (key, name) => {
    expect(relayKey(key)).toBe(name);
  });

  it.each([
    ["example.com", "https://example.com"],
    ["  http://127.0.0.1:8000/page.html ", "http://127.0.0.1:8000/page.html"],
    ["localhost:8000/a", "https://localhost:8000/a"],
    ["about:blank", "about:blank"],
    ["", ""],
  ])("the address %j opens %j", (typed, url) => {
    expect(addressFor(typed)).toBe(url);
  });

  it.each([
    [800.4, 600.6, { width: 800, height: 601 }],
    [0, 0, { width: 1280, height: 900 }],
    [Number.NaN, 10000, { width: 1280, height: 4096 }],
  ])("a view of %d by %d is sent as %j", (w, h, size) => {
    expect(viewSize(w, h)).toEqual(size);
  });
});

describe("the relay panel", () => {
  afterEach(async () => {
    document.body.replaceChildren();
    await translations.use("en");
  });

  function mounted(frames: unknown[]) {
    const sent: [string, Record<string, unknown>][] = [];
    const timers = new FakeTimers();
    const container = document.createElement("div");
    document.body.append(container);
    const panel = mount(container, { workspaceRoot: () => "live:/h/ws", notice: () => undefined, close: () => undefined }, {
      invoke: async (name, args) => {
        sent.push([name, args]);
        // After the frames given, the desktop waits for a newer one, as it does while the page is still.
        if (name === "browser_relay_frame") return frames.length > 0 ? frames.shift() : new Promise(() => undefined);
        return { ok: true };
      },
      timers,
    });
    return { container, panel, sent, timers };
  }

  it("with nothing running offers Start, which sends the address and the view's size", async () => {
    const { container, panel, sent } = mounted([{ running: false, seq: 0, frame: null, title: "", url: "" }]);
    await settle();
    const start = container.querySelector<HTMLButtonElement>(".relay-start")!;
    expect(start.hidden).toBe(false);
    expect(container.querySelector(".relay-status")!.textContent).toBe("The home desktop's browser is not running.");
    container.querySelector<HTMLInputElement>(".relay-address")!.value = "127.0.0.1:8000/";
    start.click();
    await settle();
    expect(sent.filter(([name]) => name === "browser_relay_input")).toEqual([
      ["browser_relay_input", { kind: "start", url: "https://127.0.0.1:8000/", width: 1280, height: 900 }],
    ]);
    panel.destroy();
  });

  // The person's input, without the view's size that goes out once the browser is seen running.
  const inputs = (sent: [string, Record<string, unknown>][]) =>
    sent.filter(([name, args]) => name === "browser_relay_input" && args.kind !== "resize").map(([, args]) => args);

  it("sends the view's size once when the browser is first seen running", async () => {
    const { panel, sent } = mounted([
      { running: false, seq: 0, frame: null, title: "", url: "" },
    ]);
    await settle();
    expect(sent.filter(([name]) => name === "browser_relay_input")).toEqual([]);
    panel.destroy();
    const second = mounted([{ running: true, seq: 1, frame: JPEG, title: "", url: "" }, { running: true, seq: 2, frame: JPEG, title: "", url: "" }]);
    await settle();
    expect(second.sent.filter(([name]) => name === "browser_relay_input")).toEqual([
      ["browser_relay_input", { kind: "resize", width: 1280, height: 900 }],
    ]);
    second.panel.destroy();
  });

  it("draws the frame and shows the page's title and address as text", async () => {
    const { container, panel } = mounted([{ running: true, seq: 1, frame: JPEG, title: "<b>Local</b> page", url: "http://127.0.0.1:8000/?a=<i>" }]);
    await settle();
    expect(container.querySelector(".relay-screen")!.getAttribute("src")).toBe(JPEG);
    expect(container.querySelector(".relay-title")!.textContent).toBe("<b>Local</b> page");
    expect(container.querySelector(".relay-title b")).toBeNull();
    expect(container.querySelector(".relay-url")!.textContent).toBe("http://127.0.0.1:8000/?a=<i>");
    expect(container.querySelector<HTMLButtonElement>(".relay-start")!.hidden).toBe(true);
    panel.destroy();
  });

  it("sends the bar's buttons, an address, keys and typed text as their kinds, in order", async () => {
    const { container, panel, sent } = mounted([{ running: true, seq: 1, frame: JPEG, title: "", url: "" }]);
    await settle();
    for (const kind of ["back", "forward", "reload"]) container.querySelector<HTMLButtonElement>(`.relay-nav[data-kind=${kind}]`)!.click();
    const address = container.querySelector<HTMLInputElement>(".relay-address")!;
    address.value = "http://127.0.0.1:8000/next.html";
    container.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    const keys = container.querySelector<HTMLTextAreaElement>(".relay-keys")!;
    keys.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", cancelable: true }));
    keys.dispatchEvent(new KeyboardEvent("keydown", { key: "F5", cancelable: true }));
    keys.value = "héllo";
    keys.dispatchEvent(new Event("input"));
    await settle();
    expect(inputs(sent)).toEqual([
      { kind: "back" },
      { kind: "forward" },
      { kind: "reload" },
      { kind: "navigate", url: "http://127.0.0.1:8000/next.html" },
      { kind: "key", key: "Enter" },
      { kind: "text", text: "héllo" },
    ]);
    panel.destroy();
  });

  it("a press without a move is one click at the page's point; a drag is down, move and up", async () => {
    const { container, panel, sent } = mounted([{ running: true, seq: 1, frame: JPEG, title: "", url: "" }]);
    await settle();
    const picture = container.querySelector<HTMLImageElement>(".relay-screen")!;
    // The picture drawn at 640 by 450 for a page of 1280 by 900.
    picture.getBoundingClientRect = () => ({ left: 10, top: 20, width: 640, height: 450, right: 650, bottom: 470, x: 10, y: 20, toJSON: () => ({}) });
    Object.defineProperty(picture, "naturalWidth", { value: 1280 });
    Object.defineProperty(picture, "naturalHeight", { value: 900 });
    picture.dispatchEvent(new Event("load"));
    const mouse = (type: string, x: number, y: number) => picture.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true, cancelable: true }));
    mouse("mousedown", 110, 70);
    mouse("mouseup", 110, 70);
    await settle();
    mouse("mousedown", 10, 20);
    mouse("mousemove", 330, 245);
    await settle();
    mouse("mouseup", 330, 245);
    await settle();
    expect(inputs(sent)).toEqual([
      { kind: "click", x: 200, y: 100 },
      { kind: "down", x: 0, y: 0 },
      { kind: "move", x: 640, y: 450 },
      { kind: "up", x: 640, y: 450 },
    ]);
    panel.destroy();
  });

  it("a frame still at the old size maps a click onto the page at the size asked for", async () => {
    const { container, panel, sent } = mounted([{ running: true, seq: 1, frame: JPEG, title: "", url: "" }]);
    const stage = container.querySelector<HTMLElement>(".relay-stage")!;
    Object.defineProperty(stage, "clientWidth", { value: 640 });
    Object.defineProperty(stage, "clientHeight", { value: 450 });
    await settle();
    expect(sent.filter(([name]) => name === "browser_relay_input").map(([, args]) => args)).toEqual([{ kind: "resize", width: 640, height: 450 }]);
    // The frame on show is still the one drawn at 1280 by 900, shown at 640 by 450.
    const picture = container.querySelector<HTMLImageElement>(".relay-screen")!;
    picture.getBoundingClientRect = () => ({ left: 0, top: 0, width: 640, height: 450, right: 640, bottom: 450, x: 0, y: 0, toJSON: () => ({}) });
    Object.defineProperty(picture, "naturalWidth", { value: 1280 });
    Object.defineProperty(picture, "naturalHeight", { value: 900 });
    picture.dispatchEvent(new Event("load"));
    picture.dispatchEvent(new MouseEvent("mousedown", { clientX: 320, clientY: 225, button: 0, bubbles: true }));
    picture.dispatchEvent(new MouseEvent("mouseup", { clientX: 320, clientY: 225, button: 0, bubbles: true }));
    await settle();
    expect(inputs(sent)).toEqual([{ kind: "click", x: 320, y: 225 }]);
    panel.destroy();
  });

  it("shows the other side's error text", async () => {
    const container = document.createElement("div");
    document.body.append(container);
    let frames = 0;
    const panel = mount(container, { workspaceRoot: () => undefined, notice: () => undefined, close: () => undefined }, {
      invoke: async (name) => {
        if (name === "browser_relay_frame") return frames++ === 0 ? { running: true, seq: 1, frame: JPEG, title: "", url: "" } : new Promise(() => undefined);
        throw new Error("no active browser session");
      },
      timers: new FakeTimers(),
    });
    await settle();
    container.querySelector<HTMLButtonElement>(".relay-nav[data-kind=reload]")!.click();
    await settle();
    expect(container.querySelector(".relay-status")!.textContent).toBe("no active browser session");
    panel.destroy();
  });
});
