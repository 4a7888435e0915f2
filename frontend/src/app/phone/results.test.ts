// @vitest-environment node
import { describe, expect, it } from "vitest";
import { readActionItems, readRows } from "../../panels/RecordingsLibraryPanel/model";
import { knownWorkspaces, newestRecordings, phoneRows, RESULTS_LIMIT, resultsFeed, SUMMARY_BYTES, type Workspace } from "./results";

const memo = (path: string, created: number, more: Record<string, unknown> = {}) => ({
  path,
  filename: path.slice(path.lastIndexOf("/") + 1),
  label: "",
  created_at_ms: created,
  size_bytes: 10,
  duration_sec: null,
  has_summary: false,
  status: "raw",
  ...more,
});
const item = (summaryPath: string, line: number, text: string, done = false) => ({
  text,
  done,
  recording_label: "x",
  summary_path: summaryPath,
  line,
  date_ms: 0,
});

describe("a workspace's recordings for the phone", () => {
  const ws: Workspace = { name: "Plans", path: "/ws/plans" };

  it.each([
    [
      "label, length and state as the library has them",
      memo("/ws/plans/.corvane-voice/a.m4a", 5, { label: "standup", duration_sec: 61.5, status: "done" }),
      { title: "standup", durationSec: 61.5, status: "done", date: 5 },
    ],
    [
      "the file name without a label, no length, an unknown state",
      memo("/ws/plans/.corvane-voice/b.m4a", 0, { status: "mystery" }),
      { title: "b.m4a", durationSec: null, status: "raw", date: 0 },
    ],
  ])("%s", (_name, raw, want) => {
    const [got] = phoneRows(ws, { rows: readRows([raw]), items: [] });
    expect(got).toEqual({
      workspace: "/ws/plans",
      workspaceName: "Plans",
      path: raw.path,
      summary: null,
      actionItems: [],
      ...want,
    });
  });

  it("gives each recording the items of its own summary, in the summary's order, ticked ones too", () => {
    const rows = readRows([memo("/ws/plans/.corvane-voice/a.m4a", 2), memo("/ws/plans/.corvane-voice/a.b.m4a", 1)]);
    const items = readActionItems([
      item("/ws/plans/.corvane-voice/a.summary.md", 7, "second", true),
      item("/ws/plans/.corvane-voice/a.b.summary.md", 1, "other"),
      item("/ws/plans/.corvane-voice/a.summary.md", 3, "first"),
    ]);
    const got = phoneRows(ws, { rows, items });
    expect(got.map((r) => r.actionItems)).toEqual([["first", "second"], ["other"]]);
  });

  it("keeps the 60 newest of all workspaces, one time in the workspaces' order", () => {
    const a = phoneRows({ name: "A", path: "/a" }, { rows: readRows([memo("/a/x/1.m4a", 50), memo("/a/x/0.m4a", 0)]), items: [] });
    const b = phoneRows({ name: "B", path: "/b" }, { rows: readRows([memo("/b/x/1.m4a", 50), memo("/b/x/2.m4a", 90)]), items: [] });
    expect(newestRecordings([a, b]).map((r) => r.path)).toEqual(["/b/x/2.m4a", "/a/x/1.m4a", "/b/x/1.m4a", "/a/x/0.m4a"]);

    const many = phoneRows(
      { name: "M", path: "/m" },
      { rows: readRows(Array.from({ length: RESULTS_LIMIT + 5 }, (_, i) => memo(`/m/x/${i}.m4a`, i + 1))), items: [] },
    );
    const kept = newestRecordings([many]);
    expect(kept).toHaveLength(RESULTS_LIMIT);
    expect(kept[0].date).toBe(RESULTS_LIMIT + 5);
    expect(kept.at(-1)!.date).toBe(6);
  });
});

