// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  acceptFrame,
  codePoints,
  Composition,
  controlBadge,
  cursorFor,
  isPageKey,
  pagePoint,
  sendQueue,
  sizeChanged,
  tabLabel,
  tabsFor,
  viewportFor,
  wheelZoom,
} from "./model";

describe("controlBadge", () => {
  it("tells who drives and offers the matching button", () => {
    expect(controlBadge({ owner: "ai", task: "클릭하는 중", ai_waiting: false })).toEqual({
      who: "ai",
      text: "AI is driving: 클릭하는 중",
      takeBack: true,
      handBack: false,
    });
    expect(controlBadge({ owner: "human", task: "", ai_waiting: true })).toMatchObject({
      who: "you",
      text: "You are driving — the AI is waiting",
      takeBack: false,
      handBack: true,
    });
    expect(controlBadge({ owner: "idle", task: "", ai_waiting: false })).toMatchObject({ who: "nobody", takeBack: false, handBack: false });
  });
});

describe("acceptFrame", () => {
  const src = "data:image/jpeg;base64,/9j/";
  it("takes only this browser's JPEG frames", () => {
    expect(acceptFrame({ key: "/ws", src, w: 800, h: 600 }, "/ws", null)).toEqual({ src, w: 800, h: 600 });
    expect(acceptFrame({ key: "/other", src, w: 800, h: 600 }, "/ws", null)).toBeNull();
    expect(acceptFrame({ key: "/ws", src: "javascript:alert(1)", w: 1, h: 1 }, "/ws", null)).toBeNull();
    expect(acceptFrame(null, "/ws", null)).toBeNull();
  });
  it("keeps the previous size when a frame gives none", () => {
    expect(acceptFrame({ key: "", src, w: 0, h: 0 }, "", { src, w: 1280, h: 800 })).toEqual({ src, w: 1280, h: 800 });
  });
});

describe("tabs", () => {
  it("names a tab by its title, else its address", () => {
    expect(tabLabel({ id: 1, title: " News ", url: "https://a.test/", active: true })).toBe("News");
    expect(tabLabel({ id: 1, title: "", url: "https://a.test/", active: true })).toBe("https://a.test/");
    expect(tabLabel({ id: 1, title: "", url: "about:blank", active: true })).toBe("New tab");
  });
  it("reads only this browser's tab announcements", () => {
    const tabs = [{ id: 1, title: "T", url: "u", active: true }];
    expect(tabsFor({ key: "/ws", tabs }, "/ws")).toEqual(tabs);
    expect(tabsFor({ key: "/x", tabs }, "/ws")).toBeNull();
    expect(tabsFor({ key: "/ws" }, "/ws")).toBeNull();
  });
});

describe("pagePoint", () => {
  // A 1000 × 1000 box showing a 1280 × 800 frame: drawn 1000 × 625, bars of 187.5 above and below.
  const box = { left: 100, top: 50, width: 1000, height: 1000 };
  it("scales a position on the drawn frame to the frame's pixels", () => {
    expect(pagePoint(100, 50 + 187.5, box, 1280, 800)).toEqual({ x: 0, y: 0 });
    expect(pagePoint(600, 550, box, 1280, 800)).toEqual({ x: 640, y: 400 });
    expect(pagePoint(1100, 50 + 812.5, box, 1280, 800)).toEqual({ x: 1280, y: 800 });
  });
  it("drops positions on the bars and outside the box", () => {
    expect(pagePoint(600, 100, box, 1280, 800)).toBeNull();
    expect(pagePoint(600, 1000, box, 1280, 800)).toBeNull();
    expect(pagePoint(50, 550, box, 1280, 800)).toBeNull();
    expect(pagePoint(600, 550, { left: 0, top: 0, width: 0, height: 0 }, 1280, 800)).toBeNull();
    expect(pagePoint(Number.NaN, 550, box, 1280, 800, true)).toBeNull();
  });
  it("gives the nearest point of the frame when asked to", () => {
    expect(pagePoint(600, 100, box, 1280, 800, true)).toEqual({ x: 640, y: 0 });
    expect(pagePoint(2000, 2000, box, 1280, 800, true)).toEqual({ x: 1280, y: 800 });
  });
  it("puts the bars on the sides of a frame taller than the box", () => {
    // 400 × 800 frame in a 1000 × 1000 box: drawn 500 × 1000, bars of 250 left and right.
    expect(pagePoint(100 + 250 + 250, 50 + 500, box, 400, 800)).toEqual({ x: 200, y: 400 });
    expect(pagePoint(100 + 200, 550, box, 400, 800)).toBeNull();
  });
});

