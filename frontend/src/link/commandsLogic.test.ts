// @vitest-environment node
import { describe, expect, it } from "vitest";
import { appendText, createFileTarget, EditHistory, highlightElement, replaceText, zoomTowards } from "./commandsLogic";

describe("zoom stepping", () => {
  it.each([
    [100, 1.5, 150],
    [100, 1.55, 160],
    [100, 1.505, 150],
    [100, 5, 200],
    [100, 0.1, 50],
    [100, 1, 100],
    [150, 1.2, 120],
    [130, 0.75, 70],
    [200, 2.5, 200],
    [105, 1.5, 150],
    [100, 0, 100],
    [100, -1, 100],
    [100, Number.NaN, 100],
    [100, Number.POSITIVE_INFINITY, 100],
  ])("from %s percent towards level %s ends at %s percent", (from, level, expected) => {
    expect(zoomTowards(from, level)).toBe(expected);
  });
});

describe("where create_file may write", () => {
  it.each([
    ["/w", "notes.md", "/w/notes.md", "/w"],
    ["/w/", "sub/notes.md", "/w/sub/notes.md", "/w/sub"],
    ["/w", "/w/a//b.txt", "/w/a/b.txt", "/w/a"],
    ["/w", "/w/deep/x", "/w/deep/x", "/w/deep"],
    ["/w", "notes/2026/plan.md", "/w/notes/2026/plan.md", "/w/notes/2026"],
    ["/", "plan.md", "/plan.md", "/"],
  ])("root %s, path %s → %s in %s", (root, path, expected, folder) => {
    expect(createFileTarget(root, path)).toEqual({ ok: true, path: expected, folder });
  });

  it.each([
    ["/w", "../outside.txt"],
    ["/w", "sub/../../outside.txt"],
    ["/w", "./a.txt"],
    ["/w", "/etc/passwd"],
    ["/w", "/wx/a.txt"],
    ["/w", "/w"],
    ["/w", "/w/"],
    ["/w", "C:/a.txt"],
    ["/w", "a\\..\\b.txt"],
    ["/w", "a\0b"],
    [undefined, "a.txt"],
    ["", "/w/a.txt"],
  ])("root %s refuses %s", (root, path) => {
    const target = createFileTarget(root, path);
    expect(target.ok).toBe(false);
  });
});

describe("text edits", () => {
  it.each([
    ["a-b-a", "a", "x", true, "x-b-x"],
    ["a-b-a", "a", "x", false, "x-b-a"],
    ["a.b", ".", "$&", true, "a$&b"],
    ["aaa", "aa", "b", true, "ba"],
    ["abc", "z", "y", true, "abc"],
    ["abc", "", "y", true, "abc"],
  ])("replace in %j of %j by %j (all %s)", (text, find, replace, all, expected) => {
    expect(replaceText(text, find, replace, all)).toBe(expected);
  });

  it.each([
    ["line", "add", true, "line\nadd"],
    ["line\n", "add", true, "line\nadd"],
    ["", "add", true, "add"],
    ["<p>x</p>", "<b>y</b>", false, "<p>x</p><b>y</b>"],
  ])("appends to %j the text %j (text tab %s)", (text, insert, newLine, expected) => {
    expect(appendText(text, insert, newLine)).toBe(expected);
  });
});

describe("undo steps of agent edits", () => {
  it("records one step per two seconds of edits", () => {
    let now = 10_000;
    const history = new EditHistory(() => now);
    expect(history.record("v0")).toBe(true);
    now += 1999;
    expect(history.record("v1")).toBe(false);
    now += 1;
    expect(history.record("v2")).toBe(true);
    now += 5000;
    expect(history.record("v3")).toBe(true);
    expect(history.depth).toEqual({ undo: 3, redo: 0 });
  });

  it("keeps only the newest 500 steps", () => {
    let now = 0;
    const history = new EditHistory(() => now);
    for (let i = 0; i < 520; i++) {
      history.record(`v${i}`);
      now += 2000;
    }
    expect(history.depth.undo).toBe(500);
  });
});

describe("highlighting an element", () => {
  it("outlines it, then restores its own outline and later its transition", () => {
    // A plain style record: the simulated DOM does not parse oklch() colours.
    const scrolled: unknown[] = [];
    const target = {
      style: { outline: "1px dotted red", transition: "color 1s", boxShadow: "" },
      scrollIntoView: (options: unknown) => void scrolled.push(options),
    } as unknown as HTMLElement;
    const timers: { ms: number; fn: () => void }[] = [];
    highlightElement(target, 1800, (fn, ms) => void timers.push({ fn, ms }));
    expect(target.style.outline).toBe("3px solid oklch(0.78 0.16 65)");
    expect(target.style.boxShadow).toBe("0 0 0 6px oklch(0.78 0.16 65 / 0.25)");
    expect(target.style.transition).toBe("outline-color 200ms ease, box-shadow 200ms ease");
    expect(scrolled).toEqual([{ behavior: "smooth", block: "center" }]);
    expect(timers.map((t) => t.ms)).toEqual([1800]);
    timers[0].fn();
    expect(target.style.outline).toBe("1px dotted red");
    expect(target.style.boxShadow).toBe("");
    expect(target.style.transition).toContain("box-shadow 200ms");
    expect(timers.map((t) => t.ms)).toEqual([1800, 220]);
    timers[1].fn();
    expect(target.style.transition).toBe("color 1s");
  });
});
