import { button } from "../ui/dom";
import { t, translations } from "../base/i18n";
import { logLine } from "../base/log";
import { errorText } from "../base/native";
import { activeJobs, keepProgressLines, videoGen } from "../base/videoGen";
import type { MenuRouter } from "./menuRouter";

// The video queue's place in the main page, without loading the tray's code: a button at the
// end of the status line toggles the tray and counts the jobs that wait or run, and each
// workspace that opens asks the native side once to pick up its job file again (a restarted app
// follows its running jobs whether or not the tray is open).

export const QUEUE_PANEL_ID = "VideoQueueTray";
// Opening without toggling, for the panels that hand over to one another: the generation panel
// shows the tray after "Queue" (which may already be open), the tray its two dialogs.
export const SHOWS: Record<string, string> = {
  show_video_queue: QUEUE_PANEL_ID,
  show_video_gen: "VideoGenPanel",
  show_video_providers: "VideoProvidersList",
};

export interface VideoQueueFrame {
  show(id: string): Promise<unknown>;
  isOpen(id: string): boolean;
  close(id: string): void;
}

export interface VideoQueuePage {
  router: Pick<MenuRouter, "register">;
  statusExtras: HTMLElement[];
  renderStatus(): void;
  onWorkspaceOpened: ((root: string) => void)[];
}

export function installVideoQueue(wb: VideoQueuePage, frame: VideoQueueFrame): () => void {
  let count = 0;
  const label = () => (count > 0 ? t("vgen.statusCount", { n: count }) : t("vgen.statusButton"));
  const toggle = () => {
    if (frame.isOpen(QUEUE_PANEL_ID)) frame.close(QUEUE_PANEL_ID);
    else frame.show(QUEUE_PANEL_ID).catch((error) => logLine("video", errorText(error)));
  };
  const statusButton = button(label(), toggle, { class: "status-frame-button", id: "toggle-video-queue", title: t("vgen.statusTitle") });
  const redraw = () => {
    statusButton.textContent = label();
    statusButton.title = t("vgen.statusTitle");
  };
  wb.statusExtras.push(statusButton);
  wb.renderStatus();
  const unregister = Object.entries(SHOWS).map(([id, panel]) =>
    wb.router.register(id, () => frame.show(panel).then(() => undefined, (error) => logLine("video", errorText(error)))),
  );
  const offLines = keepProgressLines();
  const offUpdate = videoGen.onUpdate((jobs) => {
    count = activeJobs(jobs);
    redraw();
  });
  const resumed = new Set<string>();
  const opened = (root: string) => {
    if (resumed.has(root)) return;
    resumed.add(root);
    videoGen
      .resume(root)
      .then(() => videoGen.status())
      .then((jobs) => {
        count = activeJobs(jobs);
        redraw();
      })
      .catch((error) => logLine("video", errorText(error)));
  };
  wb.onWorkspaceOpened.push(opened);
  const unsubscribe = translations.subscribe(redraw);
  return () => {
    for (const off of unregister) off();
    offUpdate();
    offLines();
    unsubscribe();
    const hook = wb.onWorkspaceOpened.indexOf(opened);
    if (hook >= 0) wb.onWorkspaceOpened.splice(hook, 1);
    const at = wb.statusExtras.indexOf(statusButton);
    if (at >= 0) wb.statusExtras.splice(at, 1);
    wb.renderStatus();
  };
}
