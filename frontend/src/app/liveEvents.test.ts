import { afterEach, describe, expect, it, vi } from "vitest";
import {
  handleAnnot, handleInk, handlePlaced, handleScroll, handleWorking, handleWriteRequest, handleWrote, installLiveEvents,
  WorkingItems, type LiveEventDeps, type LiveEventsPage,
} from "./liveEvents";
import { translations } from "../base/i18n";
import type { NoticeAction } from "../base/notices";
import { TabStore } from "../base/tabs";
import type { MountedView } from "../base/view";

interface Shown {
  text: string;
  action?: NoticeAction;
  keep?: boolean;
  kind?: string;
}

// `root` null: a window that shows no workspace.
function setup(options: { root?: string | null } = {}) {
  const root = options.root === null ? undefined : (options.root ?? "/w");
  const tabs = new TabStore();
  const md = tabs.open("/w/notes.md", { type: "md", kind: "markdown", source: "workspace" });
  const pdf = tabs.open("/w/paper.pdf", { type: "pdf", kind: "pdf", source: "workspace" });
  const notices: Shown[] = [];
  const calls: string[] = [];
  const scrolled: number[] = [];
  let inkAnswer = { ok: true, detail: "" };
  let allowFails: string | undefined;
  const view = { scrollTo: (ratio: number) => scrolled.push(ratio) } as unknown as MountedView;
  const deps: LiveEventDeps = {
    root: () => root,
    tabByPath: (path) => tabs.byPath(path),
    activeView: () => view,
    notice: (text, options) => notices.push({ text, ...options }),
    allowWrites: async (r) => {
      calls.push(`allow ${r}`);
      if (allowFails) throw new Error(allowFails);
      return true;
    },
    openSettings: () => calls.push("settings"),
    replacePageInk: async (path, page, strokes) => {
      calls.push(`ink ${path} ${page} ${strokes}`);
      return inkAnswer;
    },
    changeAnnotations: async (path, removed, added) => {
      calls.push(`annot ${path} ${JSON.stringify(removed)} ${added}`);
      return { ok: true, detail: "" };
    },
    working: (name, on) => calls.push(`working ${name} ${on}`),
  };
  return {
    deps, tabs, md, pdf, notices, calls, scrolled,
    inkAnswers: (answer: { ok: boolean; detail: string }) => (inkAnswer = answer),
    allowFails: (text: string) => (allowFails = text),
  };
}

afterEach(async () => {
  await translations.use("en");
});

describe("a paired device asks to write", () => {
  it("shows a card that stays, and Allow switches the workspace's writes on", async () => {
    const { deps, notices, calls } = setup();
    handleWriteRequest({ root: "/home/ana/<b>Thesis</b>", name: "<b>Thesis</b>" }, deps);
    expect(notices).toHaveLength(1);
    expect(notices[0]).toMatchObject({ text: "A paired device asks to write into <b>Thesis</b>.", keep: true });
    expect(notices[0].action!.label).toBe("Allow");
    expect(calls).toEqual([]);
    notices[0].action!.run();
    await vi.waitFor(() => expect(notices).toHaveLength(2));
    expect(calls).toEqual(["allow /home/ana/<b>Thesis</b>"]);
    expect(notices[1].text).toBe("A paired device may now write into <b>Thesis</b>.");
  });

  it("says so when the switch cannot be set", async () => {
    const { deps, notices, allowFails } = setup();
    allowFails("permission denied");
    handleWriteRequest({ root: "/srv/docs" }, deps);
    expect(notices[0].text).toBe("A paired device asks to write into docs.");
    notices[0].action!.run();
    await vi.waitFor(() => expect(notices).toHaveLength(2));
    expect(notices[1]).toMatchObject({ kind: "error", text: "Writes into docs could not be allowed: permission denied" });
  });

  it("asks in the interface language", async () => {
    const { deps, notices } = setup();
    await translations.use("ko");
    handleWriteRequest({ root: "/w", name: "w" }, deps);
    expect([notices[0].text, notices[0].action!.label]).toEqual(["페어링된 기기가 w에 쓰기를 요청합니다.", "허용"]);
  });
});

