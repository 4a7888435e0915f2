// @vitest-environment node
import { describe, expect, it } from "vitest";
import { freshRecord, isReadOnlyError, MetaSaver, recordWith, restoreFromRecord, type WorkspaceRecord } from "./meta";
import { FakeTimers } from "./fakeTimers";

const root = "/w/My Notes";

const stored: WorkspaceRecord = {
  schema_version: 1,
  created_at: "2026-01-01T00:00:00Z",
  last_accessed_at: "2026-01-02T00:00:00Z",
  tabs: [
    { rel_path: "a.md", type: "md", active: false, scroll_y: 0.25, line_ending: "crlf" },
    { rel_path: "sub/b.html", type: "html", active: true, scroll_y: 0 },
    { rel_path: "../escape.md", type: "md", active: false, scroll_y: 0 },
  ],
  out_of_workspace_tabs: [{ abs_path: "/etc/hosts", type: "", active: false }],
  terminal: { position: "right", height: 240, width: 420, tab_counter: 2, tabs: [{ title: "zsh", preset: "shell" }] },
  ai_threads: [{ id: 1 }],
  viewer: { zoom_override: 130, future_member: true },
  sidebar: { width: 260, scroll_top: 40 },
  browser: { tabs: ["https://example.com"], active: 0 },
  sidebar_split_ratio: 0.05,
  region_captures: [],
  profiles: { hyperframes: { active: true, settings: {} } },
  theme: "paper",
};

describe("workspace record", () => {
  it("restores tabs, zoom and the clamped split, never a path outside the workspace", () => {
    const restored = restoreFromRecord(stored, root);
    expect(restored.tabs).toEqual([
      { path: "/w/My Notes/a.md", type: "md", active: false, scrollY: 0.25, source: "workspace" },
      { path: "/w/My Notes/sub/b.html", type: "html", active: true, scrollY: 0, source: "workspace" },
      { path: "/etc/hosts", type: "md", active: false, scrollY: 0, source: "outside" },
    ]);
    expect(restored.zoom).toBe(130);
    expect(restored.sidebarSplitRatio).toBe(0.12);
    expect(restoreFromRecord({ ...stored, sidebar_split_ratio: 4 }, root).sidebarSplitRatio).toBe(1);
  });

  it("carries every member it does not own through a save unchanged", () => {
    const tabs = restoreFromRecord(stored, root).tabs.map((t) => ({ ...t }));
    const next = recordWith(stored, root, { tabs, zoom: 130, sidebarSplitRatio: 0.3 });
    for (const member of ["created_at", "terminal", "ai_threads", "sidebar", "browser", "profiles", "theme", "region_captures"])
      expect(next[member], member).toEqual(stored[member]);
    expect(next.viewer).toEqual({ zoom_override: 130, future_member: true });
    // A tab member this page does not set stays with its tab.
    expect((next.tabs as { line_ending?: string }[])[0].line_ending).toBe("crlf");
  });

  it("round-trips the page's own state", () => {
    const tabs = [
      { path: "/w/My Notes/notes/한글.md", type: "md", source: "workspace", scrollY: 0.5, active: true },
      { path: "/tmp/out.log", type: "text", source: "outside", scrollY: 0, active: false },
      { path: "", type: "text", source: "untitled", scrollY: 0, active: false },
      { path: "/w/My Notes/x", type: "", source: "workspace", scrollY: 0, active: false },
    ];
    const record = recordWith(freshRecord(new Date(0)), root, { tabs, zoom: 90, sidebarSplitRatio: 0.2 });
    expect(record.tabs).toEqual([
      { rel_path: "notes/한글.md", type: "md", active: true, scroll_y: 0.5 },
      { rel_path: "x", type: "md", active: false, scroll_y: 0 },
    ]);
    expect(record.out_of_workspace_tabs).toEqual([{ abs_path: "/tmp/out.log", type: "text", active: false }]);
    const back = restoreFromRecord(JSON.parse(JSON.stringify(record)), root);
    expect(back.zoom).toBe(90);
    expect(back.sidebarSplitRatio).toBe(0.2);
    expect(back.tabs.map((t) => [t.path, t.active])).toEqual([
      ["/w/My Notes/notes/한글.md", true],
      ["/w/My Notes/x", false],
      ["/tmp/out.log", false],
    ]);
  });

  it("leaves the zoom out at 100 but keeps the viewer's other members", () => {
    const record = recordWith(stored, root, { tabs: [], zoom: 100 });
    expect(record.viewer).toEqual({ future_member: true });
  });
});

describe("record saver", () => {
  function saver(result: () => Promise<void> = () => Promise.resolve()) {
    const timers = new FakeTimers();
    const writes: WorkspaceRecord[] = [];
    const results: (string | undefined)[] = [];
    const s = new MetaSaver(
      (record) => {
        writes.push(record);
        return result();
      },
      (error) => results.push(error),
      timers,
    );
    return { s, timers, writes, results };
  }

  it("saves once, 500 ms after the last change, with the state of that moment", async () => {
    const { s, timers, writes } = saver();
    let version = 0;
    const build = () => ({ schema_version: 1, version });
    for (let i = 0; i < 5; i += 1) {
      version += 1;
      s.schedule(build);
      timers.advance(300);
    }
    expect(writes).toHaveLength(0);
    timers.advance(199);
    expect(writes).toHaveLength(0);
    timers.advance(1);
    await s.flush();
    expect(writes).toHaveLength(1);
    expect(writes[0].version).toBe(5);
    expect(writes[0].last_accessed_at).toBe(new Date(timers.now()).toISOString());
  });

  it("reports a read-only workspace and retries with the next change", async () => {
    let fail = true;
    const { s, timers, writes, results } = saver(() =>
      fail ? Promise.reject(new Error("READ_ONLY: create .corvane dir (/w/.corvane): Permission denied")) : Promise.resolve(),
    );
    s.schedule(() => ({}));
    timers.advance(500);
    await s.flush();
    expect(isReadOnlyError(results[0])).toBe(true);
    fail = false;
    s.schedule(() => ({}));
    timers.advance(500);
    await s.flush();
    expect(writes).toHaveLength(2);
    expect(results[1]).toBeUndefined();
  });

  it("writes a waiting record at once on flush, and nothing after cancel", async () => {
    const { s, timers, writes } = saver();
    s.schedule(() => ({ n: 1 }));
    await s.flush();
    expect(writes).toHaveLength(1);
    s.schedule(() => ({ n: 2 }));
    s.cancel();
    timers.advance(1000);
    await s.flush();
    expect(writes).toHaveLength(1);
  });
});
