// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  annotationAdd,
  annotationList,
  annotationRemove,
  pdfCommentAdd,
  PDF_HIGHLIGHT_NOTICE,
  type MarksCallDeps,
} from "./marksCalls";
import type { MarkRequest } from "../marks/surface";
import type { Shape } from "./paintShapes";

function fakeDeps(options: { paintOn?: Shape[]; active?: string; root?: string } = {}) {
  const seen = { marks: [] as MarkRequest[], removed: [] as string[], sketches: [] as unknown[], notices: [] as [string, number][], listed: [] as string[] };
  const deps: MarksCallDeps = {
    addMark: async (request) => {
      seen.marks.push(request);
      return { ok: true, detail: "marked" };
    },
    removeMark: async (id) => {
      seen.removed.push(id);
      return { ok: true, detail: `removed ${id}` };
    },
    listFile: async (file) => {
      seen.listed.push(file);
      return [{ kind: "highlight", target: file, data: { id: "mk-1" } }];
    },
    addSketch: (shape) => void seen.sketches.push(shape),
    paintShapes: () => options.paintOn,
    notice: (text, ms) => void seen.notices.push([text, ms]),
    activePath: () => options.active,
    workspaceRoot: () => options.root,
  };
  return { deps, seen };
}

describe("annotation_add", () => {
  it("answers each kind as the agent is told", async () => {
    const cases: [Record<string, unknown>, unknown][] = [
      [{ kind: "sketch", shape: { type: "rect" } }, { kind: "sketch", ok: true, detail: "sketch shape dispatched to PaintCanvas" }],
      [{ kind: "pdf-highlight", target: { page: 1 } }, { kind: "pdf-highlight", ok: true, detail: "pdf highlight dispatched to PdfViewer" }],
      [{ kind: "highlight" }, { kind: "highlight", ok: false, detail: "text (the passage to mark) is required" }],
      [{ kind: "note", text: "   " }, { kind: "note", ok: false, detail: "text (the passage to mark) is required" }],
      [{ kind: "underline", text: "words" }, { ok: true, detail: "marked" }],
      [{ kind: "circle", text: "words" }, { kind: "circle", ok: false, detail: "unknown kind: circle" }],
      [{}, { kind: "", ok: false, detail: "unknown kind: " }],
    ];
    for (const [args, expected] of cases) expect(await annotationAdd(fakeDeps().deps, args), JSON.stringify(args)).toEqual(expected);
  });

  it("hands the passage, note and colour to the marks layer as the agent's", async () => {
    const { deps, seen } = fakeDeps();
    await annotationAdd(deps, { kind: "highlight", quote: " a quote ", note: 7, color: "#abcdef" });
    await annotationAdd(deps, { kind: "note", text: "text wins", quote: "not this" });
    expect(seen.marks).toEqual([
      { kind: "highlight", text: "a quote", note: "7", color: "#abcdef", by: "ai" },
      { kind: "note", text: "text wins", note: "", color: "", by: "ai" },
    ]);
  });

  it("sends a sketch's shape, or the whole arguments without one, to the paint overlay", async () => {
    const { deps, seen } = fakeDeps();
    await annotationAdd(deps, { kind: "sketch", shape: { type: "line", x1: 1 } });
    await annotationAdd(deps, { kind: "sketch", coords: { x: 1 }, shape: null });
    expect(seen.sketches).toEqual([{ type: "line", x1: 1 }, { kind: "sketch", coords: { x: 1 }, shape: null }]);
  });

  it("shows the placeholder notice for PDF highlights and comments", async () => {
    const { deps, seen } = fakeDeps();
    await annotationAdd(deps, { kind: "pdf-highlight" });
    expect(pdfCommentAdd(deps)).toEqual({ ok: true, kind: "pdf-comment", detail: "highlight + note dispatched" });
    expect(seen.notices).toEqual([[PDF_HIGHLIGHT_NOTICE, 4000], [PDF_HIGHLIGHT_NOTICE, 4000]]);
  });
});

describe("annotation_remove", () => {
  it("passes the trimmed id on", async () => {
    const { deps, seen } = fakeDeps();
    await annotationRemove(deps, { id: "  mk-1 " });
    await annotationRemove(deps, {});
    expect(seen.removed).toEqual(["mk-1", ""]);
  });
});

describe("annotation_list", () => {
  const shape: Shape = { kind: "rect", x: 1, y: 2, w: 3, h: 4, color: "#000", width: 2, fill: null };

  it("lists the overlay's shapes first, then the file's marks", async () => {
    const { deps, seen } = fakeDeps({ paintOn: [shape], active: "/w/a.md", root: "/w" });
    expect(await annotationList(deps, {})).toEqual({
      file_path: "/w/a.md",
      count: 2,
      annotations: [
        { kind: "paint-shape", target: "/w/a.md", data: shape },
        { kind: "highlight", target: "/w/a.md", data: { id: "mk-1" } },
      ],
    });
    expect(seen.listed).toEqual(["/w/a.md"]);
  });

  it("takes the given file over the active one, joining a relative path to the workspace", async () => {
    const cases: [Record<string, unknown>, { active?: string; root?: string }, string | null][] = [
      [{ file_path: "/x/b.md" }, { active: "/w/a.md", root: "/w" }, "/x/b.md"],
      [{ file_path: "docs/b.md" }, { active: "/w/a.md", root: "/w/" }, "/w/docs/b.md"],
      [{ file_path: "  " }, { active: "/w/a.md" }, "/w/a.md"],
      [{}, {}, null],
    ];
    for (const [args, options, file] of cases) {
      const { deps, seen } = fakeDeps(options);
      const answer = (await annotationList(deps, args)) as { file_path: string | null; count: number };
      expect(answer.file_path, JSON.stringify(args)).toBe(file);
      expect(seen.listed).toEqual(file === null ? [] : [file]);
    }
  });

  it("names the target (active) for shapes when no file is known", async () => {
    const { deps } = fakeDeps({ paintOn: [shape] });
    expect(await annotationList(deps, {})).toEqual({
      file_path: null,
      count: 1,
      annotations: [{ kind: "paint-shape", target: "(active)", data: shape }],
    });
  });
});
