import { describe, expect, it } from "vitest";
import {
  isEmptySidecar, legacySidecarPath, liveSidecarPath, parseRead, parseWorkspaces, parseWrite, readLiveSidecar, storedSidecarText,
  utf8Base64, writeLiveSidecar, type LiveFsCalls,
} from "./liveFiles";

// The home desktop's files as the page reaches them: its answers checked, and the sidecars of its
// documents at the places the sidecar commands keep them on that desktop.

// A desktop's files in memory, with the answers and refusals its file ops give; every call kept.
function fakeDesktop(files: Record<string, string>, options: { refuseDirs?: string[] } = {}) {
  const calls: [string, ...unknown[]][] = [];
  const dirs = new Set<string>();
  const missing = (path: string) => Promise.reject(new Error(`resolve failed: No such file or directory: ${path}`));
  const desktop: LiveFsCalls = {
    list: async () => ({ path: "/", entries: [] }),
    read: (path) => {
      calls.push(["read", path]);
      if (!(path in files)) return missing(path);
      return Promise.resolve({ size: files[path]!.length, base64: utf8Base64(files[path]!), sha: `sha-of-${path}` });
    },
    write: (path, contentsB64, baseSha) => {
      calls.push(["write", path, new TextDecoder().decode(Uint8Array.from(atob(contentsB64), (c) => c.charCodeAt(0))), baseSha]);
      files[path] = new TextDecoder().decode(Uint8Array.from(atob(contentsB64), (c) => c.charCodeAt(0)));
      return Promise.resolve({ ok: true, size: 1, sha: "new" });
    },
    ensureDir: (path) => {
      calls.push(["ensureDir", path]);
      if (options.refuseDirs?.includes(path)) return Promise.reject(new Error(`refused: \`${path}\` is not a directory the pad may create`));
      dirs.add(path);
      return Promise.resolve({ ok: true, created: true });
    },
    workspaces: async () => ({ workspaces: [] }),
  };
  return { desktop, calls, files };
}

describe("sidecar places on the home desktop", () => {
  it.each([
    { doc: "/w/paper.pdf", kind: "annotations" as const, place: "/w/.corvane/annotations/paper.pdf.json", legacy: "/w/paper.pdf.annotations.json" },
    { doc: "/w/notes.md", kind: "annotations" as const, place: "/w/.corvane/annotations/notes.md.json", legacy: "/w/notes.md.annotations.json" },
    { doc: "/w/talk.mp4", kind: "bookmarks" as const, place: "/w/.corvane/bookmarks/talk.mp4.json", legacy: "/w/talk.bookmarks.json" },
    { doc: "/w/sub/talk.mp4", kind: "clips" as const, place: "/w/sub/.corvane/clips/talk.mp4.json", legacy: "/w/sub/talk.clips.json" },
    // The older files cut the path at its last dot, wherever it is.
    { doc: "/w.v2/talk", kind: "bookmarks" as const, place: "/w.v2/.corvane/bookmarks/talk.json", legacy: "/w.bookmarks.json" },
    // The name goes to its composed form: a decomposed é becomes one character.
    { doc: "/w/cafe\u0301.mp4", kind: "bookmarks" as const, place: "/w/.corvane/bookmarks/caf\u00e9.mp4.json", legacy: "/w/cafe\u0301.bookmarks.json" },
  ])("$doc ($kind)", ({ doc, kind, place, legacy }) => {
    expect(liveSidecarPath(doc, kind)).toBe(place);
    expect(legacySidecarPath(doc, kind)).toBe(legacy);
  });

  it("a path without a folder has no sidecar", () => {
    expect(liveSidecarPath("paper.pdf", "annotations")).toBeUndefined();
  });
});

describe("the stored form and the empty document", () => {
  it("keeps keys in byte order with two-space indentation, and a text that is not JSON unchanged", () => {
    expect(storedSidecarText('{"version":1,"highlights":[{"b":1,"a":2}],"Shapes":[]}')).toBe(
      '{\n  "Shapes": [],\n  "highlights": [\n    {\n      "a": 2,\n      "b": 1\n    }\n  ],\n  "version": 1\n}',
    );
    expect(storedSidecarText("{not json")).toBe("{not json");
  });

  it.each([
    ["[]", true],
    ["{}", true],
    ['{"version":1,"highlights":[],"shapes":[]}', true],
    ['{"version":1,"note":null}', true],
    ['{"version":1,"highlights":[{"id":"m1"}],"shapes":[]}', false],
    ['{"version":1,"kind":"bookmarks","items":[]}', false],
    ["[1]", false],
    ["null", false],
    ["not json", false],
  ])("%s is empty: %s", (text, empty) => {
    expect(isEmptySidecar(text)).toBe(empty);
  });
});

