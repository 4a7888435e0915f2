import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

// The one wrapper beside `invoke` that sends a command naming a "live:" address to the home
// desktop: checked against the page's real message channel, with the native side played here.

type Posted = { token: string; cmd: string; args: Record<string, unknown> };
const posted: Posted[] = [];
let reply: (message: Posted) => Promise<unknown> = () => Promise.resolve(null);

let ipc: typeof import("./ipc");
beforeAll(async () => {
  window.__corvane_token = "page-secret";
  window.webkit = { messageHandlers: { ipc: { postMessage: (message: unknown) => {
    posted.push(message as Posted);
    return reply(message as Posted);
  } } } };
  ipc = await import("./ipc");
});

const route = { addr: "100.64.0.2:8788", token: "a".repeat(64) };
let failures: string[] = [];
beforeEach(() => {
  posted.length = 0;
  failures = [];
  reply = () => Promise.resolve(null);
  ipc.setLiveRoute({ route: () => route, failed: (text) => failures.push(text), notConnected: () => "no home desktop" });
});

describe("invokeRouted", () => {
  const cases: { name: string; cmd: string; args: Record<string, unknown>; sent: { cmd: string; args: Record<string, unknown> } }[] = [
    {
      name: "a live: workspace goes to the home desktop, the prefix taken off",
      cmd: "workspace_map_list",
      args: { workspacePath: "live:/home/b/ws" },
      sent: { cmd: "live_invoke", args: { ...route, name: "workspace_map_list", args: { workspacePath: "/home/b/ws" } } },
    },
    {
      name: "every live: argument loses its prefix, other values stay",
      cmd: "transcript_place_beside",
      args: { audioPath: "live:/ws/a.m4a", docPath: "live:/ws/a.md", limit: 3, note: "live" },
      sent: { cmd: "live_invoke", args: { ...route, name: "transcript_place_beside", args: { audioPath: "/ws/a.m4a", docPath: "/ws/a.md", limit: 3, note: "live" } } },
    },
    {
      name: "a local path stays on this machine",
      cmd: "workspace_map_list",
      args: { workspacePath: "/home/a/ws" },
      sent: { cmd: "workspace_map_list", args: { workspacePath: "/home/a/ws" } },
    },
    {
      name: "only a string that starts with the prefix counts",
      cmd: "read_file",
      args: { path: "/ws/live:notes.md", nested: { path: "live:/x" } },
      sent: { cmd: "read_file", args: { path: "/ws/live:notes.md", nested: { path: "live:/x" } } },
    },
    {
      name: "the live commands themselves are never routed again",
      cmd: "live_fs_read",
      args: { addr: route.addr, token: route.token, path: "live:/ws/a.md" },
      sent: { cmd: "live_fs_read", args: { addr: route.addr, token: route.token, path: "live:/ws/a.md" } },
    },
  ];
  it.each(cases)("$name", async ({ cmd, args, sent }) => {
    await ipc.invokeRouted(cmd, args);
    expect(posted).toEqual([{ token: "page-secret", ...sent }]);
  });

  it("answers with the other desktop's value", async () => {
    reply = () => Promise.resolve({ built: true, documents: [], relations: [] });
    await expect(ipc.invokeRouted("workspace_map_list", { workspacePath: "live:/ws" })).resolves.toEqual({ built: true, documents: [], relations: [] });
  });

  it("shows the other desktop's refusal as a notice and rejects with it", async () => {
    const refusal = "passthrough: `workspace_map_build` is not on the allowlist";
    reply = () => Promise.reject(refusal);
    await expect(ipc.invokeRouted("workspace_map_build", { workspacePath: "live:/ws" })).rejects.toThrow(refusal);
    expect(failures).toEqual([refusal]);
  });

  it("without a connection sends nothing and says so", async () => {
    ipc.setLiveRoute({ route: () => undefined });
    await expect(ipc.invokeRouted("workspace_map_list", { workspacePath: "live:/ws" })).rejects.toThrow("no home desktop");
    expect(posted).toEqual([]);
    expect(failures).toEqual(["no home desktop"]);
  });

  it("a local command's failure is no notice of the live connection", async () => {
    reply = () => Promise.reject("read failed");
    await expect(ipc.invokeRouted("read_file", { path: "/ws/a.md" })).rejects.toThrow("read failed");
    expect(failures).toEqual([]);
  });
});

describe("invokeLive", () => {
  it("names the command and passes its arguments unchanged", async () => {
    await ipc.invokeLive("browser_relay_frame", { since: 7 });
    expect(posted).toEqual([{ token: "page-secret", cmd: "live_invoke", args: { ...route, name: "browser_relay_frame", args: { since: 7 } } }]);
  });
});

describe("before exit", () => {
  it("waits for every handler, a failing one included, and no longer for one taken back", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const finished: string[] = [];
    let release: () => void = () => undefined;
    const slow = new Promise<void>((resolve) => (release = resolve));
    const offSlow = ipc.onBeforeExit(() => slow.then(() => finished.push("slow")));
    const offFailing = ipc.onBeforeExit(() => {
      throw new Error("disk full");
    });
    const offGone = ipc.onBeforeExit(() => finished.push("gone"));
    offGone();

    let settled = false;
    const done = window.__corvane_before_exit!().then((value) => {
      settled = true;
      return value;
    });
    await Promise.resolve();
    expect(settled).toBe(false);
    release();
    expect(await done).toBeNull();
    expect(finished).toEqual(["slow"]);
    expect(String(logged.mock.calls[0]?.[1])).toContain("disk full");
    logged.mockRestore();
    offSlow();
    offFailing();
  });

  it("cannot be replaced by a later script of the page", () => {
    const own = window.__corvane_before_exit;
    expect(() => {
      (window as { __corvane_before_exit?: unknown }).__corvane_before_exit = () => Promise.resolve(null);
    }).toThrow();
    expect(window.__corvane_before_exit).toBe(own);
  });
});
