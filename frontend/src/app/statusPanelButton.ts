import { button } from "../ui/dom";
import { t, translations } from "../base/i18n";
import type { TextKey } from "../base/lang/en";
import { logLine } from "../base/log";
import type { MenuRouter } from "./menuRouter";
import type { PanelInstance } from "../panels/api";

// A panel without an item in the app menu: a button at the end of the status line opens and
// closes it, and other parts of the page open it through the router by its open id.

// What of the panel frame this needs.
export interface StatusPanelFrame {
  show(id: string): Promise<{ instance?: PanelInstance } | undefined>;
  isOpen(id: string): boolean;
  close(id: string): void;
}

export interface StatusPanelPage {
  router: Pick<MenuRouter, "register">;
  statusExtras: HTMLElement[];
  renderStatus(): void;
}

export interface StatusPanelButton {
  panelId: string;
  openId: string;
  buttonId: string;
  text: TextKey;
  title: TextKey;
  // The page log's tag for a panel that failed to open.
  logTag: string;
}

export function installStatusPanelButton(
  wb: StatusPanelPage,
  frame: StatusPanelFrame,
  options: StatusPanelButton,
): () => void {
  const open = async () => {
    const panel = await frame.show(options.panelId);
    panel?.instance?.focus?.();
  };
  const toggle = () => {
    if (frame.isOpen(options.panelId)) frame.close(options.panelId);
    else open().catch((error) => logLine(options.logTag, error instanceof Error ? error.message : String(error)));
  };
  const statusButton = button(t(options.text), toggle, {
    class: "status-frame-button",
    id: options.buttonId,
    title: t(options.title),
  });
  wb.statusExtras.push(statusButton);
  wb.renderStatus();
  const unregister = wb.router.register(options.openId, open);
  const unsubscribe = translations.subscribe(() => {
    statusButton.textContent = t(options.text);
    statusButton.title = t(options.title);
  });
  return () => {
    unregister();
    unsubscribe();
    const at = wb.statusExtras.indexOf(statusButton);
    if (at >= 0) wb.statusExtras.splice(at, 1);
    wb.renderStatus();
  };
}
