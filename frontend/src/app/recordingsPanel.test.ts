import { describe, expect, it } from "vitest";
import { translations } from "../base/i18n";
import { installRecordingsPanel, RECORDINGS_PANEL_ID, OPEN_RECORDINGS_ID } from "./recordingsPanel";
import type { PanelInstance } from "../panels/api";

// A stand-in for the panel frame and the page: which panels are open, and what the status
// line holds.
function setup() {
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
  const remove = installRecordingsPanel(page, frame);
  return { open, focused, page, handlers, remove, renders: () => renders };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the recordings panel's way in", () => {
  it("a button in the status line opens the panel and closes it again", async () => {
    const { open, focused, page, renders } = setup();
    const [statusButton] = page.statusExtras;
    expect(statusButton.textContent).toBe("Recordings");
    expect(renders()).toBe(1);
    statusButton.click();
    await settle();
    expect([...open]).toEqual([RECORDINGS_PANEL_ID]);
    expect(focused).toEqual([RECORDINGS_PANEL_ID]);
    statusButton.click();
    expect([...open]).toEqual([]);
  });

  it("other parts of the page open it by name, and an open panel stays open", async () => {
    const { open, handlers } = setup();
    await handlers.get(OPEN_RECORDINGS_ID)!();
    await handlers.get(OPEN_RECORDINGS_ID)!();
    expect([...open]).toEqual([RECORDINGS_PANEL_ID]);
  });

  it("the button follows the interface language and leaves with its panel's way in", async () => {
    const { page, handlers, remove } = setup();
    const [statusButton] = page.statusExtras;
    await translations.use("ko");
    try {
      expect(statusButton.textContent).toBe("녹음");
    } finally {
      await translations.use("en");
    }
    expect(statusButton.textContent).toBe("Recordings");
    remove();
    expect(page.statusExtras).toEqual([]);
    expect(handlers.has(OPEN_RECORDINGS_ID)).toBe(false);
  });
});
