import { invoke, setLiveRoute } from "../../ipc";
import { t } from "../../base/i18n";
import { logLine } from "../../base/log";
import { OPEN_BROWSER_RELAY_ID, OPEN_LOCAL_BROWSER_ID, setLiveConnection } from "../../base/liveChannel";
import type { MenuRouter } from "../menuRouter";
import { LiveConnection } from "./connection";

// The live connection of this page: it pairs with the person's home desktop, keeps where it is,
// routes the page's "live:" commands there, and opens the two browser panels of a connected page.

export const BROWSER_RELAY_PANEL_ID = "PadBrowserRelay";
export const LOCAL_BROWSER_PANEL_ID = "PadLocalBrowser";

export interface LivePage {
  router: Pick<MenuRouter, "register">;
  notices: { error(text: string): unknown };
  openFolder(path: string): Promise<boolean>;
}

export interface LivePanels {
  show(id: string): Promise<unknown>;
}

function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export function installLiveConnection(wb: LivePage, panels: LivePanels, storage = pageStorage()): LiveConnection {
  const connection = new LiveConnection({
    storage,
    invoke: (cmd, args) => invoke(cmd, args),
    open: async (root) => {
      await wb.openFolder(root);
    },
    notConnected: () => t("live.notConnected"),
  });
  setLiveRoute({
    route: () => connection.route(),
    failed: (text) => wb.notices.error(text),
    notConnected: () => t("live.notConnected"),
  });
  setLiveConnection(connection);
  const show = (id: string) => async () => {
    await panels.show(id).catch((error) => logLine("live", error instanceof Error ? error.message : String(error)));
  };
  wb.router.register(OPEN_BROWSER_RELAY_ID, show(BROWSER_RELAY_PANEL_ID));
  wb.router.register(OPEN_LOCAL_BROWSER_ID, show(LOCAL_BROWSER_PANEL_ID));
  return connection;
}
