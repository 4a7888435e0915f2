import { describe, expect, it } from "vitest";
import { marksOf, parseSidecar } from "./model";
import { MarkSurface, type MarkSurfaceDeps, type OpenDocument } from "./surface";

function docOf(body: string): Document {
  const doc = document.implementation.createHTMLDocument("t");
  doc.body.innerHTML = body;
  return doc;
}

const PATH = "/w/notes.md";

// The sidecar commands over an in-memory file system, recording writes and touches.
function fakeFiles(initial: Record<string, string> = {}) {
  const files = new Map(Object.entries(initial));
  const log: string[] = [];
  let open: OpenDocument | undefined = { path: PATH, doc: docOf("<h1>Plan</h1><p>Ship the <em>first</em> release soon.</p><p>Then rest.</p>") };
  let failWrite: string | undefined;
  const deps: MarkSurfaceDeps = {
    openDocument: () => open,
    readSidecar: async (path) => files.get(path) ?? "",
    writeSidecar: async (path, json) => {
      if (failWrite) throw new Error(failWrite);
      log.push(`write ${path}`);
      files.set(path, json);
    },
    touch: async () => void log.push("touch"),
    now: () => 1700000000000,
    random: () => 0.5,
  };
  return {
    deps,
    files,
    log,
    setOpen: (next: OpenDocument | undefined) => (open = next),
    failWrites: (text: string | undefined) => (failWrite = text),
    doc: () => open?.doc ?? null,
  };
}

const marksIn = (text: string | undefined) => {
  const parsed = parseSidecar(text ?? "");
  return "error" in parsed ? [] : marksOf(parsed.sidecar);
};

describe("MarkSurface", () => {
  it("saves a mark where the passage is, touches the document and draws it", async () => {
    const f = fakeFiles();
    const surface = new MarkSurface(f.deps);
    const answer = await surface.add({ kind: "note", text: "  Ship the   first release ", note: "by Friday", color: "", by: "ai" });
    expect(answer).toEqual({ ok: true, detail: 'marked "Ship the first release"' });
    expect(f.log).toEqual([`write ${PATH}`, "touch"]);
    expect(marksIn(f.files.get(PATH))).toEqual([
      {
        id: "mk-1700000000000-iiiii",
        kind: "note",
        text: "Ship the   first release",
        note: "by Friday",
        section: "Plan",
        block: 1,
        by: "ai",
        color: "#f2c744",
        createdAt: "2023-11-14T22:13:20.000Z",
      },
    ]);
    expect(f.doc()!.querySelector("[data-cv-mark]")?.textContent).toBe("Ship the ");
    expect(await surface.list(PATH)).toEqual([
      {
        kind: "note",
        target: PATH,
        data: { id: "mk-1700000000000-iiiii", text: "Ship the   first release", note: "by Friday", section: "Plan", block: 1, by: "ai", color: "#f2c744" },
      },
    ]);
  });

  it("answers why nothing was marked, and writes nothing then", async () => {
    const cases: [string, (f: ReturnType<typeof fakeFiles>) => void, string, Record<string, unknown>][] = [
      ["no document open", (f) => f.setOpen(undefined), "Then rest.", { kind: "highlight", ok: false, detail: "no markdown or html document is open" }],
      ["no rendered document", (f) => f.setOpen({ path: PATH, doc: null }), "Then rest.", { ok: false, detail: "no document" }],
      ["passage elsewhere", () => undefined, "Plan Ship", { ok: false, detail: "that passage is not in the open document" }],
      ["unreadable sidecar", (f) => f.files.set(PATH, "{broken"), "Then rest.", { ok: false }],
      ["write fails", (f) => f.failWrites("disk full"), "Then rest.", { ok: false, detail: "the marks could not be saved: disk full" }],
    ];
    for (const [name, setup, text, expected] of cases) {
      const f = fakeFiles();
      setup(f);
      const before = f.files.get(PATH);
      const answer = await new MarkSurface(f.deps).add({ kind: "highlight", text, note: "", color: "", by: "ai" });
      expect(answer, name).toMatchObject(expected);
      expect(f.files.get(PATH), name).toBe(before);
      expect(f.log, name).toEqual([]);
    }
  });

  it("keeps both of two marks made at once, and another writer's entries", async () => {
    const f = fakeFiles({ [PATH]: JSON.stringify({ version: 1, highlights: [{ id: "theirs", text: "Then rest." }], shapes: [], extra: true }) });
    let n = 0;
    const surface = new MarkSurface({ ...f.deps, random: () => (n++ % 36) / 36 });
    const answers = await Promise.all([
      surface.add({ kind: "highlight", text: "Ship", note: "", color: "#00ff00", by: "human" }),
      surface.add({ kind: "underline", text: "release", note: "", color: "", by: "ai" }),
    ]);
    expect(answers.every((a) => a.ok)).toBe(true);
    const stored = JSON.parse(f.files.get(PATH)!);
    expect(stored.extra).toBe(true);
    expect(marksIn(f.files.get(PATH)).map((m) => [m.text, m.by, m.color])).toEqual([
      ["Then rest.", "human", ""],
      ["Ship", "human", "#00ff00"],
      ["release", "ai", "#f2c744"],
    ]);
  });

  it("removes a mark by id and says when it cannot", async () => {
    const f = fakeFiles();
    const surface = new MarkSurface(f.deps);
    await surface.add({ kind: "highlight", text: "Then rest.", note: "", color: "", by: "ai" });
    const id = marksIn(f.files.get(PATH))[0].id;
    expect(await surface.remove("")).toEqual({ ok: false, detail: "id is required" });
    expect(await surface.remove("mk-0-aaaaa")).toEqual({ ok: false, detail: "no mark with that id on the open document" });
    expect(await surface.remove(id)).toEqual({ ok: true, detail: `removed ${id}` });
    expect(marksIn(f.files.get(PATH))).toEqual([]);
    expect(f.doc()!.querySelector("[data-cv-mark]")).toBeNull();
    f.setOpen(undefined);
    expect(await surface.remove(id)).toEqual({ ok: false, detail: "no markdown or html document is open" });
  });

  it("marks a freshly rendered document again, and only once", async () => {
    const stored = JSON.stringify({ version: 1, highlights: [{ id: "mk-1", text: "Then rest." }], shapes: [] });
    const f = fakeFiles({ [PATH]: stored });
    const surface = new MarkSurface(f.deps);
    const first = { path: PATH, doc: docOf("<p>Then rest.</p>") };
    await surface.refresh(first);
    expect(first.doc.querySelectorAll("[data-cv-mark]")).toHaveLength(1);
    surface.show(first);
    expect(first.doc.querySelectorAll("[data-cv-mark]")).toHaveLength(1);
    const rerendered = { path: PATH, doc: docOf("<p>Now: Then rest.</p>") };
    await surface.refresh(rerendered);
    expect(rerendered.doc.querySelector("[data-cv-mark]")?.textContent).toBe("Then rest.");
    expect(surface.marks(PATH).map((m) => m.id)).toEqual(["mk-1"]);
  });
});
