import { afterEach, describe, expect, it, vi } from "vitest";
import { settle } from "../../base/textsTesting";

// This machine's browser beside the relayed one: the browser panel's own view, over this
// machine's session whatever the window's workspace is.

const calls: [string, unknown][] = [];
vi.mock("../../ipc", () => ({
  invoke: (cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    if (cmd === "agent_browser_status") return Promise.resolve({ key: "/local", running: false, recording: false });
    if (cmd === "agent_browser_tabs_for_key") return Promise.resolve([]);
    if (cmd === "browser_control_get") return Promise.resolve({ owner: "idle", task: "", ai_waiting: false });
    return Promise.resolve(null);
  },
  listen: () => () => undefined,
}));

afterEach(() => {
  calls.length = 0;
  document.body.replaceChildren();
});

describe("PadLocalBrowser", () => {
  it.each([
    // A window on the home desktop follows this machine's active session, as the detached browser does.
    { root: "live:/h/ws", setActive: [] },
    { root: undefined, setActive: [] },
    { root: "/ws", setActive: [{ key: "/ws" }] },
  ])("in a window of $root", async ({ root, setActive }) => {
    const { mount } = await import("./index");
    const container = document.createElement("div");
    document.body.append(container);
    const panel = mount(container, { workspaceRoot: () => root, notice: () => undefined, close: () => undefined });
    await settle();
    expect(calls.filter(([cmd]) => cmd === "agent_browser_set_active").map(([, args]) => args)).toEqual(setActive);
    // The browser panel's own view, not a second one.
    expect(container.querySelector(".browser-panel")).not.toBeNull();
    // Its tabs are those of the session this machine names active.
    const asked = calls.filter(([cmd]) => cmd === "agent_browser_tabs_for_key").map(([, args]) => args);
    expect(asked.length).toBeGreaterThan(0);
    expect(new Set(asked.map((a) => JSON.stringify(a)))).toEqual(new Set([JSON.stringify({ key: "/local" })]));
    panel.destroy();
  });
});
