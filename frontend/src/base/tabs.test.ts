// @vitest-environment node
import { describe, expect, it } from "vitest";
import { TabStore } from "./tabs";

const md = { type: "md", kind: "markdown" as const, source: "workspace" as const };

function storeWith(...paths: string[]) {
  const store = new TabStore();
  const ids = paths.map((p) => store.open(p, md).id);
  return { store, ids };
}

describe("tab store", () => {
  it("reuses the tab that holds a file, also under another Unicode form", () => {
    const { store, ids } = storeWith("/w/한글.md", "/w/b.md");
    const again = store.open("/w/\u1112\u1161\u11ab\u1100\u1173\u11af.md", md);
    expect(again.id).toBe(ids[0]);
    expect(store.tabs).toHaveLength(2);
    expect(store.active?.id).toBe(ids[0]);
  });

  it("never marks a read-only copy modified", () => {
    const store = new TabStore();
    const copy = store.open("/tmp/x/intro.md", { ...md, source: "outside", title: "b.zip › intro.md", readOnly: true });
    store.loaded(copy.id, { kind: "markdown", text: "# Intro\n" });
    store.edit(copy.id, "# Changed\n");
    expect(store.get(copy.id)?.modified).toBe(false);
    expect(store.get(copy.id)?.readOnly).toBe(true);
    expect(store.get(copy.id)?.title).toBe("b.zip › intro.md");
  });

  it("opens a new tab right after the active one", () => {
    const { store, ids } = storeWith("/w/a.md", "/w/b.md", "/w/c.md");
    store.activate(ids[0]);
    store.open("/w/d.md", md);
    expect(store.tabs.map((t) => t.title)).toEqual(["a.md", "d.md", "b.md", "c.md"]);
  });

  // A record's tabs are opened in the background one after another and then the saved active
  // one is shown: they keep the saved order, whichever is active and however many there are.
  const restoring: { count: number; active: number }[] = [
    { count: 7, active: 0 },
    { count: 7, active: 4 },
    { count: 11, active: 10 },
  ];
  it.each(restoring)("restores $count background tabs in order with tab $active active", ({ count, active }) => {
    const store = new TabStore();
    const paths = Array.from({ length: count }, (_, i) => `/w/${String(i + 1).padStart(2, "0")}.md`);
    const tabs = paths.map((p) => store.open(p, { ...md, background: true }));
    expect(store.active?.id).toBe(tabs[0].id);
    store.activate(tabs[active].id);
    expect(store.tabs.map((t) => t.path)).toEqual(paths);
    expect(store.active?.path).toBe(paths[active]);
    expect(store.report().filter((r) => r.active).map((r) => r.title)).toEqual([`${String(active + 1).padStart(2, "0")}.md`]);
  });

  it("still opens a shown tab right after the active one once restored", () => {
    const store = new TabStore();
    const [a] = ["/w/a.md", "/w/b.md", "/w/c.md"].map((p) => store.open(p, { ...md, background: true }));
    store.activate(a.id);
    store.open("/w/d.md", md);
    expect(store.tabs.map((t) => t.title)).toEqual(["a.md", "d.md", "b.md", "c.md"]);
  });

  // Closing the active tab shows its right neighbour, else its left one, else nothing.
  const closing: { active: number; close: number; expect: string | null }[] = [
    { active: 1, close: 1, expect: "c.md" },
    { active: 2, close: 2, expect: "b.md" },
    { active: 0, close: 2, expect: "a.md" },
  ];
  it.each(closing)("closing tab $close with $active active shows $expect", ({ active, close, expect: shown }) => {
    const { store, ids } = storeWith("/w/a.md", "/w/b.md", "/w/c.md");
    store.activate(ids[active]);
    store.close(ids[close]);
    expect(store.active?.title ?? null).toBe(shown);
  });

  it("shows nothing after the last tab closes", () => {
    const { store, ids } = storeWith("/w/a.md");
    store.close(ids[0]);
    expect(store.active).toBeUndefined();
    expect(store.report()).toEqual([]);
  });

  it("names new texts Untitled, then Untitled 2", () => {
    const store = new TabStore();
    const first = store.openUntitled();
    const second = store.openUntitled();
    expect([first.title, second.title]).toEqual(["Untitled", "Untitled 2"]);
    expect([first.kind, first.path, first.loaded]).toEqual(["text", "", true]);
    store.close(first.id);
    expect(store.openUntitled().title).toBe("Untitled");
  });

  it("cycles through tabs with wrap-around, and not at all with one tab", () => {
    const { store, ids } = storeWith("/w/a.md", "/w/b.md", "/w/c.md");
    store.activate(ids[2]);
    store.cycle(1);
    expect(store.active?.id).toBe(ids[0]);
    store.cycle(-1);
    expect(store.active?.id).toBe(ids[2]);

    const single = storeWith("/w/a.md");
    let changes = 0;
    single.store.subscribe(() => changes++);
    single.store.cycle(1);
    expect(changes).toBe(0);
  });

  it("reports every tab with its id, title, modified mark and the active one", () => {
    const { store, ids } = storeWith("/w/a.md", "/w/b.md");
    store.loaded(ids[0], { text: "one" });
    store.edit(ids[0], "one!");
    expect(store.report()).toEqual([
      { id: ids[0], title: "a.md", modified: true, active: false },
      { id: ids[1], title: "b.md", modified: false, active: true },
    ]);
    // Typing back to the saved text clears the mark.
    store.edit(ids[0], "one");
    expect(store.report()[0].modified).toBe(false);
  });

  it("keeps the modified mark after a save that an edit overtook", () => {
    const { store, ids } = storeWith("/w/a.md");
    store.loaded(ids[0], { text: "v1" });
    store.edit(ids[0], "v2");
    store.edit(ids[0], "v3");
    store.saved(ids[0], "v2");
    expect(store.get(ids[0])?.modified).toBe(true);
    store.saved(ids[0], "v3");
    expect(store.get(ids[0])?.modified).toBe(false);
  });

  it("gives each of the two panes its own tab and marks the focused one active", () => {
    const { store, ids } = storeWith("/w/a.md", "/w/b.md", "/w/c.md");
    store.activate(ids[0]);
    store.setDual(true);
    expect(store.panes).toEqual([ids[0], ids[1]]);
    store.activate(ids[2], 1);
    expect(store.focusedPane).toBe(1);
    expect(store.active?.id).toBe(ids[2]);
    expect(store.report().filter((t) => t.active).map((t) => t.id)).toEqual([ids[2]]);
    // Leaving the dual view keeps the focused pane's tab.
    store.setDual(false);
    expect([store.active?.id, store.panes[1]]).toEqual([ids[2], null]);
  });

  it("moves tabs along with a renamed folder", () => {
    const { store } = storeWith("/w/docs/a.md", "/w/docs/sub/b.md", "/w/docsx/c.md");
    store.moved("/w/docs", "/w/notes");
    expect(store.tabs.map((t) => t.path)).toEqual(["/w/notes/a.md", "/w/notes/sub/b.md", "/w/docsx/c.md"]);
  });

  it("opens restored tabs without showing them, showing the first when none is shown", () => {
    const store = new TabStore();
    const a = store.open("/w/a.md", { ...md, background: true });
    const b = store.open("/w/b.md", { ...md, background: true });
    expect(store.active?.id).toBe(a.id);
    expect(store.tabs.map((t) => t.id)).toEqual([a.id, b.id]);
  });
});