describe("cursorFor", () => {
  it("keeps the known cursors, turns pointer-like ones into pointer and everything else into default", () => {
    const cases: [unknown, string][] = [
      ["pointer", "pointer"], ["text", "text"], ["grabbing", "grabbing"], ["not-allowed", "not-allowed"], ["wait", "wait"],
      ["-webkit-pointer", "pointer"], ["auto", "default"], ["", "default"], ["zoom-in", "default"], [null, "default"],
    ];
    for (const [answer, cursor] of cases) expect(cursorFor(answer)).toBe(cursor);
  });
});

describe("view size and zoom", () => {
  it("asks for 1280 wide at the panel's aspect ratio, at least 240 tall", () => {
    expect(viewportFor(1000, 500)).toEqual({ width: 1280, height: 640 });
    expect(viewportFor(2000, 100)).toEqual({ width: 1280, height: 240 });
    expect(viewportFor(0, 0)).toEqual({ width: 1280, height: 800 });
    expect(viewportFor(999, 700)).toEqual({ width: 1280, height: 897 });
  });
  it("sends a size again only after a change of 3 pixels or more", () => {
    expect(sizeChanged(null, { width: 1280, height: 640 })).toBe(true);
    expect(sizeChanged({ width: 1280, height: 640 }, { width: 1280, height: 642 })).toBe(false);
    expect(sizeChanged({ width: 1280, height: 640 }, { width: 1280, height: 643 })).toBe(true);
    expect(sizeChanged({ width: 1280, height: 640 }, { width: 1277, height: 640 })).toBe(true);
  });
  it("zooms in on wheel up, out otherwise, within 0.3 and 5", () => {
    expect(wheelZoom(1, -1)).toBeCloseTo(1.1);
    expect(wheelZoom(1, 1)).toBeCloseTo(1 / 1.1);
    expect(wheelZoom(1, 0)).toBeCloseTo(1 / 1.1);
    expect(wheelZoom(4.9, -1)).toBe(5);
    expect(wheelZoom(0.31, 3)).toBe(0.3);
  });
});

describe("keys and composition", () => {
  it("sends only the thirteen editing and moving keys as key presses", () => {
    for (const key of ["Enter", "Backspace", "Tab", "Escape", "Delete", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"])
      expect(isPageKey(key)).toBe(true);
    for (const key of ["enter", "a", " ", "Shift", "F5", "Insert"]) expect(isPageKey(key)).toBe(false);
  });
  it("counts code points, not UTF-16 units", () => {
    expect(codePoints("한")).toBe(1);
    expect(codePoints("😀a")).toBe(2);
    expect(codePoints("")).toBe(0);
  });
  it("replaces what the previous step composed and sends the end only when it differs", () => {
    const ime = new Composition();
    expect(ime.active).toBe(false);
    ime.start();
    expect(ime.active).toBe(true);
    expect(ime.update("ㅎ")).toEqual({ back: 0, text: "ㅎ" });
    expect(ime.update("하")).toEqual({ back: 1, text: "하" });
    expect(ime.update("한")).toEqual({ back: 1, text: "한" });
    expect(ime.end("한")).toBeNull();
    expect(ime.active).toBe(false);
    ime.start();
    expect(ime.update("ㄱ")).toEqual({ back: 0, text: "ㄱ" });
    expect(ime.end("국")).toEqual({ back: 1, text: "국" });
    ime.start();
    expect(ime.update("😀")).toEqual({ back: 0, text: "😀" });
    expect(ime.end("")).toEqual({ back: 1, text: "" });
  });
});

describe("sendQueue", () => {
  it("sends each only after the previous one was answered, also after a failure", async () => {
    const order: string[] = [];
    let finishFirst: () => void = () => undefined;
    const queue = sendQueue();
    const first = queue(() => new Promise<string>((resolve) => {
      order.push("first sent");
      finishFirst = () => resolve("one");
    }));
    const failing = queue(() => {
      order.push("second sent");
      return Promise.reject(new Error("no session"));
    });
    const third = queue(() => {
      order.push("third sent");
      return Promise.resolve(3);
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(order).toEqual(["first sent"]);
    finishFirst();
    expect(await first).toBe("one");
    expect(await failing).toBeUndefined();
    expect(await third).toBe(3);
    expect(order).toEqual(["first sent", "second sent", "third sent"]);
  });
});
