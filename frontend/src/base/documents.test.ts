// @vitest-environment node
import { describe, expect, it } from "vitest";
import { EDIT_LIMIT, HEAD_BYTES, loadDocument, saveTextFile, type ReadDeps, type WriteDeps } from "./documents";
import { fallbackKindForPath } from "./fileKinds";

function reader(files: Record<string, string | Error>, sizes: Record<string, number> = {}): ReadDeps & { calls: string[] } {
  const calls: string[] = [];
  const get = (path: string) => {
    const f = files[path];
    if (f === undefined) throw new Error(`Failed to read file ${path}: No such file or directory`);
    if (f instanceof Error) throw f;
    return f;
  };
  return {
    calls,
    readFile: async (path) => {
      calls.push(`read ${path}`);
      return get(path);
    },
    readFileHead: async (path, bytes) => {
      calls.push(`head ${path} ${bytes}`);
      return get(path).slice(0, bytes);
    },
    sizeOf: (path) => sizes[path],
    kindForPath: fallbackKindForPath,
  };
}

describe("loading a document", () => {
  it("reads a listed text file whole", async () => {
    const deps = reader({ "/w/a.md": "# A" }, { "/w/a.md": 3 });
    expect(await loadDocument("/w/a.md", deps)).toEqual({ kind: "markdown", text: "# A" });
    expect(deps.calls).toEqual(["read /w/a.md"]);
  });

  it("shows only the head of a file too large to edit", async () => {
    const deps = reader({ "/w/big.log": "x".repeat(100) }, { "/w/big.log": EDIT_LIMIT + 1 });
    const doc = await loadDocument("/w/big.log", deps);
    expect([doc.kind, doc.head, doc.notice]).toEqual(["head", { bytes: HEAD_BYTES, size: EDIT_LIMIT + 1 }, "showing the first 1 MB"]);
    expect(deps.calls).toEqual([`head /w/big.log ${HEAD_BYTES}`]);
  });

  it("takes a bounded head when the size is unknown, and keeps it when it is the whole text", async () => {
    const deps = reader({ "/elsewhere/a.txt": "hello" });
    expect(await loadDocument("/elsewhere/a.txt", deps)).toEqual({ kind: "text", text: "hello" });
    expect(deps.calls).toEqual([`head /elsewhere/a.txt ${EDIT_LIMIT + 1}`]);
  });

  // A head that a whole read would decode differently is read again as a whole.
  it.each([
    ["a byte-order mark", "\uFEFFtext"],
    ["UTF-16 text", "\uFFFD\uFFFDh\0i\0"],
    ["a NUL byte", "ab\0cd"],
  ])("reads a file with %s as a whole", async (_what, head) => {
    const deps = reader({ "/elsewhere/a.txt": head });
    deps.readFile = async (path) => {
      deps.calls.push(`read ${path}`);
      return "decoded";
    };
    expect(await loadDocument("/elsewhere/a.txt", deps)).toEqual({ kind: "text", text: "decoded" });
    expect(deps.calls).toEqual([`head /elsewhere/a.txt ${EDIT_LIMIT + 1}`, "read /elsewhere/a.txt"]);
  });

  it("asks for the size without reading when it can", async () => {
    const deps = reader({ "/w/huge.log": "x" });
    deps.sizeOf = async () => EDIT_LIMIT * 3;
    expect((await loadDocument("/w/huge.log", deps)).kind).toBe("head");
    expect(deps.calls).toEqual([`head /w/huge.log ${HEAD_BYTES}`]);
  });

  it("offers no preview for a binary file and never reads pictures as text", async () => {
    const deps = reader({ "/w/data.txt": new Error("binary file (not opened as text): /w/data.txt") }, { "/w/data.txt": 10 });
    expect(await loadDocument("/w/data.txt", deps)).toEqual({ kind: "none" });
    const pictures = reader({}, {});
    expect(await loadDocument("/w/p.png", pictures)).toEqual({ kind: "image" });
    expect(pictures.calls).toEqual([]);
  });

  it("keeps the error text of a file that cannot be read", async () => {
    const doc = await loadDocument("/w/gone.md", reader({}, { "/w/gone.md": 1 }));
    expect(doc.error).toBe("Failed to read file /w/gone.md: No such file or directory");
  });
});

describe("saving", () => {
  function writer(existing: boolean, overrides: Partial<WriteDeps> = {}) {
    const steps: string[] = [];
    const deps: WriteDeps = {
      home: async () => "/home/me",
      exists: async () => existing,
      backup: async (src, dest) => void steps.push(`backup ${src} -> ${dest}`),
      write: async (path, text) => void steps.push(`write ${path} ${text}`),
      now: () => new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)),
      ...overrides,
    };
    return { deps, steps };
  }

  it("copies an existing file to the backup folder before overwriting it", async () => {
    const { deps, steps } = writer(true);
    await saveTextFile("/w/a.md", "new", deps);
    expect(steps).toHaveLength(2);
    expect(steps[0]).toMatch(/^backup \/w\/a\.md -> \/home\/me\/\.corvane-backup\/[0-9a-f]{8}\/a\.md\.2026-01-02T03-04-05-006Z\.predisk$/);
    expect(steps[1]).toBe("write /w/a.md new");
  });

  it("writes a new file without a backup", async () => {
    const { deps, steps } = writer(false);
    await saveTextFile("/w/new.md", "x", deps);
    expect(steps).toEqual(["write /w/new.md x"]);
  });

  it("leaves the file alone when its backup cannot be made", async () => {
    const { deps, steps } = writer(true, { backup: async () => Promise.reject(new Error("mkdir: Permission denied")) });
    await expect(saveTextFile("/w/a.md", "new", deps)).rejects.toThrow("could not keep a backup copy before saving: mkdir: Permission denied");
    expect(steps).toEqual([]);
  });
});
