// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  buildRequest,
  clustersOf,
  documentPath,
  progressStep,
  readBuildSummary,
  readMapData,
  readMatches,
  shortDate,
  type ChatEndpoint,
  type MapDoc,
} from "./model";

const doc = (rel_path: string, extra: Partial<MapDoc> = {}): Record<string, unknown> => ({
  id: 1,
  rel_path,
  doc_date: "",
  doc_type: "",
  summary: "",
  verdict: "",
  entities: [],
  topics: [],
  canonical: false,
  status: "",
  superseded: false,
  confidence: 0,
  cluster: "",
  ...extra,
});

describe("reading the snapshot", () => {
  it("keeps documents in their order and only relations between documents it holds", () => {
    const map = readMapData({
      built: true,
      documents: [doc("b.md"), { rel_path: "" }, { id: 3 }, doc("a.md"), "junk"],
      relations: [
        { from_path: "b.md", to_path: "a.md", rel_type: "supersedes", confidence: 0.9, source: "llm" },
        { from_path: "b.md", to_path: "gone.md", rel_type: "references", confidence: 1, source: "llm" },
        { from_path: 7, to_path: "a.md" },
      ],
    });
    expect(map.built).toBe(true);
    expect(map.documents.map((d) => d.rel_path)).toEqual(["b.md", "a.md"]);
    expect(map.relations).toEqual([{ from_path: "b.md", to_path: "a.md", rel_type: "supersedes", confidence: 0.9, source: "llm" }]);
  });

  it("reads members of the wrong type as empty, and anything but true as false", () => {
    const [d] = readMapData({
      built: "yes",
      documents: [{ rel_path: "x.md", summary: 5, entities: ["a", 1, "b"], topics: "t", canonical: 1, confidence: null, superseded: "true" }],
      relations: [],
    }).documents;
    expect(d).toMatchObject({ summary: "", entities: ["a", "b"], topics: [], canonical: false, confidence: 0, superseded: false });
    expect(readMapData({ built: "yes" }).built).toBe(false);
    expect(readMapData(null)).toEqual({ built: false, documents: [], relations: [] });
  });

  it("reads search hits and build counts defensively", () => {
    expect(readMatches([{ rel_path: "a.md", summary: "s", canonical: true }, { summary: "no path" }, null]).map((m) => [m.rel_path, m.canonical])).toEqual([["a.md", true]]);
    expect(readMatches({})).toEqual([]);
    expect(readBuildSummary({ scanned: 3, kept: 2, extracted: 2, skipped: 0, failed: "1", relations: 4 })).toEqual({
      scanned: 3, kept: 2, extracted: 2, skipped: 0, failed: 0, relations: 4,
    });
  });
});

describe("the build's arguments", () => {
  const chat: ChatEndpoint = { presetId: "openai", endpoint: "http://127.0.0.1:9/v1", model: "small", apiKey: "" };

  it.each([
    // [what, full, extractor, built before, model, incremental, synthesize]
    ["an update of a built map reads only new documents", false, "api", true, "small", true, false],
    ["the first update of a map also groups and relates it", false, "api", false, "small", true, true],
    ["a rebuild reads everything and synthesises", true, "api", true, "small", false, true],
    ["a CLI reader needs no chat model", false, "claude", true, "", true, false],
  ] as const)("%s", (_, full, extractor, built, model, incremental, synthesize) => {
    const request = buildRequest("/ws", { full, extractor, twoPass: true }, built, { ...chat, model });
    expect(request).toEqual({
      ok: true,
      args: {
        workspacePath: "/ws",
        presetId: "openai",
        endpoint: "http://127.0.0.1:9/v1",
        model,
        apiKey: null,
        incremental,
        extractor,
        synthesize,
        twoPass: true,
      },
    });
  });

  it.each(["", "   "])("the chat reader without a model (%j) asks nothing of the app", (model) => {
    expect(buildRequest("/ws", { full: true, extractor: "api", twoPass: false }, true, { ...chat, model })).toEqual({ ok: false, reason: "noModel" });
  });

  it("passes a key that was given, and the model text untouched", () => {
    const request = buildRequest("/ws", { full: false, extractor: "api", twoPass: false }, true, { ...chat, model: " m ", apiKey: "sk-1" });
    expect(request.ok && request.args.apiKey).toBe("sk-1");
    expect(request.ok && request.args.model).toBe(" m ");
  });
});

