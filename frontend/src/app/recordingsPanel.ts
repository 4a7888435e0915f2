import { button } from "../ui/dom";
import { t, translations } from "../base/i18n";
import { logLine } from "../base/log";
import type { MenuRouter } from "./menuRouter";
import type { PanelInstance } from "../panels/api";

// The recordings panel has no item in the app menu: a button at the end of the status line opens
// and closes it, and other parts of the page open it by the router's "open_recordings_library".

export const RECORDINGS_PANEL_ID = "RecordingsLibraryPanel";
export const OPEN_RECORDINGS_ID = "open_recordings_library";

export interface RecordingsPanelFrame {
  show(id: string): Promise<{ instance?: PanelInstance } | undefined>;
  isOpen(id: string): boolean;
  close(id: string): void;
}

export interface RecordingsPanelPage {
  router: Pick<MenuRouter, "register">;
  statusExtras: HTMLElement[];
  renderStatus(): void;
}

export function installRecordingsPanel(wb: RecordingsPanelPage, frame: RecordingsPanelFrame): () => void {
  const open = async () => {
    const panel = await frame.show(RECORDINGS_PANEL_ID);
    panel?.instance?.focus?.();
  };
  const toggle = () => {
    if (frame.isOpen(RECORDINGS_PANEL_ID)) frame.close(RECORDINGS_PANEL_ID);
    else open().catch((error) => logLine("recordings", error instanceof Error ? error.message : String(error)));
  };
  const statusButton = button(t("recordings.statusButton"), toggle, {
    class: "status-frame-button",
    id: "toggle-recordings-library",
    title: t("recordings.statusTitle"),
  });
  wb.statusExtras.push(statusButton);
  wb.renderStatus();
  const unregister = wb.router.register(OPEN_RECORDINGS_ID, open);
  const unsubscribe = translations.subscribe(() => {
    statusButton.textContent = t("recordings.statusButton");
    statusButton.title = t("recordings.statusTitle");
  });
  return () => {
    unregister();
    unsubscribe();
    const at = wb.statusExtras.indexOf(statusButton);
    if (at >= 0) wb.statusExtras.splice(at, 1);
    wb.renderStatus();
  };
}
