// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  documentFolderOf,
  droppedAudio,
  durationText,
  extraHits,
  filterRows,
  isAudioPath,
  isBusy,
  mergeByDocument,
  otherWorkspaces,
  progressLine,
  progressShare,
  readActionItems,
  readDetail,
  readDigest,
  readRows,
  routeOffer,
  rowTitle,
  sidecarOf,
} from "./model";

const ROW = {
  path: "/ws/docs/.corvane-voice/2025-03-02_14-05_plan.m4a",
  filename: "2025-03-02_14-05_plan.m4a",
  label: "plan",
  created_at_ms: 1740920700000,
  size_bytes: 10,
  duration_sec: 61.4,
  source_file: "plan.md",
  has_transcript: true,
  has_minutes: true,
  has_summary: false,
  status: "done",
  transcript_preview: "hello",
};

describe("rows", () => {
  it("reads what the list answers and skips what is no row", () => {
    const rows = readRows([ROW, { filename: "no path" }, "x", { path: "/a.m4a", status: "weird", duration_sec: null }]);
    expect(rows).toHaveLength(2);
    expect(rows[0]).toMatchObject({ label: "plan", durationSec: 61.4, sourceFile: "plan.md", status: "done", preview: "hello" });
    expect(rows[1]).toMatchObject({ path: "/a.m4a", status: "raw", durationSec: undefined, sourceFile: undefined, hasSummary: false });
    expect(readRows({ not: "a list" })).toEqual([]);
  });

  it("orders rows newest first, undated last, ties in the order given", () => {
    const row = (path: string, created_at_ms: number) => ({ path, filename: path, created_at_ms, status: "raw" });
    const rows = readRows([row("undated-a", 0), row("old", 5), row("new-a", 9), row("undated-b", 0), row("new-b", 9)]);
    expect(rows.map((r) => r.path)).toEqual(["new-a", "new-b", "old", "undated-a", "undated-b"]);
  });

  it.each([
    [{ label: "plan", filename: "f.m4a" }, "plan"],
    [{ label: "  ", filename: "f.m4a" }, "f.m4a"],
    [{ label: "", filename: "2025-03-02_14-05.m4a" }, "2025-03-02_14-05.m4a"],
  ])("calls a row by its label, else its file name (%o)", (row, title) => {
    expect(rowTitle(row)).toBe(title);
  });

  it.each([
    [undefined, ""],
    [0, "0:00"],
    [59.6, "1:00"],
    [61.4, "1:01"],
    [3725, "62:05"],
    [-1, ""],
    [Number.NaN, ""],
  ])("shows %s seconds as %s", (seconds, shown) => {
    expect(durationText(seconds)).toBe(shown);
  });

  it("filters labels at once, ignoring case, and keeps transcript hits of other rows", () => {
    const rows = readRows([ROW, { ...ROW, path: "/b.m4a", label: "", filename: "Budget.m4a" }, { ...ROW, path: "/c.m4a", label: "Other" }]);
    expect(filterRows(rows, "  ").map((r) => r.path)).toEqual(["/ws/docs/.corvane-voice/2025-03-02_14-05_plan.m4a", "/b.m4a", "/c.m4a"]);
    expect(filterRows(rows, "BUD").map((r) => r.path)).toEqual(["/b.m4a"]);
    expect(filterRows(rows, "other").map((r) => r.path)).toEqual(["/c.m4a"]);
    const shown = filterRows(rows, "other");
    const hits = [
      { path: "/c.m4a", filename: "c", snippet: "s", stem: "" },
      { path: "/b.m4a", filename: "b", snippet: "…budget…", stem: "" },
    ];
    expect(extraHits(hits, shown).map((h) => h.path)).toEqual(["/b.m4a"]);
  });

  it("recognises the list's busy answer only", () => {
    expect(isBusy("still reading the last one — a folder is not answering")).toBe(true);
    expect(isBusy("a folder is not answering — skipped")).toBe(false);
  });
});