describe("the workspaces whose recordings are shown", () => {
  it.each([
    ["no open workspace", undefined, [{ name: "A", path: "/a" }]],
    ["the open one named as in the recent list", "/a/", [{ name: "A", path: "/a/" }, { name: "A", path: "/a" }]],
    ["the open one by its folder", "/x/notes", [{ name: "notes", path: "/x/notes" }, { name: "A", path: "/a" }]],
  ])("%s", (_name, root, want) => {
    expect(knownWorkspaces(root, [{ name: "A", path: "/a" }])).toEqual(want);
  });
});

describe("gathering the recordings", () => {
  function libraryFake(libraries: Record<string, unknown[] | Error>, summaries: Record<string, string | Error> = {}) {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ cmd, args });
      if (cmd === "recordings_list") {
        const got = libraries[args.workspacePath as string];
        if (got instanceof Error || got === undefined) throw got ?? new Error("no such workspace");
        return got as T;
      }
      if (cmd === "recordings_action_items") return [] as T;
      if (cmd === "read_file_head") {
        const got = summaries[args.path as string];
        if (got instanceof Error || got === undefined) throw got ?? new Error("Failed to open");
        return got as T;
      }
      throw new Error(`unexpected ${cmd}`);
    };
    return { invoke, calls, libraries };
  }

  it("reads each workspace once, the open one and a repeated path counted once, and summaries of kept rows only", async () => {
    const fake = libraryFake(
      {
        "/a": [memo("/a/v/s.m4a", 9, { has_summary: true }), memo("/a/v/t.m4a", 8, { has_summary: false })],
        "/b": [memo("/b/v/u.m4a", 7, { has_summary: true })],
      },
      { "/a/v/s.summary.md": "  We agreed.\n", "/b/v/u.summary.md": "   \n" },
    );
    const feed = resultsFeed({ invoke: fake.invoke, workspaces: () => knownWorkspaces("/a", [{ name: "A", path: "/a/" }, { name: "B", path: "/b" }]) });
    const got = await feed.gather();
    expect(fake.calls.filter((c) => c.cmd === "recordings_list").map((c) => c.args.workspacePath)).toEqual(["/a", "/b"]);
    expect(fake.calls.filter((c) => c.cmd === "read_file_head").map((c) => c.args)).toEqual([
      { path: "/a/v/s.summary.md", bytes: SUMMARY_BYTES },
      { path: "/b/v/u.summary.md", bytes: SUMMARY_BYTES },
    ]);
    expect(got!.map((r) => [r.workspaceName, r.path, r.summary])).toEqual([
      ["A", "/a/v/s.m4a", "We agreed."],
      ["A", "/a/v/t.m4a", null],
      ["B", "/b/v/u.m4a", null],
    ]);
  });

  it("keeps a library's last list while it does not answer, and gives up only when none answers", async () => {
    const fake = libraryFake({ "/a": [memo("/a/v/1.m4a", 1)], "/b": [memo("/b/v/2.m4a", 2)] });
    const feed = resultsFeed({ invoke: fake.invoke, workspaces: () => [{ name: "A", path: "/a" }, { name: "B", path: "/b" }] });
    expect((await feed.gather())!.map((r) => r.path)).toEqual(["/b/v/2.m4a", "/a/v/1.m4a"]);

    fake.libraries["/b"] = new Error("still reading the last one — a folder is not answering");
    fake.libraries["/a"] = [memo("/a/v/1.m4a", 1), memo("/a/v/3.m4a", 3)];
    expect((await feed.gather())!.map((r) => r.path)).toEqual(["/a/v/3.m4a", "/b/v/2.m4a", "/a/v/1.m4a"]);

    const fresh = resultsFeed({ invoke: libraryFake({}).invoke, workspaces: () => [{ name: "A", path: "/a" }] });
    expect(await fresh.gather()).toBeUndefined();
    const none = resultsFeed({ invoke: libraryFake({}).invoke, workspaces: () => [] });
    expect(await none.gather()).toEqual([]);
  });
});
