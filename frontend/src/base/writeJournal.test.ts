// @vitest-environment node
import { describe, expect, it } from "vitest";
import { appendJournal, isElsewhere, journalLine, shortHash } from "./writeJournal";

describe("write journal lines", () => {
  it("hashes the UTF-8 text and counts UTF-16 code units", () => {
    // SHA-256("") and SHA-256("abc"), first 8 bytes.
    expect(shortHash("")).toBe("e3b0c44298fc1c14");
    expect(shortHash("abc")).toBe("ba7816bf8f01cfea");
    const at = new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6));
    const line = journalLine(at, "/w/a.md", "save", "abc", "é😀");
    expect(line).toBe(
      `{"at":"2026-01-02T03:04:05.006Z","path":"/w/a.md","trigger":"save","beforeHash":"ba7816bf8f01cfea","beforeLen":3,` +
        `"afterHash":"${shortHash("é😀")}","afterLen":3}`,
    );
    expect(shortHash("é😀")).not.toBe(shortHash("e😀"));
  });

  it("has no before-values for a new file", () => {
    const line = JSON.parse(journalLine(new Date(0), "/w/new.md", "save-all", null, ""));
    expect(line.beforeHash).toBeNull();
    expect(line.beforeLen).toBeNull();
    expect(line.afterLen).toBe(0);
  });

  it.each([
    ["remote:host/a.md", true],
    ["live:node/a.md", true],
    ["/home/u/remote:a.md", false],
    ["/w/a.md", false],
  ])("%s lies elsewhere: %s", (path, elsewhere) => {
    expect(isElsewhere(path)).toBe(elsewhere);
  });

  it("swallows a failed append", async () => {
    const calls: unknown[] = [];
    await appendJournal(
      { invoke: async (cmd, args) => { calls.push([cmd, args]); throw new Error("no home dir"); }, now: () => new Date(0) },
      "/w/a.md",
      "save",
      null,
      "x",
    );
    expect(calls).toHaveLength(1);
    expect((calls[0] as [string, { line: string }])[0]).toBe("write_journal_append");
  });
});
