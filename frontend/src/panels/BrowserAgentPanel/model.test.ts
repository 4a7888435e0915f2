import { describe, expect, it } from "vitest";
import { acceptFrame, controlBadge, tabLabel, tabsFor } from "./model";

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
