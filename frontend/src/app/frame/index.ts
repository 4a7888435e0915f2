import "./frame.css";
import { invoke, listen } from "../../ipc";
import { frameCommands, type NoticeKind, type WindowLayout } from "../../base/frameCommands";
import * as shell from "../../base/shell";
import { choose } from "../../ui/modal";
import { logLine } from "../../base/log";
import { setFrame, type PageFrame } from "../../base/page";
import { errorText, isMissingCommand, native, newWindowOptions, type WindowRow } from "../../base/native";
import { closeWindow } from "../../base/shellPlugins";
import type { Workbench } from "../workbench";
import { AutoSnapshot, backupCommands } from "../../base/backups";
import { installQuitGuard } from "./quit";
import { languageForLocale, translations, t, type Language } from "../../base/i18n";
import { SessionAutosave, SESSION_LAYOUT } from "./sessionLayout";
import { SettingsStore, type FrameSettings } from "../../base/settings";
import { meetingPrompt } from "../../base/audioCommands";
import { followSystemLanguage } from "./systemLanguage";
import { noteMeeting, parseMeetingEvent } from "./trayCard";
import { actingWindow, nextWindow, noticeLine } from "../../base/windowRules";

// The application frame around the viewer: settings and interface languages, new windows and
// quitting, the window switcher with layouts and stacking, notices from the app, the aside
// window's reminder and the backups timer.

export class Frame implements PageFrame {
  readonly settings = new SettingsStore();
  readonly autosave: SessionAutosave;
  readonly autoSnapshot: AutoSnapshot;
  // The failure of the last automatic save of the arrangement, shown once in the switcher.
  sessionError: string | undefined;
  private switcherRefresh: (() => void) | undefined;
  private stackTimer: number | undefined;
  private asideReminder: HTMLElement | undefined;
  // A job of this page that quitting would cut short; set by the features that run one.
  cancelOwnJob: (() => Promise<void> | void) | undefined;
  // The microphone check before a recording that does not go through the page recorder
  // (dictation in the chat panel).
  micGuardian: (() => Promise<"go" | "cancel">) | undefined;

  constructor(readonly wb: Workbench) {
    setFrame(this);
    this.autosave = new SessionAutosave({
      save: (name) => frameCommands.saveLayout(name),
      failed: (error) => {
        this.sessionError = error;
        if (error) logLine("layout", `session save failed: ${error}`);
        this.switcherRefresh?.();
      },
      // Until this window has decided what it shows (and the first one restored the saved
      // arrangement): see afterStart.
      held: true,
    });
    this.autoSnapshot = new AutoSnapshot({
      workspace: () => wb.root,
      // Folders on this machine; a workspace reached through a remote address has no git here.
      isLocal: (root) => root.startsWith("/"),
      visible: () => document.visibilityState !== "hidden",
      commands: backupCommands,
    });
  }

  get label(): string | undefined {
    return this.wb.label;
  }

  // ---------------------------------------------------------------------------------------
  // Start