describe("detail and digest", () => {
  it("reads the texts that exist", () => {
    expect(readDetail({})).toEqual({ transcript: undefined, minutes: undefined, summary: undefined, digest: undefined });
    expect(readDetail({ transcript: { text: "t", created_at_ms: 1 }, minutes_md: "# m", digest_json: "{}" })).toEqual({
      transcript: "t",
      minutes: "# m",
      summary: undefined,
      digest: "{}",
    });
  });

  it("reads a digest's parts and refuses what is none", () => {
    const digest = readDigest(
      JSON.stringify({
        title: "Launch",
        tldr: ["short", 3],
        decisions: [{ text: "ship", condition: "if green" }, { text: "wait" }, { nope: 1 }],
        action_items: [{ owner: "Kim", task: "deck", due: "Fri" }, { task: "room" }],
        open_questions: ["when?"],
        key_quotes: [{ speaker: "A", text: "go" }, { text: "<b>x</b>" }],
      }),
    );
    expect(digest).toEqual({
      title: "Launch",
      tldr: ["short"],
      decisions: ["ship (if green)", "wait"],
      actionItems: ["Kim: deck — Fri", "room"],
      openQuestions: ["when?"],
      quotes: ["A: “go”", "“<b>x</b>”"],
    });
    expect(readDigest("{not json")).toBeUndefined();
    expect(readDigest("[1]")).toBeUndefined();
  });
});

describe("action items", () => {
  it("keeps items that can be ticked", () => {
    const items = readActionItems([
      { text: "a", done: false, recording_label: "plan.md", summary_path: "/s.summary.md", line: 3, date_ms: 5 },
      { text: "b", done: true, summary_path: "/s.summary.md" },
    ]);
    expect(items).toEqual([{ text: "a", done: false, recordingLabel: "plan.md", summaryPath: "/s.summary.md", line: 3, dateMs: 5 }]);
  });

  it("puts open items before ticked ones, newer recordings first, a summary's items in order", () => {
    const item = (text: string, done: boolean, date_ms: number, line: number) =>
      ({ text, done, date_ms, line, recording_label: "r", summary_path: `/${date_ms}.summary.md` });
    const items = readActionItems([
      item("old ticked", true, 1, 4),
      item("old open", false, 1, 3),
      item("new ticked", true, 9, 5),
      item("new open first", false, 9, 3),
      item("new open second", false, 9, 4),
      item("undated open", false, 0, 1),
    ]);
    expect(items.map((i) => i.text)).toEqual(
      ["new open first", "new open second", "old open", "undated open", "new ticked", "old ticked"]);
  });
});

describe("by document", () => {
  it("merges the memo and note groups of every folder by document", () => {
    const voice = [
      { source_file_stem: "plan", voice_dir: "/ws/a/.corvane-voice", memos: [{ path: "/ws/a/.corvane-voice/1.m4a", filename: "1.m4a", created_at_ms: 1 }] },
      { source_file_stem: "plan", voice_dir: "/ws/b/.corvane-voice", memos: [{ path: "/ws/b/.corvane-voice/2.m4a", filename: "2.m4a", created_at_ms: 2, transcript_preview: "p" }] },
      { source_file_stem: "", voice_dir: "/ws/.corvane-voice", memos: [] },
    ];
    const notes = [{ source_file_stem: "plan", notes_dir: "/ws/a/.corvane-notes", notes: [{ path: "/ws/a/.corvane-notes/plan-9.txt", filename: "plan-9.txt", created_at_ms: 9 }] },
      { source_file_stem: "zeta", notes_dir: "/ws/.corvane-notes", notes: [{ path: "/ws/.corvane-notes/zeta-1.txt", filename: "zeta-1.txt", created_at_ms: 1 }] }];
    const groups = mergeByDocument(voice, notes);
    expect(groups.map((g) => [g.stem, g.memos.map((m) => m.filename), g.notes.map((n) => n.filename)])).toEqual([
      ["", [], []],
      ["plan", ["2.m4a", "1.m4a"], ["plan-9.txt"]],
      ["zeta", [], ["zeta-1.txt"]],
    ]);
    expect(groups[1].memos[0].preview).toBe("p");
    expect(mergeByDocument(null, undefined)).toEqual([]);
  });
});

