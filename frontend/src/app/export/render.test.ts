// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { NoticeStore } from "../../base/notices";
import { settle } from "../../base/textsTesting";
import type { Workbench } from "../workbench";
import { installProjectRender, renderCall, renderProject, renderTargetOf } from "./render";

vi.mock("../../ipc", () => ({ invoke: () => Promise.resolve(null), listen: () => () => undefined }));

describe("what Render MP4 renders", () => {
  it.each([
    ["/w/intro/index.html", { kind: "hyperframes", dir: "/w/intro" }],
    ["/w/intro/scene.HTM", { kind: "hyperframes", dir: "/w/intro" }],
    ["/w/promo/src/project.ts", { kind: "revideo", dir: "/w/promo" }],
    ["/w/promo/src/project.tsx", { kind: "revideo", dir: "/w/promo" }],
    ["/w/promo/lib/project.ts", undefined],
    ["/w/promo/src/render.ts", undefined],
    ["/w/notes.md", undefined],
    ["/w/htmlnote", undefined],
  ])("%s: %j", (path, target) => {
    expect(renderTargetOf(path)).toEqual(target);
  });

  it("calls each render as it takes its folder", () => {
    expect(renderCall({ kind: "hyperframes", dir: "/w/a" }, 5)).toEqual(["hyperframes_render", { jobId: 5, req: { dir: "/w/a" } }]);
    expect(renderCall({ kind: "revideo", dir: "/w/b" }, 6)).toEqual(["revideo_render", { jobId: 6, dir: "/w/b" }]);
  });
});

function setup(answer: (emit: (payload: unknown) => void, jobId: number) => Promise<unknown>) {
  const expiries: number[] = [];
  const notices = new NoticeStore(6000, (_fn, ms) => void expiries.push(ms));
  const calls: [string, unknown][] = [];
  const opened: string[] = [];
  const shown: string[] = [];
  notices.subscribe((list) => {
    const text = list.at(-1)?.text;
    if (text !== undefined && shown.at(-1) !== text) shown.push(text);
  });
  let handler: ((payload: unknown) => void) | undefined;
  const deps = {
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "video_edit_cancel") return null;
      return answer((payload) => handler?.(payload), 41);
    },
    listen: (_name: string, h: (payload: unknown) => void) => {
      handler = h;
      return () => (handler = undefined);
    },
    errorText: (error: unknown) => (error instanceof Error ? error.message : String(error)),
    nextId: () => 41,
    notices,
    open: (path: string) => opened.push(path),
  };
  return { deps, notices, calls, opened, shown, expiries, listening: () => handler !== undefined };
}

describe("a project render", () => {
  it("follows the render's newest line in one notice and opens the video", async () => {
    const page = setup(async (emit, jobId) => {
      emit({ jobId, line: "bundling…" });
      emit({ jobId: jobId + 1, line: "another job" });
      emit({ jobId, line: "frame 30/60" });
      return "/w/intro/renders/out.MP4";
    });
    expect(await renderProject({ kind: "hyperframes", dir: "/w/intro" }, page.deps)).toBe("done");
    expect(page.shown).toEqual(["Rendering intro…", "intro: bundling…", "intro: frame 30/60", "Rendered → out.MP4"]);
    expect(page.notices.notices.length).toBe(1);
    expect(page.notices.notices[0].action).toBeUndefined();
    expect(page.opened).toEqual(["/w/intro/renders/out.MP4"]);
    expect(page.calls).toEqual([["hyperframes_render", { jobId: 41, req: { dir: "/w/intro" } }]]);
    expect(page.listening()).toBe(false);
  });

  it("cancels from the notice's action", async () => {
    let reject!: (error: Error) => void;
    const page = setup(() => new Promise((_, r) => (reject = r)));
    const run = renderProject({ kind: "revideo", dir: "/w/promo" }, page.deps);
    await settle();
    const notice = page.notices.notices[0];
    expect(notice.action?.label).toBe("Cancel");
    notice.action!.run();
    await settle();
    expect(page.calls.at(-1)).toEqual(["video_edit_cancel", { jobId: 41 }]);
    reject(new Error("cancelled"));
    expect(await run).toBe("cancelled");
    expect(page.shown.at(-1)).toBe("Render of promo cancelled");
    expect(page.opened).toEqual([]);
  });

  it("shows a failure as an error, in a notice of its own when the first was closed", async () => {
    let reject!: (error: Error) => void;
    const page = setup(() => new Promise((_, r) => (reject = r)));
    const run = renderProject({ kind: "revideo", dir: "/w/promo" }, page.deps);
    await settle();
    page.notices.dismiss(page.notices.notices[0].id);
    reject(new Error("npm run render exited 1 — a · b"));
    expect(await run).toBe("failed");
    expect(page.notices.notices.map((n) => [n.text, n.kind])).toEqual([["Render of promo failed: npm run render exited 1 — a · b", "error"]]);
  });
});

describe("the tree's Render MP4 item", () => {
  const file = (path: string, file_type = "html") => ({ name: path.split("/").pop()!, path, file_type, modified: "", size: 1 });
  it.each([
    ["an HTML file of this machine", [file("/w/a/index.html")], false, ["Render MP4"]],
    ["a Revideo project file", [file("/w/p/src/project.tsx", "other")], false, ["Render MP4"]],
    ["a folder", [file("/w/a", "folder")], false, []],
    ["two files", [file("/w/a/index.html"), file("/w/b/index.html")], false, []],
    ["a file of a workspace on another machine", [file("/w/a/index.html")], true, []],
    ["a file of a live root", [file("live:phone:/a/index.html")], false, []],
  ])("is offered for %s: %j", async (_, targets, remote, labels) => {
    const wb = { fileMenuExtras: [], remote: remote ? {} : undefined, notices: new NoticeStore(), openFile: async () => undefined } as unknown as Workbench;
    installProjectRender(wb);
    const items = await wb.fileMenuExtras[0](targets);
    expect(items.map((i) => i.label)).toEqual(labels);
  });
});
