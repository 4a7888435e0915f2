// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { handleAiFileEdit, handleApplyEditReload, type AgentEventDeps } from "./agentEvents";
import type { NoticeAction } from "../base/notices";
import { TabStore } from "../base/tabs";

function setup(disk: Record<string, string>) {
  const tabs = new TabStore();
  const notices: { text: string; action?: NoticeAction }[] = [];
  const replaced: string[] = [];
  const deps: AgentEventDeps = {
    tabs,
    readText: vi.fn(async (path: string) => {
      if (!(path in disk)) throw new Error(`Failed to read file ${path}: No such file or directory`);
      return disk[path];
    }),
    notice: (text, action) => notices.push({ text, action }),
    textReplaced: (tab) => replaced.push(`${tab.id}:${tab.text}`),
  };
  return { tabs, deps, notices, replaced };
}

describe("corvane:apply-edit-reload", () => {
  it("reads the file again and shows it as saved", async () => {
    const { tabs, deps, replaced } = setup({ "/w/a.md": "new" });
    const tab = tabs.open("/w/a.md", { type: "md", kind: "markdown", source: "workspace" });
    tabs.loaded(tab.id, { text: "old" });
    await handleApplyEditReload("/w/a.md", deps);
    expect([tab.text, tab.savedText, tab.modified]).toEqual(["new", "new", false]);
    expect(replaced).toEqual([`${tab.id}:new`]);
  });

  it("does nothing when no tab shows the path", async () => {
    const { tabs, deps } = setup({ "/w/b.md": "x" });
    tabs.open("/w/a.md", { type: "md", kind: "markdown", source: "workspace" });
    await handleApplyEditReload("/w/b.md", deps);
    await handleApplyEditReload(42, deps);
    expect(deps.readText).not.toHaveBeenCalled();
  });

  it("sets unsaved edits aside with a way to bring them back", async () => {
    const { tabs, deps, notices } = setup({ "/w/a.md": "agent" });
    const tab = tabs.open("/w/a.md", { type: "md", kind: "markdown", source: "workspace" });
    tabs.loaded(tab.id, { text: "old" });
    tabs.edit(tab.id, "mine");
    await handleApplyEditReload("/w/a.md", deps);
    expect([tab.text, tab.modified]).toEqual(["agent", false]);
    expect(notices).toHaveLength(1);
    notices[0].action!.run();
    expect([tab.text, tab.savedText, tab.modified]).toEqual(["mine", "agent", true]);
  });

  it("keeps the tab as it was when the file cannot be read, and says why", async () => {
    const { tabs, deps, notices } = setup({});
    const tab = tabs.open("/w/gone.md", { type: "md", kind: "markdown", source: "workspace" });
    tabs.loaded(tab.id, { text: "old" });
    await handleApplyEditReload("/w/gone.md", deps);
    expect(tab.text).toBe("old");
    expect(notices[0].text).toContain("No such file");
  });
});

describe("corvane:ai-file-edit", () => {
  it("names the last path component", () => {
    const notices: string[] = [];
    handleAiFileEdit({ path: "/w/docs/<img src=x onerror=alert(1)>.md" }, { notice: (t) => notices.push(t) });
    expect(notices).toEqual(["AI edited <img src=x onerror=alert(1)>.md"]);
  });

  it.each([null, "a.md", { path: 3 }, { path: "" }, {}])("ignores %j", (payload) => {
    const notices: string[] = [];
    handleAiFileEdit(payload, { notice: (t) => notices.push(t) });
    expect(notices).toEqual([]);
  });
});
