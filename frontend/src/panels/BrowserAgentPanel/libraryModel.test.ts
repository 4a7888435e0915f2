// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  bookmarkTitle,
  currentPage,
  deleteFolder,
  folderNames,
  groupByFolder,
  importedText,
  renameFolder,
  replayAddress,
  runWhen,
  searchHistory,
  type Bookmark,
  type Run,
} from "./libraryModel";

const mark = (url: string, folder: string | null = null, title = url): Bookmark => ({ url, title, added: 1, folder });

const run = (over: Partial<Run>): Run => ({
  start: 1_700_000_000,
  end: 1_700_000_000,
  sites: [],
  steps: 1,
  variables: [],
  last_page: null,
  stops: [],
  title: "browser",
  ...over,
});

describe("currentPage", () => {
  it("is the active tab's page unless it is blank", () => {
    const tabs = [
      { url: "https://a.test/", title: "A", active: false },
      { url: "https://b.test/", title: "", active: true },
    ];
    expect(currentPage(tabs)).toEqual({ url: "https://b.test/", title: "" });
    expect(currentPage([{ url: "about:blank", title: "", active: true }])).toBeNull();
    expect(currentPage([{ url: "https://a.test/", title: "A", active: false }])).toBeNull();
    expect(currentPage([])).toBeNull();
  });
  it("gives a page without a title its address as bookmark title", () => {
    expect(bookmarkTitle({ url: "https://b.test/", title: "  " })).toBe("https://b.test/");
    expect(bookmarkTitle({ url: "https://b.test/", title: "B" })).toBe("B");
  });
});

describe("bookmark folders", () => {
  const list = [mark("1"), mark("2", "Work"), mark("3", "Read"), mark("4"), mark("5", "Work")];

  it("groups loose bookmarks first, then folders in the order they first appear", () => {
    expect(groupByFolder(list).map((g) => [g.folder, g.items.map((b) => b.url)])).toEqual([
      [null, ["1", "4"]],
      ["Work", ["2", "5"]],
      ["Read", ["3"]],
    ]);
    expect(groupByFolder([mark("x", "Only")]).map((g) => g.folder)).toEqual(["Only"]);
    expect(folderNames(list)).toEqual(["Work", "Read"]);
  });

  it("renames one folder, trimmed, and a blank name takes its bookmarks out", () => {
    expect(renameFolder(list, "Work", "  Job ").map((b) => b.folder)).toEqual([null, "Job", "Read", null, "Job"]);
    expect(renameFolder(list, "Work", "   ").map((b) => b.folder)).toEqual([null, null, "Read", null, null]);
    expect(list[1].folder).toBe("Work");
  });

  it("deletes a folder with its bookmarks and nothing else", () => {
    expect(deleteFolder(list, "Work").map((b) => b.url)).toEqual(["1", "3", "4"]);
    expect(deleteFolder(list, "Nope")).toHaveLength(5);
  });
});

describe("searchHistory", () => {
  const entries = [
    { url: "https://shop.test/lamp", title: "Desk Lamp", visited: 3 },
    { url: "https://news.test/", title: "뉴스 홈", visited: 2 },
    { url: "https://shop.test/chair", title: "Chair", visited: 1 },
  ];
  it.each([
    ["", 3],
    ["  ", 3],
    ["LAMP", 1],
    ["shop.test", 2],
    ["shop chair", 1],
    ["shop news", 0],
    ["뉴스", 1],
  ])("%j finds %i", (query, count) => {
    expect(searchHistory(entries, query)).toHaveLength(count);
  });
});

describe("replayAddress", () => {
  it("opens where the run ended, else its first site", () => {
    expect(replayAddress(run({ last_page: { url: "https://shop.test/r?q=1" }, sites: ["a.test"] }))).toBe("https://shop.test/r?q=1");
    expect(replayAddress(run({ last_page: { title: "no url" }, sites: ["a.test:8080", "b.test"] }))).toBe("https://a.test:8080");
    expect(replayAddress(run({ sites: ["about:blank"] }))).toBe("about:blank");
    expect(replayAddress(run({}))).toBeNull();
  });
});

describe("texts", () => {
  it("says when a run happened without repeating the day", () => {
    const start = new Date(2026, 11, 18, 9, 5).getTime() / 1000;
    expect(runWhen(run({ start, end: start + 30 }))).toBe("2026-12-18 09:05");
    expect(runWhen(run({ start, end: start + 3600 }))).toBe("2026-12-18 09:05–10:05");
    expect(runWhen(run({ start, end: start + 86400 }))).toBe("2026-12-18 09:05 – 2026-12-19 09:05");
  });
  it("reports an import", () => {
    expect(importedText(0)).toBe("No new bookmarks to import");
    expect(importedText(1)).toBe("Imported 1 bookmark");
    expect(importedText(12)).toBe("Imported 12 bookmarks");
  });
});
