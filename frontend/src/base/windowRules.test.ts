// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { WindowRow } from "./native";
import { actingWindow, minutesOfDay, nextWindow, noticeLine } from "./windowRules";

const row = (label: string, focused = false, visible = true): WindowRow => ({
  label,
  workspace_path: null,
  workspace_name: label,
  is_focused: focused,
  is_visible: visible,
  is_minimized: false,
});

// Every main window hears the item and decides from the same list; count those that act.
function actors(rows: WindowRow[]): string[] {
  return rows.filter((r) => r.label.startsWith("main")).map((r) => r.label).filter((label) => actingWindow(rows) === label);
}

describe("items every main window hears", () => {
  it.each([
    ["the focused main window", [row("main"), row("main-2", true), row("main-3")], ["main-2"]],
    ["the first main window when none has the focus", [row("main-3"), row("main"), row("main-2")], ["main"]],
    ["the first label when there is no window main", [row("main-9"), row("main-10")], ["main-10"]],
    ["a main window when only another kind of window has the focus", [row("aside", true), row("main-2"), row("tray-popover", true)], ["main-2"]],
    ["a visible window over a hidden focused one", [row("main", true, false), row("main-2")], ["main-2"]],
  ])("are carried out once, by %s", (_, rows, expected) => {
    expect(actors(rows)).toEqual(expected);
  });

  it("has no actor without main windows", () => {
    expect(actingWindow([row("aside", true)])).toBeUndefined();
  });

  it("cycles through the main windows in a stable order, wrapping around", () => {
    const rows = [row("main-2"), row("main", true), row("aside"), row("main-3")];
    expect(nextWindow(rows, "main")).toBe("main-2");
    expect(nextWindow(rows, "main-3")).toBe("main");
    expect(nextWindow([row("main")], "main")).toBeUndefined();
  });
});

describe("notices", () => {
  it("shows the title and the first line of the body", () => {
    expect(noticeLine("Build finished", "\n  all 12 targets\nsecond line")).toBe("Build finished — all 12 targets");
    expect(noticeLine("Only a title", "")).toBe("Only a title");
    expect(noticeLine("", "body only")).toBe("body only");
  });

  it("carries the local time of day in minutes", () => {
    expect(minutesOfDay(new Date(2026, 0, 1, 0, 0))).toBe(0);
    expect(minutesOfDay(new Date(2026, 0, 1, 23, 59))).toBe(1439);
  });
});
