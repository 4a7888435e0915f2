import { afterEach, describe, expect, it, vi } from "vitest";
import { getSelectedElement, setPushForTests } from "./selection";
import { paneKind, panePairOf, SelectionWatch, sampleOf, selectionContents, type SelectionSample } from "./statePush";

afterEach(() => {
  setPushForTests(undefined);
  vi.restoreAllMocks();
  document.body.innerHTML = "";
  document.getSelection()?.removeAllRanges();
});

describe("pane pair", () => {
  it("names the document kinds an agent reads", () => {
    const cases: [string, string][] = [
      ["/w/a.md", "md"], ["/w/b.HTML", "html"], ["/w/c.xlsx", "xlsx"], ["/w/d.webm", "video"], ["/w/e.pdf", "pdf"],
      ["/w/f.png", "image"], ["/w/g.docx", "docx"], ["/w/h.pptx", "pptx"], ["/w/i.ts", "text"], ["/w/j.mp3", "text"], ["", "text"],
    ];
    for (const [path, kind] of cases) expect(paneKind(path), path).toBe(kind);
  });

  it("describes one pane or two, the focused one active", () => {
    const a = { path: "/w/a.md", since: 1000 };
    const b = { path: "/w/b.pdf", since: 2000 };
    expect(panePairOf(false, 0, [a, undefined])).toEqual({
      mode: "single",
      left: { path: "/w/a.md", kind: "md", active: true, mounted_at: 1000 },
      right: null,
      panes: [{ path: "/w/a.md", kind: "md", active: true, mounted_at: 1000 }],
    });
    const dual = panePairOf(true, 1, [a, b]);
    expect(dual.mode).toBe("dual");
    expect([dual.left?.active, dual.right?.active, dual.right?.kind]).toEqual([false, true, "pdf"]);
    expect(dual.panes).toEqual([dual.left, dual.right]);
    // An untitled tab has no path; an empty window no panes.
    expect(panePairOf(false, 0, [{ path: "", since: 5 }, undefined]).left?.path).toBeNull();
    expect(panePairOf(false, 0, [undefined, undefined])).toEqual({ mode: "single", left: null, right: null, panes: [] });
  });
});

describe("selection and clicks", () => {
  function select(node: Node, start: number, end: number): SelectionSample {
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    const selection = document.getSelection()!;
    selection.removeAllRanges();
    selection.addRange(range);
    return sampleOf(document, true)!;
  }

  it("pushes a selection once it reads the same twice, and only once", () => {
    document.body.innerHTML = "<p>Hello <b>bold</b> world</p>";
    const pushes: [string, Record<string, unknown>][] = [];
    const clicks: Element[] = [];
    const watch = new SelectionWatch((cmd, args) => pushes.push([cmd, args]), (e) => clicks.push(e));
    const text = document.querySelector("p")!.firstChild!;
    const during = select(text, 0, 3);
    watch.feed(during);
    expect(pushes).toEqual([]);
    // The drag goes on: nothing until it holds still.
    const done = select(document.querySelector("p")!, 0, 2);
    watch.feed(done);
    expect(pushes).toEqual([]);
    watch.feed(sampleOf(document, true));
    watch.feed(sampleOf(document, true));
    expect(pushes).toEqual([["mcp_bridge_set_selection", { text: "Hello bold", html: "Hello <b>bold</b>" }]]);
    expect(clicks).toEqual([]);
    // A cleared selection is pushed, while the passage stays at hand for the chat to attach.
    document.getSelection()?.removeAllRanges();
    watch.pushContents(document);
    expect(pushes.at(-1)).toEqual(["mcp_bridge_set_selection", { text: "", html: "" }]);
    expect(watch.lastSelectedPassage()).toBe("Hello bold");
  });

  it("takes a caret in a rendered document as a click on the element under the pointer", () => {
    document.body.innerHTML = "<h1 id='t'>Title</h1><p>text</p>";
    const pushes: [string, Record<string, unknown>][] = [];
    setPushForTests(async (cmd, args) => pushes.push([cmd, args]));
    const watch = new SelectionWatch((cmd, args) => pushes.push([cmd, args]), (element) => {
      pushes.push(["clicked", { tag: element.tagName }]);
    });
    const caret = select(document.getElementById("t")!.firstChild!, 2, 2);
    watch.feed(caret);
    watch.feed(sampleOf(document, true));
    // No pointer information in the simulated page: the caret's element; the selection is empty.
    expect(pushes).toEqual([["clicked", { tag: "H1" }], ["mcp_bridge_set_selection", { text: "", html: "" }]]);
    // A caret in the page's own editor is no element click; a cleared selection is pushed once.
    const own = new SelectionWatch((cmd, args) => pushes.push([cmd, args]), () => pushes.push(["clicked", {}]));
    select(document.querySelector("p")!.firstChild!, 0, 4);
    own.feed(sampleOf(document, false));
    own.feed(sampleOf(document, false));
    const plain = select(document.querySelector("p")!.firstChild!, 1, 1);
    own.feed({ ...plain, framed: false });
    own.feed({ ...plain, framed: false });
    expect(pushes.slice(2)).toEqual([
      ["mcp_bridge_set_selection", { text: "text", html: "text" }],
      ["mcp_bridge_set_selection", { text: "", html: "" }],
    ]);
  });

  it("reads nothing of a document without a selection", () => {
    document.getSelection()?.removeAllRanges();
    expect(sampleOf(document, true)).toBeNull();
    expect(selectionContents(document)).toEqual({ text: "", html: "" });
    expect(getSelectedElement()).toBeNull();
  });
});
