import "./voice.css";
import { listen } from "../../ipc";
import { button } from "../../ui/dom";
import { t, translations } from "../../base/i18n";
import { logLine } from "../../base/log";
import { errorText, native } from "../../base/native";
import { minutesSeconds, PAUSED_EVENT, pausedIn, voiceCommands, type VoiceCommands } from "../../base/voiceCommands";
import { actingWindow } from "../../base/windowRules";
import type { NoticeAction, NoticeStore } from "../../base/notices";
import type { TabStore } from "../../base/tabs";
import type { Timers } from "../../base/timers";
import { PageRecorder, type RecorderState, type SavedMemo } from "./recorder";
import { runMicGuardian, useGuardianNotices, type GuardianOutcome } from "./guardian";
import type { RecordRequest } from "./memoTarget";

// The voice memo recorder of the main window: the tray card's, the puck's and the agents'
// requests to record and stop arrive as events, and a button at the end of the status line
// records a memo beside the document the person works on (or stops the running one).

export interface VoicePage {
  readonly label: string | undefined;
  root: string | undefined;
  readonly tabs: Pick<TabStore, "active">;
  readonly notices: Pick<NoticeStore, "show" | "error">;
  statusExtras: HTMLElement[];
  renderStatus(): void;
}

export interface VoiceWiring {
  commands: VoiceCommands;
  listen: typeof listen;
  // Whether this window is the one that carries out a request every main window hears.
  acting(): Promise<boolean>;
  timers: Timers;
  // The microphone check before every start, whoever asked for it (status line, tray, agent).
  guardian(): Promise<GuardianOutcome>;
  // What follows a saved memo: an action its notice offers, or "started" when a job took the
  // memo up by itself.
  afterSave(memo: SavedMemo): NoticeAction | "started" | undefined;
  // Where the memo's pauses are noted across loads of the page; null: nowhere.
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
}

function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export const RECORD_BUTTON_ID = "toggle-voice-memo";
export const PAUSE_BUTTON_ID = "pause-voice-memo";

// The focused main window acts on a request every window hears; with none focused (the person
// is in another application and used the tray or the puck) the first main window does.
async function thisWindowActs(label: string | undefined): Promise<boolean> {
  if (!label) return true;
  try {
    return actingWindow(await native.listWindows()) === label;
  } catch (error) {
    logLine("voice", `list_corvane_windows: ${errorText(error)}`);
    return label === "main";
  }
}

export function installVoiceRecorder(wb: VoicePage, wiring: Partial<VoiceWiring> = {}): PageRecorder {
  const commands = wiring.commands ?? voiceCommands;
  const on = wiring.listen ?? listen;
  const acting = wiring.acting ?? (() => thisWindowActs(wb.label));
  const recorder = new PageRecorder(
    commands,
    {
      activeDocument: () => wb.tabs.active?.path || undefined,
      workspaceRoot: () => wb.root,
    },
    {
      saved: (name, memo) => {
        const next = wiring.afterSave?.(memo);
        // A notice that offers the minutes stays until the person closes or uses it: the memo
        // has just been saved and they may well look away first.
        wb.notices.show(t("voice.saved", { name }), typeof next === "object" ? { action: next, keep: true } : {});
      },
      error: (text) => wb.notices.error(text),
      noFolder: () => wb.notices.error(t("voice.noFolder")),
      log: (text) => logLine("voice", text),
    },
    wiring.timers,
    wiring.storage === undefined ? pageStorage() : (wiring.storage ?? undefined),
  );
  useGuardianNotices(wb.notices);
  const guardian = wiring.guardian ?? (() => runMicGuardian());
  recorder.startChecks.push(async () => (await guardian()) === "go");

  on<unknown>("corvane:voice-record-start", (payload) => {
    const request: RecordRequest = typeof payload === "object" && payload !== null ? (payload as RecordRequest) : {};
    void acting().then((acts) => (acts ? recorder.start(request) : undefined));
  });
  on("corvane:voice-record-stop", () => {
    // The page that runs the memo stops it wherever the focus is; another window only when it
    // is the acting one (the memo may have been started before this page was loaded).
    if (recorder.state.kind === "recording" && recorder.state.owner) void recorder.stop(true);
    else void acting().then((acts) => (acts ? recorder.stop(true) : undefined));
  });
  on<unknown>("corvane:voice-state", (payload) => {
    const recording = typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>).recording : undefined;
    if (recording === true && recorder.state.kind === "idle") void recorder.pickUp(false);
    else if (recording === false) void recorder.confirmEnded();
    // A page that follows a memo it does not run learns from the owner's reports whether it is paused.
    const paused = pausedIn(payload);
    if (recording === true && paused !== undefined && recorder.state.kind === "recording" && !recorder.state.owner)
      recorder.followPause(paused);
  });
  on<unknown>(PAUSED_EVENT, (payload) => {
    const paused = pausedIn(payload);
    if (paused !== undefined) recorder.followPause(paused);
  });

  const statusButton = button("", () => {
    if (recorder.state.kind === "recording") void recorder.stop();
    // The status line's memo belongs to the document in front of the person.
    else void recorder.start({ file_path: wb.tabs.active?.path ?? "", label: null });
  }, { class: "status-frame-button voice-record", id: RECORD_BUTTON_ID });
  // Beside the running memo's time: pause it, or go on recording.
  const pauseButton = button("", () => {
    if (recorder.state.kind === "recording") void recorder.setPaused(!recorder.state.paused);
  }, { class: "status-frame-button voice-pause", id: PAUSE_BUTTON_ID });
  const render = (state: RecorderState) => {
    statusButton.dataset.state = state.kind === "recording" && state.paused ? "paused" : state.kind;
    statusButton.disabled = state.kind === "starting" || state.kind === "stopping";
    pauseButton.hidden = state.kind !== "recording";
    if (state.kind === "recording") {
      const time = minutesSeconds(recorder.elapsedMs());
      statusButton.textContent = time;
      // The microphone that records, once the recorder has named it.
      statusButton.title = state.input ? t("voice.stopTitleInput", { time, input: state.input }) : t("voice.stopTitle", { time });
      pauseButton.textContent = state.paused ? t("voice.resume") : t("voice.pause");
      pauseButton.title = state.paused ? t("voice.resumeTitle") : t("voice.pauseTitle");
      pauseButton.dataset.paused = String(state.paused);
    } else {
      statusButton.textContent = t("voice.record");
      statusButton.title = t("voice.recordTitle");
    }
  };
  render(recorder.state);
  recorder.subscribe(render);
  translations.subscribe(() => render(recorder.state));
  wb.statusExtras.push(pauseButton, statusButton);
  wb.renderStatus();

  // A memo that records while this page loads (it was reloaded, or opened later) shows here.
  void recorder.pickUp(true);
  return recorder;
}
