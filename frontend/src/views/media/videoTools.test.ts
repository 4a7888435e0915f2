import { afterEach, describe, expect, it, vi } from "vitest";
import { settle } from "../../base/textsTesting";
import type { ViewHost } from "../../base/view";

vi.mock("../../ipc", () => ({ invoke: () => Promise.resolve(""), listen: () => () => undefined }));

const { mountVideo, VIDEO_TOOLS } = await import("./videoView");

const deps = { read: async () => "", write: async () => undefined, writer: () => null, now: () => new Date(0), warn: () => undefined };
const views: { destroy(): void }[] = [];
afterEach(() => {
  for (const view of views.splice(0)) view.destroy();
  document.body.replaceChildren();
});

async function mount(host: Partial<ViewHost>, readOnly = false) {
  const container = document.createElement("div");
  document.body.append(container);
  const base: ViewHost = { onTextChange: () => undefined, openPath: () => undefined, openExternal: () => undefined, onScroll: () => undefined, notice: () => undefined };
  const doc = { path: "/ws/clip.mp4", kind: "none" as const, workspaceRoot: "/ws", ...(readOnly ? { readOnly: true } : {}) };
  views.push(await mountVideo(container, doc, { ...base, ...host }, { zoom: 100, theme: "light" }, deps));
  await settle();
  return container;
}

describe("the video view's tools row", () => {
  it("raises the editing panels' menu items", async () => {
    const ran: string[] = [];
    const root = await mount({ runMenu: (id) => ran.push(id) });
    const buttons = [...root.querySelectorAll<HTMLButtonElement>(".cv-media-tools button")];
    expect(buttons.map((b) => b.textContent)).toEqual(["Edit…", "Script…", "Transcript…", "Narrate…", "Remove background…", "Stage light…"]);
    for (const b of buttons) b.click();
    expect(ran).toEqual(VIDEO_TOOLS.map(([id]) => id));
    expect(ran).toEqual(["open_video_edit", "video_moviepy", "video_transcript_edit", "video_narrate", "open_remove_bg", "open_stage_light"]);
  });

  it.each([
    ["a page without the panels", {}, false],
    ["a read-only copy", { runMenu: () => undefined }, true],
  ])("is left out in %s", async (_, host, readOnly) => {
    const root = await mount(host, readOnly);
    expect(root.querySelector(".cv-media-tools")).toBeNull();
    expect(root.querySelector(".cv-save-frame")).not.toBeNull();
  });
});
