import { afterEach, describe, expect, it } from "vitest";
import { translations } from "../../base/i18n";
import { settle } from "../../base/textsTesting";
import type { LiveConnectionApi, LiveLink, LiveStatus, LiveWorkspace } from "../../base/liveChannel";
import { mountLiveLink, type LiveLinkSection } from "./liveLink";

// Settings ▸ Devices ▸ Work on another desktop against a connection kept by the test: what it
// answers, what it was asked, and failures with texts of their own.

function fakeConnection(options: { status?: LiveStatus | Error; workspaces?: LiveWorkspace[] | Error; pairError?: string } = {}) {
  let link: LiveLink | undefined;
  const listeners = new Set<() => void>();
  const asked: unknown[][] = [];
  const api: LiveConnectionApi = {
    current: () => link,
    pair: async (addr, code, name) => {
      asked.push(["pair", addr, code, name]);
      if (options.pairError) throw new Error(options.pairError);
      link = { addr: addr.trim(), name };
      for (const l of listeners) l();
      return link;
    },
    status: async () => {
      asked.push(["status"]);
      const status = options.status ?? { ok: true, platform: "linux", liveAddr: "100.64.0.2:8788" };
      if (status instanceof Error) throw status;
      return status;
    },
    disconnect: () => {
      asked.push(["disconnect"]);
      link = undefined;
      for (const l of listeners) l();
    },
    workspaces: async () => {
      asked.push(["workspaces"]);
      const list = options.workspaces ?? [];
      if (list instanceof Error) throw list;
      return list;
    },
    openWorkspace: async (path) => void asked.push(["open", path]),
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return { api, asked };
}

let section: LiveLinkSection | undefined;
afterEach(async () => {
  section?.destroy();
  section = undefined;
  document.body.replaceChildren();
  await translations.use("en");
});

async function mounted(api: LiveConnectionApi | undefined) {
  const parent = document.createElement("div");
  document.body.append(parent);
  section = mountLiveLink(parent, api);
  await settle();
  return parent;
}

const q = <E extends Element>(root: Element, selector: string) => root.querySelector<E>(selector)!;
const visible = (element: Element) => !(element as HTMLElement).hidden && !(element.closest("[hidden]"));

async function pairWith(root: HTMLElement, addr: string, code: string, name: string) {
  q<HTMLInputElement>(root, "#live-addr").value = addr;
  q<HTMLInputElement>(root, "#live-code").value = code;
  q<HTMLInputElement>(root, "#live-name").value = name;
  q<HTMLButtonElement>(root, "#live-pair").click();
  await settle();
}

describe("working on another desktop", () => {
  it("pairs with the address, code and name, then shows that the other desktop answers", async () => {
    const { api, asked } = fakeConnection();
    const root = await mounted(api);
    expect(visible(q(root, "#live-pair"))).toBe(true);
    expect(visible(q(root, "#live-open"))).toBe(false);
    await pairWith(root, "100.64.0.2:8788", "c0de", "laptop");
    expect(asked.slice(0, 2)).toEqual([["pair", "100.64.0.2:8788", "c0de", "laptop"], ["status"]]);
    expect(q(root, ".live-status").textContent).toBe("Connected to 100.64.0.2:8788 as laptop.");
    expect(q(root, ".live-reach").textContent).toBe("100.64.0.2:8788 answers (linux).");
    expect(visible(q(root, "#live-open"))).toBe(true);
    expect(visible(q(root, "#live-pair"))).toBe(false);
    // The code is good once and goes; the address stays for the next time.
    expect(q<HTMLInputElement>(root, "#live-code").value).toBe("");
  });

  it("a refused pairing shows the other side's text as text, and stays unconnected", async () => {
    const { api } = fakeConnection({ pairError: "pair request failed: <b>Could not resolve host: http</b>" });
    const root = await mounted(api);
    await pairWith(root, "http://100.64.0.2:8788", "c0de", "laptop");
    expect(q(root, ".live-error").textContent).toBe("pair request failed: <b>Could not resolve host: http</b>");
    expect(q(root, ".live-error b")).toBeNull();
    expect(visible(q(root, "#live-pair"))).toBe(true);
    expect(q<HTMLInputElement>(root, "#live-addr").value).toBe("http://100.64.0.2:8788");
  });

  it("shows why the connected desktop does not answer", async () => {
    const { api } = fakeConnection({ status: new Error("HTTP 401") });
    const root = await mounted(api);
    await pairWith(root, "100.64.0.2:8788", "c0de", "laptop");
    expect(q(root, ".live-reach").textContent).toBe("HTTP 401");
    expect(q(root, ".live-reach").classList.contains("error")).toBe(true);
  });

  it("lists the served workspaces with names and paths as text, and opens the chosen one", async () => {
    const { api, asked } = fakeConnection({ workspaces: [{ name: "<i>Notes</i>", path: "/h/notes" }, { name: "ws", path: "/h/ws" }] });
    const root = await mounted(api);
    await pairWith(root, "100.64.0.2:8788", "c0de", "laptop");
    q<HTMLButtonElement>(root, "#live-open").click();
    await settle();
    const rows = [...root.querySelectorAll(".live-workspace")];
    expect(rows.map((row) => q(row, ".live-workspace-name").textContent)).toEqual(["<i>Notes</i>", "ws"]);
    expect(root.querySelector(".live-workspace i")).toBeNull();
    q<HTMLButtonElement>(rows[1]!, ".live-workspace-open").click();
    await settle();
    expect(asked.at(-1)).toEqual(["open", "/h/ws"]);
  });

  it("says so when the other desktop serves no workspace, and shows a failed list's text", async () => {
    const empty = fakeConnection({ workspaces: [] });
    let root = await mounted(empty.api);
    await pairWith(root, "100.64.0.2:8788", "c0de", "laptop");
    q<HTMLButtonElement>(root, "#live-open").click();
    await settle();
    expect(q(root, "#live-workspaces").textContent).toBe("The home desktop serves no workspace.");
    section?.destroy();
    document.body.replaceChildren();
    const failing = fakeConnection({ workspaces: new Error("live control request failed: Timeout was reached") });
    root = await mounted(failing.api);
    await pairWith(root, "100.64.0.2:8788", "c0de", "laptop");
    q<HTMLButtonElement>(root, "#live-open").click();
    await settle();
    expect(q(root, ".live-error").textContent).toBe("live control request failed: Timeout was reached");
  });

  it("Disconnect forgets the desktop and offers the pairing again", async () => {
    const { api, asked } = fakeConnection();
    const root = await mounted(api);
    await pairWith(root, "100.64.0.2:8788", "c0de", "laptop");
    q<HTMLButtonElement>(root, "#live-disconnect").click();
    await settle();
    expect(asked.at(-1)).toEqual(["disconnect"]);
    expect(visible(q(root, "#live-pair"))).toBe(true);
    expect(q(root, ".live-reach").textContent).toBe("");
  });

  it("follows the interface language", async () => {
    const { api } = fakeConnection();
    const root = await mounted(api);
    await pairWith(root, "100.64.0.2:8788", "c0de", "laptop");
    await translations.use("ko");
    await settle();
    expect(q(root, "h3").textContent).toBe("다른 데스크톱에서 작업");
    expect(q(root, "#live-open").textContent).toBe("그곳의 워크스페이스 열기…");
    expect(q(root, ".live-reach").textContent).toBe("100.64.0.2:8788이(가) 응답합니다 (linux).");
  });

  it("a page without a live connection shows no such part", async () => {
    const root = await mounted(undefined);
    expect(q<HTMLElement>(root, "#settings-live").hidden).toBe(true);
  });
});
