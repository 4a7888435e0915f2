import { logLine } from "../base/log";
import { OPEN_PHONE_CONNECT_ID, PHONE_CONNECT_PANEL_ID } from "../base/liveChannel";
import type { MenuRouter } from "./menuRouter";

// The phone-connect dialog has no item in the app menu: the Devices section of the settings
// opens it through the router's "open_phone_connect".


export interface PhoneConnectFrame {
  show(id: string): Promise<unknown>;
}

export function installPhoneConnect(wb: { router: Pick<MenuRouter, "register"> }, frame: PhoneConnectFrame): () => void {
  return wb.router.register(OPEN_PHONE_CONNECT_ID, async () => {
    await frame.show(PHONE_CONNECT_PANEL_ID).catch((error) => logLine("phone", error instanceof Error ? error.message : String(error)));
  });
}
