import { invoke, listen } from "../ipc";
import { t, translations } from "../base/i18n";
import { logLine } from "../base/log";
import { errorText } from "../base/native";
import { revealItemInDir } from "../base/shell";
import { realTimers, type Timers } from "../base/timers";
import { button, el } from "../ui/dom";
import "./updateNotice.css";

// The main page's update notice. It asks the update service at once, every hour, and every
// five minutes for as long as no update is known. While one is known a button at the end of
// the status line shows its version; the button opens a dialog with the versions, the release
// notes and "Download + install", which downloads the package with a progress bar, and the app
// restarts itself once it is installed. A failed check only goes to the log.

export const CHECK_EVERY_MS = 60 * 60 * 1000;
export const RECHECK_WHILE_NONE_MS = 5 * 60 * 1000;

// What the update service answers for a newer version.
export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdaterCalls {
  check(): Promise<UpdateInfo | null>;
  // Downloads, checks and installs; the app restarts itself shortly after it answers.
  downloadAndInstall(rid: number): Promise<void>;
  // The download's events for this window until the returned function is called.
  listenDownload(handler: (event: DownloadEvent) => void): () => void;
  showFolder(path: string): Promise<void>;
}

export const updaterCommands: UpdaterCalls = {
  check: async () => {
    const answer = await invoke<UpdateInfo | null>("plugin:updater|check");
    return answer && typeof answer === "object" && typeof answer.version === "string" ? answer : null;
  },
  downloadAndInstall: (rid) => invoke<void>("plugin:updater|download_and_install", { rid }),
  listenDownload: (handler) => listen<DownloadEvent>("updater:download", handler),
  showFolder: (path) => revealItemInDir(path),
};

// The download's share done: the content length from the start event, the chunks added up,
// never over 100.
export class DownloadProgress {
  private total = 0;
  private received = 0;

  apply(event: DownloadEvent): void {
    if (event.event === "Started") {
      this.total = event.data.contentLength ?? 0;
      this.received = 0;
    } else if (event.event === "Progress") {
      this.received += event.data.chunkLength;
    } else if (this.total === 0) {
      this.total = this.received;
    }
  }

  get percent(): number {
    if (this.total <= 0) return 0;
    return Math.min(100, Math.floor((this.received / this.total) * 100));
  }
}

// An install the system refused for want of permission: the page says which folder must be
// writable instead of showing the bare error. The service words such failures
// "cannot write the app's folder {folder}: {reason}".
export function blockedFolder(error: string): string | null {
  if (!/operation not permitted|EPERM|permission denied|EACCES|read-only file system|App Management|not authorized/i.test(error)) return null;
  const named = /cannot write the app's folder (.+?): /.exec(error);
  return named ? named[1] : "";
}

// Asks the service on the schedule above and tells `found` about each newer version.
export class UpdateChecker {
  private known: UpdateInfo | null = null;
  private hourly: unknown;
  private whileNone: unknown;
  private stopped = false;

  constructor(
    private readonly calls: Pick<UpdaterCalls, "check">,
    private readonly found: (update: UpdateInfo) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  get update(): UpdateInfo | null {
    return this.known;
  }

  start(): void {
    void this.check();
    const hourly = () => {
      this.hourly = this.timers.setTimeout(() => {
        void this.check();
        hourly();
      }, CHECK_EVERY_MS);
    };
    const whileNone = () => {
      this.whileNone = this.timers.setTimeout(() => {
        this.whileNone = undefined;
        if (this.known) return;
        void this.check();
        whileNone();
      }, RECHECK_WHILE_NONE_MS);
    };
    hourly();
    whileNone();
  }

  stop(): void {
    this.stopped = true;
    this.timers.clearTimeout(this.hourly);
    this.timers.clearTimeout(this.whileNone);
  }

  async check(): Promise<void> {
    try {
      const update = await this.calls.check();
      if (this.stopped || !update) return;
      this.known = update;
      if (this.whileNone !== undefined) {
        this.timers.clearTimeout(this.whileNone);
        this.whileNone = undefined;
      }
      this.found(update);
    } catch (error) {
      logLine("updater", `check failed: ${errorText(error)}`);
    }
  }
}

export interface UpdatePage {
  statusExtras: HTMLElement[];
  renderStatus(): void;
  layout: { overlay: HTMLElement };
}

type DialogState =
  | { kind: "offer" }
  | { kind: "installing"; percent: number }
  | { kind: "installed" }
  | { kind: "failed"; error: string };

// The dialog for one update; redrawn whole on every change of state or language.
class UpdateDialog {
  private state: DialogState = { kind: "offer" };
  private notesOpen = false;
  private readonly backdrop: HTMLElement;
  private readonly box: HTMLElement;
  private readonly offLanguage: () => void;