describe("events that name a file", () => {
  it.each([
    ["a file a tab shows", "/w/notes.md", true],
    ["a new file of the window's workspace", "/w/sub/new.md", true],
    ["a file of another workspace", "/elsewhere/notes.md", false],
    ["a folder beside the workspace", "/w2/notes.md", false],
  ])("%s: %s", (_, path, told) => {
    const { deps, notices } = setup();
    handleWrote({ path }, deps);
    handlePlaced({ path, name: "memo.md" }, deps);
    expect(notices.map((n) => n.text)).toEqual(told ? [`A paired device wrote ${path.split("/").pop()}`, "Transcript placed: memo.md"] : []);
  });

  it("a window without a workspace is told only of the files its tabs show", () => {
    const { deps, notices } = setup({ root: null });
    handleWrote({ path: "/w/sub/new.md" }, deps);
    handleWrote({ path: "/w/paper.pdf" }, deps);
    expect(notices.map((n) => n.text)).toEqual(["A paired device wrote paper.pdf"]);
  });

  it.each([null, "x", [], {}, { path: 3 }, { path: "" }])("ignores %j", (payload) => {
    const { deps, notices } = setup();
    handleWrote(payload, deps);
    handlePlaced(payload, deps);
    handleWriteRequest(payload, deps);
    expect(notices).toEqual([]);
  });
});

describe("ink and marks from a paired device", () => {
  it("ink for a PDF a tab shows replaces that page's strokes", async () => {
    const { deps, calls } = setup();
    await handleInk({ path: "/w/paper.pdf", page: 2, blob: "", png: "", strokes: "[]" }, deps);
    expect(calls).toEqual(["ink /w/paper.pdf 2 []"]);
  });

  it.each([
    ["no tab shows the path", { path: "/w/other.pdf", page: 1, strokes: "[]" }],
    ["the tab is no PDF", { path: "/w/notes.md", page: 1, strokes: "[]" }],
    ["no path", { page: 1, strokes: "[]" }],
    ["a fractional page", { path: "/w/paper.pdf", page: 1.5, strokes: "[]" }],
    ["no page", { path: "/w/paper.pdf", strokes: "[]" }],
    ["strokes that are no text", { path: "/w/paper.pdf", page: 1, strokes: [] }],
    ["no object", "/w/paper.pdf"],
  ])("ink is ignored when %s", async (_, payload) => {
    const { deps, calls, notices } = setup();
    await handleInk(payload, deps);
    expect([calls, notices]).toEqual([[], []]);
  });

  it("ink that was not kept is reported", async () => {
    const { deps, notices, inkAnswers } = setup();
    inkAnswers({ ok: false, detail: "the strokes are not a list of strokes" });
    await handleInk({ path: "/w/paper.pdf", page: 1, strokes: "{" }, deps);
    expect(notices).toEqual([{ kind: "error", text: "paper.pdf: the handwriting from a paired device was not kept: the strokes are not a list of strokes" }]);
  });

  it.each([
    [{ path: "/w/notes.md", removed: ["a"], added: "" }, ['annot /w/notes.md ["a"] ']],
    [{ path: "/w/paper.pdf", removed: null, added: '{"id":"x"}' }, ['annot /w/paper.pdf null {"id":"x"}']],
    [{ path: "/w/gone.md", removed: [], added: "" }, []],
    [{ path: "/w/notes.md", added: "" }, []],
    [{ path: "/w/notes.md", removed: [], added: 3 }, []],
  ])("marks %j", async (payload, expected) => {
    const { deps, calls } = setup();
    await handleAnnot(payload, deps);
    expect(calls).toEqual(expected);
  });
});

