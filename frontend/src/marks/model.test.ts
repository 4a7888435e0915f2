// @vitest-environment node
import { describe, expect, it } from "vitest";
import { annotationsOf, markedDetail, marksOf, newMarkId, parseSidecar, withMark, withoutMark, type Mark, type Sidecar } from "./model";

const mark = (id: string, extra: Partial<Mark> = {}): Mark => ({
  id,
  kind: "highlight",
  text: "a passage",
  note: "",
  section: "Intro",
  block: 2,
  by: "ai",
  color: "#f2c744",
  createdAt: "2026-01-01T00:00:00.000Z",
  ...extra,
});

function sidecarOf(text: string): Sidecar {
  const parsed = parseSidecar(text);
  if ("error" in parsed) throw new Error(parsed.error);
  return parsed.sidecar;
}

describe("mark ids", () => {
  it("are mk-, the milliseconds and five base-36 characters", () => {
    expect(newMarkId(1700000000123, () => 0)).toBe("mk-1700000000123-00000");
    expect(newMarkId(5, () => 0.9999)).toBe("mk-5-zzzzz");
    const ids = new Set(Array.from({ length: 200 }, () => newMarkId(42)));
    for (const id of ids) expect(id).toMatch(/^mk-42-[0-9a-z]{5}$/);
    expect(ids.size).toBeGreaterThan(190);
  });
});

describe("parseSidecar", () => {
  it("reads a missing file as empty and refuses what is not an object", () => {
    expect(sidecarOf("")).toEqual({ version: 1, highlights: [], shapes: [] });
    expect(sidecarOf("  \n")).toEqual({ version: 1, highlights: [], shapes: [] });
    for (const bad of ["not json", "[]", "null", "3", '"x"']) expect(parseSidecar(bad), bad).toHaveProperty("error");
  });

  it("keeps members and entries it does not know, dropping only non-object entries", () => {
    const sidecar = sidecarOf('{"version":1,"highlights":[{"id":"a","page":3},5,null],"shapes":[{"kind":"rect"}],"extra":{"k":1}}');
    expect(sidecar.highlights).toEqual([{ id: "a", page: 3 }]);
    expect(sidecar.extra).toEqual({ k: 1 });
    const round = sidecarOf(JSON.stringify(withMark(sidecar, mark("mk-1"))));
    expect(round.extra).toEqual({ k: 1 });
    expect(round.shapes).toEqual([{ kind: "rect" }]);
    expect(round.highlights).toHaveLength(2);
  });
});

describe("marks of a sidecar", () => {
  it("round-trips a mark and defaults kind and author", () => {
    const added = withMark(withMark({ version: 1, highlights: [], shapes: [] }, mark("mk-1")), mark("mk-2", { kind: "note", note: "why" }));
    const back = sidecarOf(JSON.stringify(added));
    expect(marksOf(back)).toEqual([mark("mk-1"), mark("mk-2", { kind: "note", note: "why" })]);
    const bare = sidecarOf('{"highlights":[{"id":"x","text":"t"},{"text":"no id"}]}');
    expect(marksOf(bare)).toEqual([
      { id: "x", kind: "highlight", text: "t", note: "", section: "", block: -1, by: "human", color: "", createdAt: "" },
    ]);
  });

  it("removes only the mark of that id", () => {
    const s = withMark(withMark({ version: 1, highlights: [], shapes: [] }, mark("mk-1")), mark("mk-2"));
    expect(marksOf(withoutMark(s, "mk-1")!).map((m) => m.id)).toEqual(["mk-2"]);
    expect(withoutMark(s, "mk-9")).toBeUndefined();
  });

  it("lists a document's marks, and a PDF's highlights and shapes by their own kinds", () => {
    const s = sidecarOf(
      JSON.stringify({
        version: 1,
        highlights: [{ ...mark("mk-1"), createdAt: "t" }, { page: 2, rect: [1, 2, 3, 4] }],
        shapes: [{ kind: "rect", page: 1 }, { page: 1 }],
      }),
    );
    expect(annotationsOf("/w/a.md", s)).toEqual([
      {
        kind: "highlight",
        target: "/w/a.md",
        data: { id: "mk-1", text: "a passage", note: "", section: "Intro", block: 2, by: "ai", color: "#f2c744" },
      },
    ]);
    expect(annotationsOf("/w/p.PDF", s).map((a) => a.kind)).toEqual(["pdf-highlight", "pdf-highlight", "pdf-rect", "pdf-shape"]);
  });
});

describe("markedDetail", () => {
  it("quotes the first 40 characters", () => {
    expect(markedDetail("short")).toBe('marked "short"');
    expect(markedDetail("x".repeat(39) + "yz")).toBe(`marked "${"x".repeat(39)}y"`);
  });
});
