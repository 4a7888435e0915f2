import { t } from "../../base/i18n";
import { isMissingCommand } from "../../base/native";
import { realTimers, type Timers } from "../../base/timers";
import { minutesSeconds, pausedIn } from "../../base/voiceCommands";

// The tray card hides itself ten seconds after it was shown, unless shown again meanwhile.
export const TRAY_AUTO_HIDE_MS = 10_000;

export class AutoHide {
  private handle: unknown = undefined;
  private readonly timers: Timers;

  constructor(
    private readonly hide: () => void,
    timers: Timers = realTimers,
    private readonly ms = TRAY_AUTO_HIDE_MS,
  ) {
    this.timers = timers;
  }

  // The card was shown (again): the full time starts over.
  restart(): void {
    this.cancel();
    this.handle = this.timers.setTimeout(() => {
      this.handle = undefined;
      this.hide();
    }, this.ms);
  }

  cancel(): void {
    if (this.handle !== undefined) this.timers.clearTimeout(this.handle);
    this.handle = undefined;
  }

  get running(): boolean {
    return this.handle !== undefined;
  }
}

// "m:ss" of a recording's elapsed time.
export const elapsedText = minutesSeconds;

export interface VoiceState {
  recording: boolean;
  elapsedMs: number | null;
  // Reported by the page that runs the memo; a report that does not say leaves it running.
  paused?: boolean;
}

export function parseVoiceState(payload: unknown): VoiceState | undefined {
  if (typeof payload !== "object" || payload === null) return undefined;
  const p = payload as Record<string, unknown>;
  if (typeof p.recording !== "boolean") return undefined;
  const state: VoiceState = { recording: p.recording, elapsedMs: typeof p.elapsedMs === "number" && Number.isFinite(p.elapsedMs) ? p.elapsedMs : null };
  const paused = pausedIn(p);
  if (p.recording && paused) state.paused = true;
  return state;
}

// What one poll of the card learnt. `available` is undefined when the poll could not tell (a
// failure other than a missing command leaves the card as it was); `meeting` likewise.
export interface CardPoll {
  available: boolean | undefined;
  recording?: boolean;
  meeting?: boolean;
}

// The card asks the recorder and the meeting monitor together. The recorder alone decides
// whether the card can record: a build without the meeting monitor has simply no meeting.
export async function pollCard(call: (cmd: string) => Promise<unknown>): Promise<CardPoll> {
  const [recording, meeting] = await Promise.allSettled([call("voice_is_recording"), call("meeting_is_active")]);
  const poll: CardPoll = { available: undefined };
  if (recording.status === "fulfilled") {
    poll.available = true;
    poll.recording = recording.value === true;
  } else if (isMissingCommand(recording.reason)) {
    poll.available = false;
  }
  if (meeting.status === "fulfilled") poll.meeting = meeting.value === true;
  else if (isMissingCommand(meeting.reason)) poll.meeting = false;
  return poll;
}

// A meeting as the card knows it: `app` is the meeting application's identifier when the
// meeting monitor named it (a poll only tells whether a meeting runs).
export type MeetingState = { active: false } | { active: true; app: string | null };

// The meeting monitor's event: {"app", "phase": "start"} when a meeting begins, {"phase": "end"}
// when it is over. Anything else tells nothing.
export function parseMeetingEvent(payload: unknown): MeetingState | undefined {
  if (typeof payload !== "object" || payload === null) return undefined;
  const p = payload as Record<string, unknown>;
  if (p.phase === "start") return { active: true, app: typeof p.app === "string" && p.app.trim() !== "" ? p.app : null };
  if (p.phase === "end") return { active: false };
  return undefined;
}

// What a poll of `meeting_is_active` changes: a running meeting keeps the name it was announced
// with. A card that learns of the meeting from the poll alone (the meeting's start raised it,
// and the start event went out before its page listened) takes the name the main window noted.
export function meetingAfterPoll(before: MeetingState, active: boolean, noted: string | null = null): MeetingState {
  if (!active) return { active: false };
  if (before.active && before.app !== null) return before;
  return { active: true, app: noted };
}

// The main window, which is always there to hear the meeting events, notes the running meeting's
// application in the storage every page of the app shares; the card reads it from there.
export const MEETING_KEY = "corvane.meeting";

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function noteMeeting(storage: Store | undefined, meeting: MeetingState): void {
  try {
    if (meeting.active && meeting.app !== null) storage?.setItem(MEETING_KEY, JSON.stringify({ app: meeting.app }));
    else storage?.removeItem(MEETING_KEY);
  } catch {
    // Without the storage the card names no application; it still shows the meeting.
  }
}

export function notedMeetingApp(storage: Store | undefined): string | null {
  try {
    const raw: unknown = JSON.parse(storage?.getItem(MEETING_KEY) ?? "null");
    const app = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>).app : undefined;
    return typeof app === "string" && app.trim() !== "" ? app : null;
  } catch {
    return null;
  }
}

// The meeting applications' identifiers in the names people know them by.
const MEETING_APP_NAMES: Record<string, string> = {
  "us.zoom.xos": "Zoom",
  "com.microsoft.teams": "Microsoft Teams",
  "com.microsoft.teams2": "Microsoft Teams",
  "com.apple.FaceTime": "FaceTime",
  "Cisco-Systems.Spark": "Webex",
  "com.cisco.webexmeetingsapp": "Webex Meetings",
  "com.webex.meetingmanager": "Webex",
};

// The application's readable name; an identifier the table does not know is shown as it came.
export function meetingAppName(app: string): string {
  return Object.hasOwn(MEETING_APP_NAMES, app) ? MEETING_APP_NAMES[app] : app;
}

// The card's line and its buttons: a running memo first (with Pause, or Resume while paused),
// then a running meeting (whose Record makes the memo a meeting's), else ready.
export function cardTexts(voice: VoiceState, meeting: MeetingState): { state: string; action: string; pause?: string } {
  if (voice.recording) {
    const time = elapsedText(voice.elapsedMs);
    return voice.paused
      ? { state: t("tray.paused", { time }), action: t("tray.stop"), pause: t("tray.resume") }
      : { state: t("tray.recording", { time }), action: t("tray.stop"), pause: t("tray.pause") };
  }
  if (meeting.active)
    return {
      state: meeting.app ? t("tray.meetingIn", { app: meetingAppName(meeting.app) }) : t("tray.meeting"),
      action: t("tray.recordMeeting"),
    };
  return { state: t("tray.idle"), action: t("tray.record") };
}