describe("progress events", () => {
  const ws = "/home/me/café notes";
  const build = (payload: Record<string, unknown>) => progressStep("workspace_map:build-progress", { workspace_path: ws, ...payload }, ws);
  const extract = (done: unknown, total: unknown) =>
    progressStep("workspace_map:extract-progress", { workspace_path: ws, done, total, current_rel_path: "a.md" }, ws);

  it("each phase sets its text and bar", () => {
    const cases: [unknown, unknown][] = [
      [build({ phase: "scan" }), { text: { key: "map.scanning" }, bar: { kind: "indeterminate" } }],
      [build({ phase: "extract", total: 12 }), { text: { key: "map.readingTotal", vars: { total: 12 } }, bar: { kind: "percent", value: 0 } }],
      [build({ phase: "extract" }), { text: { key: "map.readingTotal", vars: { total: 0 } }, bar: { kind: "percent", value: 0 } }],
      [build({ phase: "synthesize" }), { text: { key: "map.synthesizing" }, bar: { kind: "indeterminate" } }],
      // The bar stays where the reading left it.
      [build({ phase: "done", relations: 3 }), { text: { key: "map.finishing" } }],
      [build({ phase: "later" }), undefined],
      [extract(3, 4), { text: { key: "map.readingProgress", vars: { done: 3, total: 4 } }, bar: { kind: "percent", value: 75 } }],
      [extract(1, 3), { text: { key: "map.readingProgress", vars: { done: 1, total: 3 } }, bar: { kind: "percent", value: 33 } }],
      [extract(2, 3), { text: { key: "map.readingProgress", vars: { done: 2, total: 3 } }, bar: { kind: "percent", value: 67 } }],
      // Without a total the bar is left alone.
      [extract(0, 0), { text: { key: "map.readingProgress", vars: { done: 0, total: 0 } } }],
      [progressStep("workspace_map:partial-refresh", { workspace_path: ws }, ws), { reloadQuietly: true }],
    ];
    for (const [step, expected] of cases) expect(step).toEqual(expected);
  });

  it("events of another workspace, or of the same folder written differently, are not this panel's", () => {
    for (const other of ["/home/me", `${ws}/`, ws.normalize("NFD"), undefined])
      expect(progressStep("workspace_map:build-progress", { workspace_path: other, phase: "scan" }, ws)).toBeUndefined();
    expect(progressStep("workspace_map:build-progress", "scan", ws)).toBeUndefined();
    expect(progressStep("workspace_map:other", { workspace_path: ws }, ws)).toBeUndefined();
  });
});

describe("topics and paths", () => {
  it("lists larger topics first, ties by label, the ungrouped last, labels trimmed", () => {
    const docs = readMapData({
      built: true,
      documents: [
        doc("1.md", { cluster: "Beta" }),
        doc("2.md", { cluster: "" }),
        doc("3.md", { cluster: "Alpha" }),
        doc("4.md", { cluster: " Beta " }),
        doc("5.md", { cluster: "Gamma" }),
        doc("6.md", { cluster: "  " }),
      ],
      relations: [],
    }).documents;
    expect(clustersOf(docs).map((c) => [c.label, c.docs.map((d) => d.rel_path)])).toEqual([
      ["Beta", ["1.md", "4.md"]],
      ["Alpha", ["3.md"]],
      ["Gamma", ["5.md"]],
      ["", ["2.md", "6.md"]],
    ]);
  });

  it("joins a map path to the workspace folder", () => {
    const cases: [string, string, string][] = [
      ["/ws", "notes/a.md", "/ws/notes/a.md"],
      ["/ws/", "a.md", "/ws/a.md"],
      ["/ws", "/a.md", "/ws/a.md"],
      ["/", "a.md", "/a.md"],
    ];
    for (const [root, rel, path] of cases) expect(documentPath(root, rel)).toBe(path);
  });

  it("shows the day of a full timestamp", () => {
    expect(shortDate("2024-03-05T10:00:00.123+00:00")).toBe("2024-03-05");
    expect(shortDate("2024-03-05")).toBe("2024-03-05");
    expect(shortDate("")).toBe("");
  });
});