  constructor(
    host: HTMLElement,
    private readonly update: UpdateInfo,
    private readonly calls: UpdaterCalls,
    private readonly closed: () => void,
  ) {
    this.box = el("div", { class: "modal update-dialog", role: "dialog", attrs: { "aria-modal": "true" } });
    this.backdrop = el("div", { class: "modal-backdrop" }, this.box);
    this.box.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && this.state.kind !== "installing" && this.state.kind !== "installed") this.close();
    });
    this.offLanguage = translations.subscribe(() => this.draw());
    host.append(this.backdrop);
    this.draw();
    this.box.querySelector<HTMLElement>("button.primary")?.focus();
  }

  close(): void {
    this.offLanguage();
    this.backdrop.remove();
    this.closed();
  }

  private set(state: DialogState): void {
    this.state = state;
    this.draw();
  }

  async install(): Promise<void> {
    const progress = new DownloadProgress();
    this.set({ kind: "installing", percent: 0 });
    const stop = this.calls.listenDownload((event) => {
      progress.apply(event);
      if (this.state.kind === "installing") this.set({ kind: "installing", percent: progress.percent });
    });
    try {
      await this.calls.downloadAndInstall(this.update.rid);
      this.set({ kind: "installed" });
    } catch (error) {
      this.set({ kind: "failed", error: errorText(error) });
    } finally {
      stop();
    }
  }

  private draw(): void {
    const update = this.update;
    const parts: (HTMLElement | null)[] = [
      el("h2", { class: "modal-title" }, t("update.newVersionTitle", { v: update.version })),
      el("p", { class: "modal-message update-versions" }, `v${update.currentVersion} → v${update.version}`),
    ];
    if (update.body) {
      const toggle = button(`${this.notesOpen ? "▾" : "▸"} ${t("update.releaseNotes")}`, () => {
        this.notesOpen = !this.notesOpen;
        this.draw();
      }, { class: "update-notes-toggle", attrs: { "aria-expanded": String(this.notesOpen) } });
      parts.push(toggle, this.notesOpen ? el("pre", { class: "update-notes" }, update.body) : null);
    }
    const later = () => button(t("update.later"), () => this.close());
    const state = this.state;
    if (state.kind === "offer") {
      parts.push(el("div", { class: "modal-buttons" }, later(), button(t("update.downloadInstall"), () => void this.install(), { class: "primary" })));
    } else if (state.kind === "installing") {
      parts.push(
        el("div", { class: "update-progress-line" }, el("span", null, t("update.installing")), el("span", { class: "update-percent" }, `${state.percent}%`)),
        el("progress", { class: "update-progress", attrs: { max: 100, value: state.percent } }),
      );
    } else if (state.kind === "installed") {
      parts.push(el("p", { class: "modal-message update-installed" }, t("update.installedRestarting")));
    } else {
      const folder = blockedFolder(state.error);
      const retry = button(t("update.retry"), () => void this.install(), { class: "primary" });
      if (folder !== null) {
        parts.push(el("p", { class: "modal-error update-blocked" }, t("update.appBlocked", { folder: folder || "—" })));
        const show = folder ? button(t("update.openSystemSettings"), () => void this.calls.showFolder(folder).catch((e) => logLine("updater", errorText(e)))) : null;
        parts.push(el("div", { class: "modal-buttons" }, later(), show, retry));
      } else {
        parts.push(el("p", { class: "modal-error update-failed" }, `${t("update.failedLabel")}: ${state.error}`));
        parts.push(el("div", { class: "modal-buttons" }, later(), retry));
      }
    }
    this.box.replaceChildren(...parts.filter((p): p is HTMLElement => p !== null));
  }
}

export function installUpdateNotice(
  wb: UpdatePage,
  options: { calls?: UpdaterCalls; timers?: Timers } = {},
): { checker: UpdateChecker; stop(): void } {
  const calls = options.calls ?? updaterCommands;
  let dialog: UpdateDialog | undefined;
  const statusButton = button("", () => {
    const update = checker.update;
    if (!update || dialog) return;
    dialog = new UpdateDialog(wb.layout.overlay, update, calls, () => (dialog = undefined));
  }, { class: "status-frame-button update-button", id: "update-available" });
  const label = () => {
    const update = checker.update;
    if (!update) return;
    statusButton.title = t("updateButton.updateAvailable");
    statusButton.dataset.version = update.version;
    statusButton.replaceChildren(el("span", { class: "update-button-label" }, t("updateButton.updateAvailable")), ` v${update.version}`);
  };
  const checker = new UpdateChecker(calls, () => {
    label();
    if (!wb.statusExtras.includes(statusButton)) {
      wb.statusExtras.push(statusButton);
      wb.renderStatus();
    }
  }, options.timers);
  const offLanguage = translations.subscribe(label);
  checker.start();
  return {
    checker,
    stop: () => {
      checker.stop();
      offLanguage();
      dialog?.close();
    },
  };
}