describe("scrolling, settings and transcriptions", () => {
  it.each([
    [{ ratio: 0.5 }, [0.5]],
    [{ ratio: 1.7 }, [1]],
    [{ ratio: -0.2 }, [0]],
    [{ ratio: "0.5" }, []],
    [{ ratio: Number.NaN }, []],
    [{}, []],
    [null, []],
  ])("scroll %j", (payload, expected) => {
    const { deps, scrolled } = setup();
    handleScroll(payload, deps);
    expect(scrolled).toEqual(expected);
  });

  it.each([
    [{ op: "transcribe", name: "call.m4a", state: "start" }, ["working call.m4a true"]],
    [{ op: "transcribe", name: "call.m4a", state: "done" }, ["working call.m4a false"]],
    [{ op: "transcribe", name: "call.m4a", state: "later" }, []],
    [{ name: "call.m4a", state: "start" }, []],
    [{ op: "summarize", name: "call.m4a", state: "start" }, []],
    [{ op: "transcribe", state: "start" }, []],
  ])("working %j", (payload, expected) => {
    const { deps, calls } = setup();
    handleWorking(payload, deps);
    expect(calls).toEqual(expected);
  });

  it("the status line's item lasts from the first start to the last done, in the language of the moment", async () => {
    const items = new WorkingItems();
    const texts = () => [...items.element.querySelectorAll(".live-working-item")].map((n) => n.textContent);
    expect(items.element.hidden).toBe(true);
    items.set("<i>a</i>.m4a", true);
    items.set("<i>a</i>.m4a", true);
    items.set("b.m4a", true);
    expect(texts()).toEqual(["Transcribing <i>a</i>.m4a for a paired device", "Transcribing b.m4a for a paired device"]);
    expect(items.element.querySelector("i")).toBeNull();
    items.set("<i>a</i>.m4a", false);
    items.set("never started", false);
    await translations.use("ja");
    expect(texts()).toEqual(["ペアリングしたデバイスのために <i>a</i>.m4a を文字起こし中", "ペアリングしたデバイスのために b.m4a を文字起こし中"]);
    items.set("<i>a</i>.m4a", false);
    items.set("b.m4a", false);
    expect([texts(), items.element.hidden]).toEqual([[], true]);
  });
});

describe("installed in a window", () => {
  it("routes every event to its handler, opens the settings as the menu item does and can stop", async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const dispatched: unknown[] = [];
    const shown: string[] = [];
    const tabs = new TabStore();
    tabs.open("/w/paper.pdf", { type: "pdf", kind: "pdf", source: "workspace" });
    const scrolled: number[] = [];
    const page: LiveEventsPage = {
      root: "/w",
      tabs,
      statusExtras: [],
      router: { dispatch: async (id) => dispatched.push(id) },
      notices: { show: (text) => shown.push(text) },
      activeView: () => ({ scrollTo: (r: number) => scrolled.push(r) }) as unknown as MountedView,
      renderStatus: () => undefined,
    };
    const ink: string[] = [];
    const stop = installLiveEvents(page, {
      listen: (name, handler) => {
        handlers.set(name, handler);
        return () => handlers.delete(name);
      },
      allowWrites: async () => true,
      replacePageInk: async (path, p) => {
        ink.push(`${path}:${p}`);
        return { ok: true, detail: "" };
      },
      changeAnnotations: async () => ({ ok: true, detail: "" }),
    });
    expect([...handlers.keys()].sort()).toEqual([
      "corvane:live-annot", "corvane:live-ink", "corvane:live-scroll", "corvane:live-write-request",
      "live:working", "live:wrote", "settings:open", "transcript:placed",
    ]);
    handlers.get("settings:open")!({});
    handlers.get("corvane:live-scroll")!({ ratio: 0.25 });
    handlers.get("live:wrote")!({ path: "/w/paper.pdf" });
    handlers.get("corvane:live-ink")!({ path: "/w/paper.pdf", page: 1, strokes: "[]" });
    handlers.get("live:working")!({ op: "transcribe", name: "m.m4a", state: "start" });
    await vi.waitFor(() => expect(ink).toEqual(["/w/paper.pdf:1"]));
    expect([dispatched, scrolled, shown]).toEqual([["settings"], [0.25], ["A paired device wrote paper.pdf"]]);
    expect(page.statusExtras[0].textContent).toBe("Transcribing m.m4a for a paired device");
    stop();
    expect(handlers.size).toBe(0);
  });
});