  async install(): Promise<void> {
    this.applyTheme();
    this.settings.subscribe((settings, changed) => void this.settingsChanged(settings, changed));
    window.addEventListener("storage", (event) => {
      if (event.key === null || event.key === "corvane.settings") this.settings.reload();
    });
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => this.applyTheme());
    followSystemLanguage(window, {
      following: () => this.settings.settings.language === "system",
      systemLanguage: () => languageForLocale(navigator.language),
      current: () => translations.current,
      apply: () => this.applyLanguage(true),
    });
    newWindowOptions.get = () => ({ inheritRect: this.settings.settings.windowAutoStack, dark: this.dark });
    this.registerMenu();
    this.bindEvents();
    this.addStatusButton();
    this.bindKeys();
    this.autoSnapshot.start();
    await this.applyLanguage();
    frameCommands.setAutoStack(this.settings.settings.windowAutoStack).catch((error) => logLine("stack", errorText(error)));
    // The meeting monitor starts with its prompt on; the person's choice follows at once.
    void meetingPrompt.start(this.settings);
  }

  // After the window decided what it shows. The first window of a launch restores the saved
  // arrangement when the person asked for that.
  async afterStart(firstWindow: boolean): Promise<void> {
    try {
      if (firstWindow && this.wb.label === "main" && this.settings.settings.restoreWindowsOnLaunch) await this.restoreSession();
    } finally {
      this.startDone();
    }
  }

  // Saving the arrangement may begin: called once the window's start is over, whatever its outcome.
  startDone(): void {
    this.autosave.release();
    this.autosave.changed();
  }

  private async restoreSession(): Promise<void> {
    let layouts: WindowLayout[] = [];
    try {
      layouts = await frameCommands.listLayouts();
    } catch (error) {
      logLine("layout", `list failed: ${errorText(error)}`);
      return;
    }
    const session = layouts.find((l) => l.name === SESSION_LAYOUT);
    if (!session) return;
    await this.restoreLayout(session, "exact");
  }

  // Restores a layout; workspaces that are gone are named instead of opened.
  async restoreLayout(layout: WindowLayout, mode: "exact" | "cascade"): Promise<void> {
    const missing: string[] = [];
    for (const entry of layout.windows)
      if (!(await native.probePathFast(entry.workspace_path).catch(() => false))) missing.push(entry.workspace_path);
    try {
      await frameCommands.restoreLayout(layout.name, mode);
    } catch (error) {
      this.wb.notices.error(errorText(error));
      return;
    }
    if (missing.length > 0) this.wb.notices.error(t("switcher.missing", { paths: missing.join(", ") }));
  }

  // ---------------------------------------------------------------------------------------
  // Settings

  private async settingsChanged(settings: FrameSettings, changed: (keyof FrameSettings)[]): Promise<void> {
    if (changed.includes("language")) await this.applyLanguage(true);
    if (changed.includes("theme")) this.applyTheme();
    if (changed.includes("windowAutoStack"))
      frameCommands.setAutoStack(settings.windowAutoStack).catch((error) => this.wb.notices.error(errorText(error)));
  }

  wantedLanguage(): Language {
    const setting = this.settings.settings.language;
    return setting === "system" ? languageForLocale(navigator.language) : setting;
  }

  // The page's texts and the app menu follow the language setting. On a switch the native side
  // rebuilds the whole menu on its main thread, which the window's drawing waits for: it is
  // asked once the page has drawn its new texts, so the person sees them a frame earlier.
  async applyLanguage(switching = false): Promise<void> {
    const language = await translations.use(this.wantedLanguage());
    document.documentElement.lang = language;
    if (switching) await afterPaint();
    try {
      await frameCommands.setMenuLanguage(language);
    } catch (error) {
      logLine("i18n", `set_menu_language: ${errorText(error)}`);
    }
  }

  applyTheme(): void {
    const setting = this.settings.settings.theme;
    const system = window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
    const theme = setting === "system" ? system : setting;
    this.wb.themeOverride = setting === "system" ? undefined : setting;
    document.documentElement.dataset.theme = theme;
    document.documentElement.dataset.themeChoice = setting;
  }

  get dark(): boolean {
    return this.wb.theme() === "dark";
  }

  // ---------------------------------------------------------------------------------------
  // Menu

  private registerMenu(): void {
    const r = this.wb.router;
    r.register("new_window", async () => {
      await frameCommands.openEmptyNewWindow(this.settings.settings.windowAutoStack, this.dark, this.label);
    });
    r.register("quit_app", () => this.quit());
    r.register("stack_windows_here", async () => {
      const rows = await native.listWindows();
      if (!this.label || actingWindow(rows) !== this.label) return;
      const count = await native.stackWindowsAt(this.label);
      this.wb.notices.show(t("switcher.stacked", { count }));
    });
    r.register("cycle_next_window", async () => {
      const rows = await native.listWindows();
      if (!this.label || actingWindow(rows) !== this.label) return;
      const next = nextWindow(rows, this.label);
      if (next) await native.focusWindow(next);
    });
    r.register("corvane_help", async () => (await import("./help")).showHelp());
    const address = (id: string, key: "documentationUrl" | "campusUrl" | "communityUrl") =>
      r.register(id, async () => {
        const url = this.settings.settings[key];
        if (!url) {
          this.wb.notices.show(t("notice.noAddress", { item: (await import("../menuLabels")).menuLabel(id) }));
          return;
        }
        await shell.openUrl(url);
      });
    address("open_documentation", "documentationUrl");
    address("open_campus", "campusUrl");
    address("open_community", "communityUrl");
    r.register("contact_support", async () => {
      const version = await frameCommands.appVersion().catch(() => "1.1.6");
      const os = await invoke<string>("host_os").catch(() => "linux");
      await shell.openUrl(supportMail(version, `${os} (${navigator.platform})`, navigator.userAgent));
    });
  }

  // Closes this window the way the person's quit does: unsaved tabs ask first, and the last
  // main window first stops the arrangement from being saved, so the saved one still lists it.
  async quit(): Promise<void> {
    if (!(await this.wb.confirmDiscard(this.wb.tabs.tabs.filter((tab) => tab.modified)))) return;
    const rows = await native.listWindows().catch((): WindowRow[] => []);
    if (rows.filter((row) => row.label.startsWith("main")).length <= 1) {
      this.autosave.suspend();
      await native.setSessionAutosaveSuspended(true).catch((error) => logLine("quit", errorText(error)));
    }
    await this.wb.beforeWindowCloses();
    await closeWindow();
  }


  // ---------------------------------------------------------------------------------------
  // Events

  private bindEvents(): void {
    // The tray card may load after a meeting's start went out: it finds the application here.
    listen<unknown>("corvane:meeting", (payload) => {
      const meeting = parseMeetingEvent(payload);
      if (meeting) noteMeeting(safeLocalStorage(), meeting);
    });
    // A transcription holds the exit: the person may quit anyway, which ends this page's job first.
    installQuitGuard(listen, {
      ask: () =>
        choose(t("quit.blockedTitle"), t("quit.blockedBody"), [
          { label: t("common.cancel"), value: false },
          { label: t("quit.anyway"), value: true, danger: true },
        ], false),
      cancelOwnJob: () => this.cancelOwnJob?.(),
      suspendAutosave: async () => {
        this.autosave.suspend();
        await native.setSessionAutosaveSuspended(true).catch(() => undefined);
      },
      allowExit: () => frameCommands.allowExit(),
      exit: () => shell.exitApp(0),
      log: (text) => logLine("quit", text),
    });
    listen<unknown>("corvane:new-window-ready", (label) => {
      logLine("window", `new window ready: ${String(label)}`);
      this.autosave.changed();
      if (label !== this.label) this.stackSoon();
    });
    listen("corvane:window-list-changed", () => {
      this.autosave.changed();
      this.switcherRefresh?.();
    });
    const moved = () => {
      this.autosave.changed();
      this.stackSoon();
    };
    listen("corvane:window-moved", moved);
    listen("corvane:window-resized", moved);
    listen<unknown>("corvane:notify", (payload) => this.showNotify(payload));
    listen<unknown>("aside:minimized", (payload) => this.showAsideReminder(payload));
    listen("aside:dismissed", () => this.hideAsideReminder());
  }

  private showNotify(payload: unknown): void {
    if (typeof payload !== "object" || payload === null) return;
    const p = payload as Record<string, unknown>;
    const title = typeof p.title === "string" ? p.title : "";
    const body = typeof p.body === "string" ? p.body : "";
    const text = noticeLine(title, body);
    if (!text) return;
    this.wb.notices.show(text, { kind: p.kind === "error" ? "error" : "info" });
  }

  // While stacking is on, the focused main window gathers the others onto itself once its own
  // frame settles (after a move or resize, or when another window opened).
  private stackSoon(): void {
    if (!this.settings.settings.windowAutoStack || !this.label) return;
    if (this.stackTimer !== undefined) window.clearTimeout(this.stackTimer);
    this.stackTimer = window.setTimeout(async () => {
      this.stackTimer = undefined;
      try {
        const rows = await native.listWindows();
        if (rows.find((row) => row.label === this.label)?.is_focused) await native.stackWindowsAt(this.label!);
      } catch (error) {
        logLine("stack", errorText(error));
      }
    }, 400);
  }

  // ---------------------------------------------------------------------------------------
  // Aside window

  private bindKeys(): void {
    window.addEventListener("keydown", (event) => {
      if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return;
      const key = event.key.toLowerCase();
      if (key === "a") {
        event.preventDefault();
        frameCommands.openAside().catch((error) => this.wb.notices.error(errorText(error)));
      } else if (key === "e") {
        event.preventDefault();
        void this.openSwitcher();
      }
    });
  }

  private showAsideReminder(payload: unknown): void {
    const q = typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>).q : undefined;
    const question = typeof q === "string" ? q.trim() : "";
    this.hideAsideReminder();
    const reminder = document.createElement("div");
    reminder.className = "aside-reminder";
    reminder.setAttribute("role", "status");
    const text = document.createElement("span");
    text.className = "aside-reminder-text";
    text.textContent = question ? t("aside.reminder", { question }) : t("aside.reminderEmpty");
    const reopen = document.createElement("button");
    reopen.type = "button";
    reopen.textContent = t("aside.reopen");
    reopen.addEventListener("click", () => {
      this.hideAsideReminder();
      frameCommands.openAside().catch((error) => this.wb.notices.error(errorText(error)));
    });
    const close = document.createElement("button");
    close.type = "button";
    close.className = "aside-reminder-close";
    close.textContent = "×";
    close.title = t("common.close");
    close.addEventListener("click", () => {
      this.hideAsideReminder();
      frameCommands.closeAside().catch((error) => this.wb.notices.error(errorText(error)));
    });
    reminder.append(text, reopen, close);
    this.wb.layout.overlay.append(reminder);
    this.asideReminder = reminder;
  }

  private hideAsideReminder(): void {
    this.asideReminder?.remove();
    this.asideReminder = undefined;
  }

  // ---------------------------------------------------------------------------------------
  // Window switcher

  private addStatusButton(): void {
    const open = document.createElement("button");
    open.type = "button";
    open.className = "status-frame-button";
    open.id = "open-window-switcher";
    open.addEventListener("click", () => void this.openSwitcher());
    const label = () => {
      open.textContent = t("switcher.open");
      open.title = `${t("switcher.title")} (Ctrl+Shift+E)`;
    };
    label();
    // The button is the status line's own element: its text changes in place.
    translations.subscribe(label);
    this.wb.statusExtras.push(open);
    this.wb.renderStatus();
  }

  async openSwitcher(): Promise<void> {
    const { showSwitcher } = await import("./switcher");
    showSwitcher(this, (refresh) => {
      this.switcherRefresh = refresh;
    });
  }

  // Sends a notice through the app: every window shows it, and the desktop too where the
  // person's notification settings allow it.
  notify(kind: NoticeKind, title: string, body: string): void {
    frameCommands.notify(kind, title, body).catch((error) => {
      if (!isMissingCommand(error)) logLine("notify", errorText(error));
    });
  }
}

// Resolves once the page has drawn a frame, or after a short wait where it draws none (a hidden
// window runs no animation frames).
function afterPaint(limitMs = 100): Promise<void> {
  return new Promise((resolve) => {
    const timer = window.setTimeout(resolve, limitMs);
    requestAnimationFrame(() =>
      window.setTimeout(() => {
        window.clearTimeout(timer);
        resolve();
      }, 0),
    );
  });
}

// The "mailto:" address of a support mail: subject and body carry the version the app reports,
// the operating system and the user agent.
export function supportMail(version: string, os: string, agent: string): string {
  const subject = t("support.subject", { version });
  const body = t("support.body", { version, os, agent });
  return `mailto:?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

function safeLocalStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export async function installFrame(wb: Workbench): Promise<Frame> {
  const f = new Frame(wb);
  await f.install();
  return f;
}
