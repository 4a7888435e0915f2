import { describe, expect, it } from "vitest";
import { translations } from "../base/i18n";
import { installMapPanel, MAP_PANEL_ID, OPEN_MAP_ID } from "./mapPanel";
import { installRecordingsPanel, OPEN_RECORDINGS_ID, RECORDINGS_PANEL_ID } from "./recordingsPanel";
import type { StatusPanelFrame, StatusPanelPage } from "./statusPanelButton";
import type { PanelInstance } from "../panels/api";

// The panels reached from a status-line button, each with its ids and its button's texts.
const panels = [
  { name: "map", install: installMapPanel, panelId: MAP_PANEL_ID, openId: OPEN_MAP_ID, en: "Map", ko: "지도" },
  {
    name: "recordings",
    install: installRecordingsPanel,
    panelId: RECORDINGS_PANEL_ID,
    openId: OPEN_RECORDINGS_ID,
    en: "Recordings",
    ko: "녹음",
  },
];

// A stand-in for the panel frame and the page: which panels are open, and what the status
// line holds.
function setup(install: (wb: StatusPanelPage, frame: StatusPanelFrame) => () => void) {
  const open = new Set<string>();
  const focused: string[] = [];
  const frame = {
    show: async (id: string) => {
      open.add(id);
      const instance: PanelInstance = { destroy: () => undefined, focus: () => void focused.push(id) };
      return { instance };
    },
    isOpen: (id: string) => open.has(id),
    close: (id: string) => void open.delete(id),
  };
  const handlers = new Map<string, () => void | Promise<void>>();
  let renders = 0;
  const page = {
    router: { register: (id: string, handler: () => void | Promise<void>) => (handlers.set(id, handler), () => handlers.delete(id)) },
    statusExtras: [] as HTMLElement[],
    renderStatus: () => void renders++,
  };
  const remove = install(page, frame);
  return { open, focused, page, handlers, remove, renders: () => renders };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe.each(panels)("the $name panel's way in", ({ install, panelId, openId, en, ko }) => {
  it("a button in the status line opens the panel and closes it again", async () => {
    const { open, focused, page, renders } = setup(install);
    const [statusButton] = page.statusExtras;
    expect(statusButton.textContent).toBe(en);
    expect(renders()).toBe(1);
    statusButton.click();
    await settle();
    expect([...open]).toEqual([panelId]);
    expect(focused).toEqual([panelId]);
    statusButton.click();
    expect([...open]).toEqual([]);
  });

  it("other parts of the page open it by name, and an open panel stays open", async () => {
    const { open, handlers } = setup(install);
    await handlers.get(openId)!();
    await handlers.get(openId)!();
    expect([...open]).toEqual([panelId]);
  });

  it("the button follows the interface language and leaves with its panel's way in", async () => {
    const { page, handlers, remove } = setup(install);
    const [statusButton] = page.statusExtras;
    await translations.use("ko");
    try {
      expect(statusButton.textContent).toBe(ko);
    } finally {
      await translations.use("en");
    }
    expect(statusButton.textContent).toBe(en);
    remove();
    expect(page.statusExtras).toEqual([]);
    expect(handlers.has(openId)).toBe(false);
  });
});
