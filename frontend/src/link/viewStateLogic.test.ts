// @vitest-environment node
import { describe, expect, it } from "vitest";
import { restoreViewState, snapshotOf } from "./viewStateLogic";

function recorder(missing: readonly string[] = []) {
  const calls: string[] = [];
  let next = 1;
  return {
    calls,
    deps: {
      open: async (path: string) => {
        calls.push(`open ${path}`);
        if (missing.includes(path)) throw new Error("gone");
        return `t${next++}`;
      },
      activate: (id: string) => void calls.push(`activate ${id}`),
      setViewMode: (mode: string) => void calls.push(`mode ${mode}`),
    },
  };
}

describe("view_state_restore", () => {
  const snapshot = {
    tabs: [
      { id: "t7", file_path: "/w/a.md" },
      { id: "t8", file_path: null },
      { id: "t9", file_path: "/w/gone.md" },
      { id: "t10", file_path: "/w/c.md" },
    ],
    active_tab_id: "t10",
    view_mode: "dual",
  };

  it("opens every tab's file in order, then activates, then sets the mode", async () => {
    const { calls, deps } = recorder(["/w/gone.md"]);
    const result = await restoreViewState(snapshot, deps);
    expect(calls).toEqual(["open /w/a.md", "open /w/gone.md", "open /w/c.md", "activate t2", "mode dual"]);
    expect(result).toEqual({ restored_count: 2, missing_count: 1, missing: ["/w/gone.md"] });
  });

  it.each([
    ["the active file wins over the active id", { ...snapshot, active_tab_file_path: "/w/a.md" }, "activate t1"],
    ["an active tab whose file is missing activates nothing", { ...snapshot, active_tab_id: "t9" }, undefined],
    ["an unknown view mode is not applied", { ...snapshot, view_mode: "gallery" }, "activate t2"],
  ])("%s", async (_name, input, lastCall) => {
    const { calls, deps } = recorder(["/w/gone.md"]);
    await restoreViewState(input, deps);
    const after = calls.filter((c) => !c.startsWith("open"));
    expect(after.filter((c) => c.startsWith("activate"))[0]).toBe(lastCall);
    if (input.view_mode === "gallery") expect(after.some((c) => c.startsWith("mode"))).toBe(false);
  });

  it("takes the args' snapshot member, else the args themselves", () => {
    const inner = { tabs: [] };
    expect(snapshotOf({ snapshot: inner })).toBe(inner);
    const flat = { tabs: [], snapshot: null };
    expect(snapshotOf(flat)).toBe(flat);
  });

  it("answers empty counts for a snapshot without tabs", async () => {
    const { deps } = recorder();
    expect(await restoreViewState({ tabs: "nope" }, deps)).toEqual({ restored_count: 0, missing_count: 0, missing: [] });
  });
});
