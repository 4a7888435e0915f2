import { describe, expect, it } from "vitest";
import { MenuRouter } from "./menuRouter";
import { installPhoneConnect } from "./phoneConnect";
import { defaultRegistry } from "./panels";
import { OPEN_PHONE_CONNECT_ID, PHONE_CONNECT_PANEL_ID } from "../base/liveChannel";

// The phone-connect dialog is reached through the router only: no menu item toggles it.

describe("the phone-connect dialog's router id", () => {
  it("opens the dialog panel, and is gone once uninstalled", async () => {
    const router = new MenuRouter({ focused: async () => true, notice: () => undefined });
    const shown: string[] = [];
    const uninstall = installPhoneConnect({ router }, { show: async (id) => void shown.push(id) });
    expect(router.has(OPEN_PHONE_CONNECT_ID)).toBe(true);
    await router.run(OPEN_PHONE_CONNECT_ID);
    expect(shown).toEqual([PHONE_CONNECT_PANEL_ID]);
    uninstall();
    expect(router.has(OPEN_PHONE_CONNECT_ID)).toBe(false);
  });

  it("is a dialog without menu ids, whose code is in the build", () => {
    const definition = defaultRegistry().get(PHONE_CONNECT_PANEL_ID);
    expect(definition?.dock).toBe("dialog");
    expect(definition?.menuIds).toEqual([]);
    expect(definition?.load).toBeDefined();
  });
});