describe("route suggestion", () => {
  const names = ["alpha", "launch"];
  it.each([
    [{ index: 1, confidence: 0.5, reason: "r" }, { workspace: "launch", reason: "r", confidence: 0.5 }],
    [{ index: 1, confidence: 0.49, reason: "r" }, undefined],
    [{ index: -1, confidence: 0.0, reason: "none" }, undefined],
    [{ index: 2, confidence: 0.9, reason: "r" }, undefined],
    [{ index: 0.5, confidence: 0.9, reason: "r" }, undefined],
    [{ index: 0, confidence: 1.2 }, { workspace: "alpha", reason: "", confidence: 1.2 }],
    ["nope", undefined],
  ])("offers %o as %o", (answer, offer) => {
    expect(routeOffer(answer, names)).toEqual(offer);
  });

  it("lists the other local workspaces once", () => {
    const recent = [
      { name: "Here", path: "/ws/" },
      { name: "Alpha", path: "/alpha" },
      { name: "", path: "/x/launch" },
      { name: "Alpha again", path: "/alpha" },
      { name: "Box", path: "remote-recent:box:/srv" },
      7,
    ];
    expect(otherWorkspaces(recent, "/ws")).toEqual([
      { name: "Alpha", path: "/alpha" },
      { name: "launch", path: "/x/launch" },
    ]);
  });
});

describe("import and paths", () => {
  it.each([
    [{ frac: 0.25 }, 25],
    [{ frac: 1 }, 100],
    [{ frac: 1.5 }, 100],
    [{ frac: -1 }, undefined],
    [{}, undefined],
    [null, undefined],
  ])("shows progress %o as %s", (payload, share) => {
    expect(progressShare(payload)).toBe(share);
  });

  it("reads the meeting jobs' lines", () => {
    expect(progressLine({ jobId: 3, line: "2/2 · 다이제스트 추출 중…" })).toBe("2/2 · 다이제스트 추출 중…");
    expect(progressLine({ line: "  " })).toBeUndefined();
    expect(progressLine("x")).toBeUndefined();
  });

  it.each([
    ["/a/talk.MP3", true],
    ["/a/talk.opus", true],
    ["/a/notes.txt", false],
    ["/a/.m4a", false],
    ["/a.b/noext", false],
  ])("takes %s as audio: %s", (path, audio) => {
    expect(isAudioPath(path)).toBe(audio);
  });

  it("finds sidecars and the document folder", () => {
    expect(sidecarOf("/ws/d/.corvane-voice/x.m4a", ".minutes.md")).toBe("/ws/d/.corvane-voice/x.minutes.md");
    expect(sidecarOf("/ws/d/.corvane-voice/x.y.m4a", ".summary.md")).toBe("/ws/d/.corvane-voice/x.y.summary.md");
    expect(documentFolderOf("/ws/d/.corvane-voice/x.m4a")).toBe("/ws/d");
    expect(documentFolderOf("/ws/d/.corvane-voice/sub/x.m4a")).toBe("/ws/d");
  });
});

describe("drops", () => {
  it("takes the audio files of the desktop's and the tree's drops", () => {
    expect(droppedAudio("# comment\r\nfile:///home/me/Weekly%20sync.mp3\r\nfile:///home/me/notes.txt\r\nhttps://x/a.mp3\r\nfile://other-host/a.mp3", "")).toEqual([
      "/home/me/Weekly sync.mp3",
    ]);
    expect(droppedAudio("", JSON.stringify(["/ws/a.wav", "/ws/b.md", 3]))).toEqual(["/ws/a.wav"]);
    expect(droppedAudio("file:///ws/a.wav", JSON.stringify(["/ws/a.wav"]))).toEqual(["/ws/a.wav"]);
    expect(droppedAudio("", "{broken")).toEqual([]);
  });
});
