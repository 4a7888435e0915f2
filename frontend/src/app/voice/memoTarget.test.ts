// @vitest-environment node
import { describe, expect, it } from "vitest";
import { chooseMemoTarget, documentLabel } from "./memoTarget";

describe("where a memo goes", () => {
  it.each([
    // A request naming a document, with a document in front: beside it, labelled after it.
    [{ file_path: "/w/notes/plan.md", label: null }, "/w/notes/Q3 plan (v2).md", "/w", { targetDir: "/w/notes/.corvane-voice", label: "Q3planv2" }],
    // The path's value is not used: the active document decides.
    [{ file_path: "x", label: "talk" }, "/w/a/b.txt", "/w", { targetDir: "/w/a/.corvane-voice", label: "b" }],
    // No file_path (the tray, an agent without one): the workspace's folder with the label.
    [{ file_path: null, label: "meeting" }, "/w/a/b.txt", "/w", { targetDir: "/w/.corvane-voice", label: "meeting" }],
    [{}, "/w/a/b.txt", "/w/", { targetDir: "/w/.corvane-voice", label: "memo" }],
    [{ file_path: "", label: "" }, undefined, "/w", { targetDir: "/w/.corvane-voice", label: "memo" }],
    // Asked for a document while none is active: the workspace.
    [{ file_path: "/w/a.md" }, undefined, "/w", { targetDir: "/w/.corvane-voice", label: "memo" }],
    // A document opened without a workspace still takes its memo.
    [{ file_path: "/tmp/x.md" }, "/tmp/회의 메모 #1.md", undefined, { targetDir: "/tmp/.corvane-voice", label: "회의메모1" }],
  ])("%j with %s in %s", (request, active, root, target) => {
    expect(chooseMemoTarget(request, active, root)).toEqual({ ok: true, target });
  });

  it.each([
    [{ label: "memo" }, "/w/a.md", undefined],
    [{ file_path: "/w/a.md" }, undefined, undefined],
    // A workspace reached through a remote address has no folder on this machine.
    [{ label: "memo" }, undefined, "ssh://host/w"],
    [{ file_path: "x" }, "ssh://host/w/a.md", "ssh://host/w"],
  ])("%j with %s in %s has no folder", (request, active, root) => {
    expect(chooseMemoTarget(request, active, root)).toEqual({ ok: false, reason: "noFolder" });
  });
});

describe("a document's label", () => {
  it.each([
    ["/w/report.final.docx", "reportfinal"],
    ["/w/.env", "env"],
    ["/w/Makefile", "Makefile"],
    ["/w/my_notes-2024.md", "my_notes-2024"],
    ["/w/日本語 ノート.txt", "日本語ノート"],
    ["/w/!!!.md", ""],
    [`/w/${"a".repeat(50)}.md`, "a".repeat(40)],
    // Forty kept characters, whatever is dropped between them.
    [`/w/${"ab ".repeat(30)}.md`, "ab".repeat(20)],
  ])("%s is %s", (path, label) => {
    expect(documentLabel(path)).toBe(label);
  });
});
