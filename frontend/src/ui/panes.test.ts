import { describe, expect, it } from "vitest";
import type { Tab } from "../base/tabs";
import type { MountedView, ViewDocument } from "../base/view";
import { PaneHost, type PaneContext } from "./panes";

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const tab = { id: "t1", path: "/w/big.csv", kind: "csv", loaded: false, scrollY: 0 } as unknown as Tab;

function host(preview: PaneContext["preview"], load: Promise<Tab | undefined>) {
  const mounted: string[] = [];
  const context: PaneContext = {
    ensureLoaded: () => load,
    documentFor: (t) => ({ path: t.path, kind: t.kind }) as ViewDocument,
    hostFor: () => ({}) as never,
    mount: async (container) => {
      const root = document.createElement("div");
      root.className = "real-view";
      container.append(root);
      mounted.push("view");
      return { destroy: () => root.remove(), scrollTo: () => undefined } as unknown as MountedView;
    },
    mode: () => "preview",
    zoom: () => 100,
    theme: () => "light",
    preview,
  };
  const pane = new PaneHost(0, context, () => undefined);
  document.body.replaceChildren(pane.element);
  return { pane, mounted };
}

describe("a pane's preview while a document is read", () => {
  it("shows the preview in place of the loading line until the view is mounted over it", async () => {
    const load = deferred<Tab | undefined>();
    const removed: string[] = [];
    const { pane } = host(async (_t, container) => {
      const shown = document.createElement("div");
      shown.className = "early";
      container.append(shown);
      return () => {
        removed.push("early");
        shown.remove();
      };
    }, load.promise);
    pane.show(tab);
    await new Promise((r) => setTimeout(r, 0));
    expect(document.querySelector(".early")).not.toBeNull();
    expect(document.querySelector(".pane-loading")).toBeNull();

    load.resolve({ ...tab, loaded: true } as Tab);
    await pane.whenReady(tab.id);
    expect(document.querySelector(".real-view")).not.toBeNull();
    expect(document.querySelector(".early")).toBeNull();
    expect(removed).toEqual(["early"]);
  });

  it("takes away a preview that arrives after the view, and one of a tab closed meanwhile", async () => {
    for (const closeFirst of [false, true]) {
      const previewReady = deferred<(() => void) | undefined>();
      const removed: string[] = [];
      const load = deferred<Tab | undefined>();
      const { pane } = host(() => previewReady.promise, load.promise);
      pane.show(tab);
      if (closeFirst) pane.drop(tab.id);
      load.resolve({ ...tab, loaded: true } as Tab);
      await pane.whenReady(tab.id);
      await new Promise((r) => setTimeout(r, 0));
      previewReady.resolve(() => removed.push("late"));
      await new Promise((r) => setTimeout(r, 0));
      expect(removed).toEqual(["late"]);
    }
  });

  it("asks no preview of a tab already read", async () => {
    let asked = 0;
    const { pane } = host(async () => {
      asked += 1;
      return undefined;
    }, Promise.resolve({ ...tab, loaded: true } as Tab));
    pane.show({ ...tab, loaded: true } as Tab);
    await pane.whenReady(tab.id);
    expect(asked).toBe(0);
    expect(document.querySelector(".pane-loading")).toBeNull();
  });
});

describe("a view mounted while the mode or zoom changes", () => {
  const cases: { name: string; mode: "preview" | "source"; zoom: number; told: string[] }[] = [
    { name: "takes the mode chosen meanwhile", mode: "source", zoom: 100, told: ["mode source"] },
    { name: "takes the zoom chosen meanwhile", mode: "preview", zoom: 130, told: ["zoom 130"] },
    { name: "is told nothing when both stayed", mode: "preview", zoom: 100, told: [] },
  ];
  for (const c of cases)
    it(c.name, async () => {
      let mode: "preview" | "source" = "preview";
      let zoom = 100;
      const mounting = deferred<void>();
      const told: string[] = [];
      const context: PaneContext = {
        ensureLoaded: (t) => Promise.resolve({ ...t, loaded: true } as Tab),
        documentFor: (t) => ({ path: t.path, kind: t.kind }) as ViewDocument,
        hostFor: () => ({}) as never,
        mount: async () => {
          await mounting.promise;
          return {
            destroy: () => undefined,
            scrollTo: () => undefined,
            setMode: (m: string) => told.push(`mode ${m}`),
            setZoom: (z: number) => told.push(`zoom ${z}`),
          } as unknown as MountedView;
        },
        mode: () => mode,
        zoom: () => zoom,
        theme: () => "light",
      };
      const pane = new PaneHost(0, context, () => undefined);
      document.body.replaceChildren(pane.element);
      pane.show({ ...tab, kind: "md", path: "/w/a.md", loaded: true } as unknown as Tab);
      await new Promise((r) => setTimeout(r, 0));
      mode = c.mode;
      zoom = c.zoom;
      mounting.resolve();
      await pane.whenReady(tab.id);
      expect(told).toEqual(c.told);
    });
});

describe("a pane's own words", () => {
  it("follow the interface language", async () => {
    const { translations } = await import("../base/i18n");
    const { pane } = host(undefined, Promise.resolve(undefined));
    expect(pane.element.querySelector(".pane-empty")?.textContent).toBe("No document open");
    await translations.use("ko");
    expect(pane.element.querySelector(".pane-empty")?.textContent).toBe("열린 문서 없음");
    await translations.use("en");
    expect(pane.element.querySelector(".pane-empty")?.textContent).toBe("No document open");
  });
});
