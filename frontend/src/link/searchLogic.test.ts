// @vitest-environment node
import { describe, expect, it } from "vitest";
import { findOccurrences, searchableEntries, searchFiles, type ListedEntry } from "./searchLogic";

const entry = (name: string, file_type = "text"): ListedEntry => ({ name, path: `/w/${name}`, file_type });

describe("search_workspace", () => {
  it("reads only the folder's own files with a searched extension, in listing order", () => {
    const listed = [entry("docs", "folder"), entry("b.MD"), entry("a.rs"), entry("pic.png"), entry("notes"), entry("x.vue"), entry("share.txt", "network"), entry(".env")];
    expect(searchableEntries(listed).map((e) => e.name)).toEqual(["b.MD", "a.rs"]);
  });

  const files: Record<string, string> = {
    "/w/a.md": "alpha\r\nBeta beta\nbeta",
    "/w/b.txt": `${"x".repeat(250)}beta`,
    "/w/c.txt": "beta",
  };
  const read = async (path: string) => {
    if (path === "/w/broken.md") throw new Error("unreadable");
    return files[path];
  };
  const listed = [entry("broken.md"), entry("a.md"), entry("b.txt"), entry("c.txt")];

  it("keeps case-sensitive matching lines with their number and a 200-character preview", async () => {
    const hits = await searchFiles(listed, "beta", 50, read);
    expect(hits.map((h) => [h.path, h.line])).toEqual([
      ["/w/a.md", 2],
      ["/w/a.md", 3],
      ["/w/b.txt", 1],
      ["/w/c.txt", 1],
    ]);
    expect(hits[0].preview).toBe("Beta beta");
    expect(hits[2].preview).toBe("x".repeat(200));
  });

  it.each([
    ["stops at the maximum", "beta", 2, 2],
    ["finds nothing for an empty query", "", 50, 0],
    ["finds nothing that is absent", "gamma", 50, 0],
  ])("%s", async (_name, query, max, count) => {
    expect(await searchFiles(listed, query, max, read)).toHaveLength(count);
  });
});

describe("find_in_active", () => {
  it.each([
    ["aaa", "aa", false, [[0, 1]]],
    ["Foo foo FOO", "foo", false, [[0, 1], [4, 1], [8, 1]]],
    ["Foo foo FOO", "foo", true, [[4, 1]]],
    ["one\ntwo one\r\nthree one", "one", false, [[0, 1], [8, 2], [19, 3]]],
    ["a.b a+b", ".", false, [[1, 1]]],
    ["İx ix", "ix", false, [[3, 1]]],
    ["text", "", false, []],
  ])("in %j, %j (case-sensitive %s)", (text, query, cs, expected) => {
    expect(findOccurrences(text, query, cs).map((h) => [h.offset, h.line])).toEqual(expected);
  });

  it("answers at most 200 hits", () => {
    expect(findOccurrences("ab".repeat(300), "ab", false)).toHaveLength(200);
  });
});