describe("reading a sidecar over the live channel", () => {
  it("reads the sidecar's place first", async () => {
    const { desktop, calls } = fakeDesktop({ "/w/.corvane/annotations/a.md.json": '{"version":1}', "/w/a.md.annotations.json": "old" });
    await expect(readLiveSidecar(desktop, "live:/w/a.md", "annotations")).resolves.toBe('{"version":1}');
    expect(calls).toEqual([["read", "/w/.corvane/annotations/a.md.json"]]);
  });

  it("falls back to the older file beside the document", async () => {
    const { desktop } = fakeDesktop({ "/w/talk.bookmarks.json": "[]" });
    await expect(readLiveSidecar(desktop, "live:/w/talk.mp4", "bookmarks")).resolves.toBe("[]");
  });

  it("answers nothing when neither is there", async () => {
    const { desktop } = fakeDesktop({});
    await expect(readLiveSidecar(desktop, "live:/w/talk.mp4", "clips")).resolves.toBe("");
  });

  it("hands on a refusal that is not a missing file", async () => {
    const { desktop } = fakeDesktop({});
    desktop.read = () => Promise.reject(new Error("path is not within any served workspace"));
    await expect(readLiveSidecar(desktop, "live:/elsewhere/a.md", "annotations")).rejects.toThrow("path is not within any served workspace");
  });
});

describe("writing a sidecar over the live channel", () => {
  it("makes the folders, then writes the stored form without a base", async () => {
    const { desktop, calls } = fakeDesktop({});
    await writeLiveSidecar(desktop, "live:/w/a.md", "annotations", '{"version":1,"highlights":[{"id":"m1"}],"shapes":[]}');
    expect(calls).toEqual([
      ["ensureDir", "/w/.corvane"],
      ["ensureDir", "/w/.corvane/annotations"],
      ["write", "/w/.corvane/annotations/a.md.json", storedSidecarText('{"version":1,"highlights":[{"id":"m1"}],"shapes":[]}'), undefined],
    ]);
  });

  it("writes even where the desktop keeps a folder to itself, and hands on the write's error", async () => {
    const { desktop } = fakeDesktop({}, { refuseDirs: ["/w/sub/.corvane"] });
    desktop.write = () => Promise.reject(new Error("parent dir must exist: No such file or directory"));
    await expect(writeLiveSidecar(desktop, "live:/w/sub/a.md", "annotations", '{"version":1,"highlights":[{"id":"m1"}]}')).rejects.toThrow(
      "parent dir must exist",
    );
  });

  it("an empty document where none is kept writes nothing", async () => {
    const { desktop, calls } = fakeDesktop({});
    await writeLiveSidecar(desktop, "live:/w/a.md", "annotations", '{"version":1,"highlights":[],"shapes":[]}');
    expect(calls.filter(([op]) => op !== "read")).toEqual([]);
  });

  it("an empty document over a kept one replaces it, so the marks do not come back", async () => {
    const { desktop, files } = fakeDesktop({ "/w/.corvane/annotations/a.md.json": '{"highlights":[{"id":"m1"}]}' });
    await writeLiveSidecar(desktop, "live:/w/a.md", "annotations", '{"version":1,"highlights":[],"shapes":[]}');
    expect(JSON.parse(files["/w/.corvane/annotations/a.md.json"]!)).toEqual({ version: 1, highlights: [], shapes: [] });
  });

  it("a refused write stops with the other desktop's text", async () => {
    const { desktop } = fakeDesktop({});
    desktop.write = () => Promise.reject(new Error("this workspace is read-only over live (owner has not enabled iPad writes)"));
    await expect(writeLiveSidecar(desktop, "live:/w/a.md", "annotations", "[1]")).rejects.toThrow("read-only over live");
  });
});

describe("answers of the home desktop", () => {
  it("reads contents, their text and hash", () => {
    expect(parseRead({ size: 5, base64: utf8Base64("héllo"), sha: "ab" })).toEqual({ text: "héllo", base64: utf8Base64("héllo"), sha: "ab", size: 6 });
    expect(parseRead({ size: 3, base64: btoa("a\0b"), sha: "cd" }).text).toBeNull();
  });

  it.each([null, {}, { base64: 5, sha: "x" }, { base64: "@@", sha: "x" }, { base64: "", sha: 1 }])("refuses %j as contents", (answer) => {
    expect(() => parseRead(answer)).toThrow("unexpected file contents from the other desktop");
  });

  it.each([
    [{ ok: true, size: 3, sha: "ab" }, { ok: true, size: 3, sha: "ab" }],
    [{ ok: true, size: 3, sha: null }, { ok: true, size: 3, sha: null }],
    [{ conflict: true, currentSha: "cd" }, { conflict: true, currentSha: "cd" }],
    [{ conflict: true, currentSha: null }, { conflict: true, currentSha: null }],
  ])("takes the write answer %j", (answer, parsed) => {
    expect(parseWrite(answer)).toEqual(parsed);
  });

  it("refuses a write answer that is neither", () => {
    expect(() => parseWrite({ saved: true })).toThrow("unexpected write answer");
  });

  it("lists the served workspaces, named by their folder where the name is missing", () => {
    expect(parseWorkspaces({ workspaces: [{ name: "Notes", path: "/h/notes" }, { path: "/h/ws" }, { name: "x" }, 3] })).toEqual([
      { name: "Notes", path: "/h/notes" },
      { name: "ws", path: "/h/ws" },
    ]);
    expect(() => parseWorkspaces([])).toThrow("unexpected workspace list");
  });
});
