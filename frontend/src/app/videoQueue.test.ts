import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: [string, unknown][] = [];
const handlers = new Map<string, (payload: unknown) => void>();
let queue: unknown[] = [];
vi.mock("../ipc", () => ({
  invoke: (cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    return Promise.resolve(cmd === "video_queue_status" ? queue : null);
  },
  listen: (name: string, handler: (payload: unknown) => void) => {
    handlers.set(name, handler);
    return () => handlers.delete(name);
  },
}));

const { installVideoQueue, QUEUE_PANEL_ID } = await import("./videoQueue");
const { settle } = await import("../base/textsTesting");
const { progressLines } = await import("../base/videoGen");

function job(id: number, status: string) {
  return { id, label: "l", provider: "runway", status, output: null, error: null, price: "", req: null, handle: null };
}

describe("the video queue's place in the page", () => {
  beforeEach(() => {
    calls.length = 0;
    handlers.clear();
    queue = [];
  });

  const world = () => {
    const open = new Set<string>();
    const frame = {
      show: vi.fn(async (id: string) => void open.add(id)),
      isOpen: (id: string) => open.has(id),
      close: vi.fn((id: string) => void open.delete(id)),
    };
    const routes = new Map<string, () => unknown>();
    const wb = { router: { register: (id: string, run: () => unknown) => (routes.set(id, run), () => void routes.delete(id)) }, statusExtras: [] as HTMLElement[], renderStatus: vi.fn(), onWorkspaceOpened: [] as ((root: string) => void)[] };
    const uninstall = installVideoQueue(wb, frame);
    return { wb, frame, routes, uninstall, button: () => wb.statusExtras.find((b) => b.id === "toggle-video-queue")! };
  };

  it("resumes each workspace's queue once and counts the jobs that wait or run", async () => {
    const { wb, button } = world();
    queue = [job(1, "running"), job(2, "done")];
    for (const root of ["/a", "/a", "/b"]) wb.onWorkspaceOpened.forEach((hook) => hook(root));
    await settle();
    expect(calls.filter(([cmd]) => cmd === "video_queue_resume")).toEqual([
      ["video_queue_resume", { cwd: "/a" }],
      ["video_queue_resume", { cwd: "/b" }],
    ]);
    expect(button().textContent).toBe("Videos (1)");
    handlers.get("video-queue:update")!([job(1, "queued"), job(2, "running"), job(3, "failed")]);
    expect(button().textContent).toBe("Videos (2)");
    handlers.get("video-queue:update")!([job(3, "failed")]);
    expect(button().textContent).toBe("Videos");
  });

  it("keeps each job's newest progress line while the tray is closed, until uninstalled", () => {
    const { frame, uninstall } = world();
    const progress = handlers.get("video-edit:progress")!;
    const lines: [number, string][] = [[1000001, "대기열 2번…"], [1000002, "이전 작업 재개 중…"], [1000001, "생성 중…"]];
    for (const [jobId, line] of lines) progress({ jobId, line });
    expect(frame.show).not.toHaveBeenCalled();
    expect(progressLines().get(1000001)).toBe("생성 중…");
    expect(progressLines().get(1000002)).toBe("이전 작업 재개 중…");
    for (let id = 1; id <= 250; id += 1) progress({ jobId: id, line: `line ${id}` });
    expect(progressLines().size).toBe(200);
    expect(progressLines().get(250)).toBe("line 250");
    expect(progressLines().has(1000001)).toBe(false);
    uninstall();
    expect(handlers.has("video-edit:progress")).toBe(false);
  });

  it("the status-line button toggles the tray, and uninstalling takes it away", async () => {
    const { wb, frame, routes, uninstall, button } = world();
    // The panels' hand-overs open without toggling.
    await routes.get("show_video_queue")!();
    await routes.get("show_video_queue")!();
    expect(frame.isOpen(QUEUE_PANEL_ID)).toBe(true);
    frame.close(QUEUE_PANEL_ID);
    frame.close.mockClear();
    button().click();
    await settle();
    expect(frame.show).toHaveBeenCalledWith(QUEUE_PANEL_ID);
    button().click();
    expect(frame.close).toHaveBeenCalledWith(QUEUE_PANEL_ID);
    uninstall();
    expect(wb.statusExtras).toEqual([]);
    expect(routes.size).toBe(0);
    expect(wb.onWorkspaceOpened).toEqual([]);
    expect(handlers.has("video-queue:update")).toBe(false);
  });
});
