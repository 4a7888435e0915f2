// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { PanelHost, PanelJobOutcome } from "./api";
import { jobEndOf, lineFor, runMediaJob, type MediaJobCalls } from "./mediaJob";

describe("a progress event of the page's media jobs", () => {
  it.each([
    [{ jobId: 7, line: "re-encoding cut (2 segment(s))…" }, "re-encoding cut (2 segment(s))…"],
    [{ jobId: 8, line: "another job's line" }, undefined],
    [{ jobId: "7", line: "id as text" }, undefined],
    [{ jobId: 7, line: "" }, undefined],
    [{ jobId: 7, line: 3 }, undefined],
    [{ jobId: 7 }, undefined],
    [null, undefined],
    ["7", undefined],
  ])("%j for job 7 gives %j", (payload, line) => {
    expect(lineFor(7, payload)).toBe(line);
  });
});

describe("how a job's error reads", () => {
  it.each([
    ["cancelled", { kind: "cancelled" }],
    ["moviepy script cancelled by the user", { kind: "cancelled" }],
    ["AI edit needs MoviePy — install it in Settings → Tools (Audio/Video).", { kind: "failed", tools: true }],
    ["Auto-Editor is not installed. Install it with: uv tool install auto-editor (or: pipx install auto-editor / pip install auto-editor)", { kind: "failed", tools: true }],
    ["python3 not found — install Python + moviepy.", { kind: "failed", tools: true }],
    ["ffmpeg not found — install it to render edits.", { kind: "failed", tools: true }],
    ["moviepy script exited 1", { kind: "failed", tools: false }],
    ["video not found: /v/a.mp4 — AI edit needs MoviePy", { kind: "failed", tools: false }],
  ])("%j", (text, end) => {
    expect(jobEndOf(text)).toMatchObject(end);
    if (end.kind === "failed") expect(jobEndOf(text)).toMatchObject({ text });
  });
});

// A page with a job strip that records what it was told, and a native side the test answers.
function setup(answer: (jobId: number, emit: (payload: unknown) => void) => Promise<unknown>) {
  const strip: { title: string; lines: string[]; outcome?: PanelJobOutcome; cancel: () => void }[] = [];
  const opened: string[] = [];
  const menus: string[] = [];
  const calls: string[] = [];
  const owned: boolean[] = [];
  let handler: ((payload: unknown) => void) | undefined;
  let nextId = 1766102400000000;
  const host: PanelHost = {
    workspaceRoot: () => "/v",
    notice: () => undefined,
    close: () => undefined,
    openPath: (path) => opened.push(path),
    runMenu: (id) => menus.push(id),
    jobs: {
      nextId: () => nextId++,
      begin: (title, cancel) => {
        const entry: (typeof strip)[number] = { title, lines: [], cancel };
        strip.push(entry);
        return { line: (text) => entry.lines.push(text), step: () => undefined, finish: (outcome) => (entry.outcome = outcome) };
      },
    },
  };
  const deps: MediaJobCalls = {
    invoke: async (cmd, args) => {
      calls.push(`${cmd} ${JSON.stringify(args)}`);
      return null;
    },
    listen: (_name, h) => {
      handler = h;
      return () => (handler = undefined);
    },
    errorText: (error) => (error instanceof Error ? error.message : String(error)),
    ownJob: (cancel) => owned.push(cancel !== undefined),
  };
  const report: string[] = [];
  const run = (options?: { open?: boolean }) =>
    runMediaJob(host, deps, "Render a.mp4", (jobId) => answer(jobId, (payload) => handler?.(payload)), {
      line: (text) => report.push(`line ${text}`),
      done: (output) => report.push(`done ${output}`),
      cancelled: () => report.push("cancelled"),
      failed: (text, tools) => report.push(`failed ${text} ${tools}`),
    }, options);
  return { host, strip, opened, menus, calls, owned, report, run, listening: () => handler !== undefined };
}

describe("a media job of a panel", () => {
  it("leaves a written file it was told not to open to the panel", async () => {
    const page = setup(async () => "/v/a.srt");
    expect(await page.run({ open: false })).toBe("done");
    expect(page.opened).toEqual([]);
    expect(page.report).toEqual(["done /v/a.srt"]);
  });

  it("shows its own lines, opens the written file and lets go of the event", async () => {
    const page = setup(async (jobId, emit) => {
      emit({ jobId, line: "rendering 2 edit(s) + 1 overlay(s)…" });
      emit({ jobId: jobId + 1, line: "someone else's job" });
      emit({ jobId, line: "frame=  10" });
      return "/v/a_edit.mp4";
    });
    expect(await page.run()).toBe("done");
    expect(page.strip.map((s) => [s.title, s.lines, s.outcome])).toEqual([
      ["Render a.mp4", ["rendering 2 edit(s) + 1 overlay(s)…", "frame=  10"], { kind: "done" }],
    ]);
    expect(page.opened).toEqual(["/v/a_edit.mp4"]);
    expect(page.report).toEqual(["line rendering 2 edit(s) + 1 overlay(s)…", "line frame=  10", "done /v/a_edit.mp4"]);
    expect(page.listening()).toBe(false);
    expect(page.owned).toEqual([true, false]);
  });

  it("listens before the job starts, so its first line is never lost", async () => {
    let heard = false;
    const page = setup(async () => {
      heard = page.listening();
      return "/v/x.mp4";
    });
    await page.run();
    expect(heard).toBe(true);
  });

  it("Cancel asks the native side to stop this job's id; the answer shows as cancelled", async () => {
    let release!: (error: Error) => void;
    let id = 0;
    const page = setup((jobId) => {
      id = jobId;
      return new Promise((_, reject) => (release = reject));
    });
    const done = page.run();
    page.strip[0]!.cancel();
    await Promise.resolve();
    expect(page.calls).toEqual([`video_edit_cancel {"jobId":${id}}`]);
    release(new Error("cancelled"));
    expect(await done).toBe("cancelled");
    expect(page.strip[0]!.outcome).toEqual({ kind: "cancelled" });
    expect(page.opened).toEqual([]);
  });

  it("a missing tool comes with the way to the settings' Tools section; other errors as they are", async () => {
    const missing = setup(() => Promise.reject(new Error("AI edit needs MoviePy — install it in Settings → Tools (Audio/Video).")));
    expect(await missing.run()).toBe("failed");
    const outcome = missing.strip[0]!.outcome;
    expect(outcome).toMatchObject({ kind: "failed", text: "AI edit needs MoviePy — install it in Settings → Tools (Audio/Video)." });
    if (outcome?.kind === "failed") outcome.action?.run();
    expect(missing.menus).toEqual(["open_tools_settings"]);

    const failed = setup(() => Promise.reject(new Error("moviepy script exited 1")));
    expect(await failed.run()).toBe("failed");
    expect(failed.strip[0]!.outcome).toEqual({ kind: "failed", text: "moviepy script exited 1" });
    expect(failed.report).toEqual(["failed moviepy script exited 1 false"]);
  });

  it("each job takes a new id from the page's source", async () => {
    const ids: number[] = [];
    const page = setup(async (jobId) => {
      ids.push(jobId);
      return "";
    });
    await page.run();
    await page.run();
    expect(ids[1]).toBeGreaterThan(ids[0]!);
    expect(page.opened).toEqual([]);
    expect(page.report).toEqual(["done undefined", "done undefined"]);
  });

  it("a window without the job strip starts nothing", async () => {
    const page = setup(async () => "/v/x.mp4");
    delete page.host.jobs;
    expect(await page.run()).toBe("unavailable");
    expect(page.calls).toEqual([]);
  });
});
