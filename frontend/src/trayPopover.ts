import "./main.css";
import "./app/frame/frame.css";
import { invoke, listen } from "./ipc";
import { inputText, PAUSED_EVENT, pausedIn, type DefaultInput } from "./base/voiceCommands";
import { button, el } from "./ui/dom";
import { languageForLocale, t, translations } from "./base/i18n";
import { SettingsStore } from "./base/settings";
import { AutoHide, cardTexts, meetingAfterPoll, notedMeetingApp, parseMeetingEvent, parseVoiceState, pollCard, type MeetingState, type VoiceState } from "./app/frame/trayCard";

// The tray card: the recording state and a Record/Stop button, shown under the tray icon. It
// hides itself ten seconds after it was shown; the person may drag it elsewhere, and the app
// then leaves it where it was put.

const POLL_MS = 2000;

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

async function start(): Promise<void> {
  const app = document.getElementById("app")!;
  const settings = new SettingsStore();
  const language = settings.settings.language;
  await translations.use(language === "system" ? languageForLocale(navigator.language) : language);
  document.documentElement.lang = translations.current;
  if (settings.settings.theme !== "system") document.documentElement.dataset.themeChoice = settings.settings.theme;

  let voice: VoiceState = { recording: false, elapsedMs: null };
  let meeting: MeetingState = { active: false };
  // In a build without the recorder its commands are missing and the card says so.
  let available: boolean | undefined;

  const state = el("p", { class: "tray-state", id: "tray-state", role: "status" });
  const action = button("", () => {
    invoke("tray_request_record", { start: !voice.recording }).catch((error) => {
      state.textContent = error instanceof Error ? error.message : String(error);
    });
  }, { class: "primary tray-record", id: "tray-record" });
  // Pause and resume go to the recorder itself, which tells every window.
  const pause = button("", () => {
    invoke(voice.paused ? "voice_resume_recording" : "voice_pause_recording").then(
      () => {
        voice = { ...voice, paused: !voice.paused };
        render();
      },
      (error) => {
        state.textContent = error instanceof Error ? error.message : String(error);
      },
    );
  }, { class: "tray-pause", id: "tray-pause" });
  // The microphone that records (or would): named by the recorder.
  const input = el("p", { class: "tray-input", id: "tray-input" });
  let inputName: string | undefined;
  const askInput = () =>
    void invoke<DefaultInput>("voice_default_input_info").then(
      (info) => {
        inputName = inputText(info);
        render();
      },
      () => undefined,
    );
  const hide = () => void invoke("tray_popover_hide").catch(() => undefined);
  const close = button("×", hide, { class: "tray-hide", id: "tray-hide", title: t("tray.hide"), attrs: { "aria-label": t("tray.hide") } });
  const card = el("div", { class: "tray-card", id: "tray-card" }, el("header", { class: "tray-head" }, el("span", { class: "tray-title" }, "Corvane"), close), el("div", { class: "tray-body" }, state, input), el("div", { class: "tray-actions" }, pause, action));
  app.replaceChildren(card);

  const render = () => {
    card.dataset.available = String(available === true);
    if (available === false) {
      state.textContent = t("tray.unavailable");
      action.hidden = true;
      pause.hidden = true;
      input.hidden = true;
      return;
    }
    action.hidden = available !== true;
    card.dataset.meeting = String(meeting.active);
    card.dataset.paused = String(voice.recording && voice.paused === true);
    // Texts only: the application's name and the microphone's come from outside.
    const texts = cardTexts(voice, meeting);
    state.textContent = texts.state;
    action.textContent = texts.action;
    pause.hidden = available !== true || texts.pause === undefined;
    pause.textContent = texts.pause ?? "";
    input.hidden = inputName === undefined;
    input.textContent = inputName === undefined ? "" : t("tray.input", { input: inputName });
  };

  const autoHide = new AutoHide(hide);
  autoHide.restart();
  listen("corvane:tray-shown", () => {
    autoHide.restart();
    askInput();
    void poll();
  });
  listen<unknown>("corvane:voice-state", (payload) => {
    const next = parseVoiceState(payload);
    if (!next) return;
    if (next.recording && !voice.recording) askInput();
    voice = next;
    render();
  });
  listen<unknown>(PAUSED_EVENT, (payload) => {
    const paused = pausedIn(payload);
    if (paused === undefined || !voice.recording) return;
    voice = { ...voice, paused };
    render();
  });
  listen<unknown>("corvane:meeting", (payload) => {
    const next = parseMeetingEvent(payload);
    if (!next) return;
    meeting = next;
    render();
  });

  const poll = async () => {
    const seen = await pollCard((cmd) => invoke(cmd));
    if (seen.available !== undefined) available = seen.available;
    // A memo that ended drops its time; one that runs keeps the time its page last sent.
    if (seen.recording !== undefined) voice = seen.recording ? { ...voice, recording: true } : { recording: false, elapsedMs: null };
    if (seen.meeting !== undefined) meeting = meetingAfterPoll(meeting, seen.meeting, notedMeetingApp(storage()));
    render();
  };

  // A drag of the card (anywhere but its buttons) moves the window; the app then stops placing it.
  card.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || (event.target as HTMLElement).closest("button")) return;
    invoke("plugin:window|start_dragging").then(() => invoke("tray_card_moved")).catch(() => undefined);
  });

  render();
  askInput();
  await poll();
  window.setInterval(() => void poll(), POLL_MS);
  app.dataset.ready = "true";
}

void start();
