import "./main.css";
import "./app/frame/frame.css";
import { invoke, listen } from "./ipc";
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
  const hide = () => void invoke("tray_popover_hide").catch(() => undefined);
  const close = button("×", hide, { class: "tray-hide", id: "tray-hide", title: t("tray.hide"), attrs: { "aria-label": t("tray.hide") } });
  const card = el("div", { class: "tray-card", id: "tray-card" }, el("header", { class: "tray-head" }, el("span", { class: "tray-title" }, "Corvane"), close), state, action);
  app.replaceChildren(card);

  const render = () => {
    card.dataset.available = String(available === true);
    if (available === false) {
      state.textContent = t("tray.unavailable");
      action.hidden = true;
      return;
    }
    action.hidden = available !== true;
    card.dataset.meeting = String(meeting.active);
    // Texts only: the application's name comes from outside.
    const texts = cardTexts(voice, meeting);
    state.textContent = texts.state;
    action.textContent = texts.action;
  };

  const autoHide = new AutoHide(hide);
  autoHide.restart();
  listen("corvane:tray-shown", () => {
    autoHide.restart();
    void poll();
  });
  listen<unknown>("corvane:voice-state", (payload) => {
    const next = parseVoiceState(payload);
    if (!next) return;
    voice = next;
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
  await poll();
  window.setInterval(() => void poll(), POLL_MS);
  app.dataset.ready = "true";
}

void start();
