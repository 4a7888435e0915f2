import { describe, expect, it } from "vitest";
import { FakeTimers } from "../../base/fakeTimers";
import { CommandError } from "../../ipc";
import { AutoHide, cardTexts, elapsedText, meetingAfterPoll, meetingAppName, notedMeetingApp, noteMeeting, parseMeetingEvent, parseVoiceState, pollCard, TRAY_AUTO_HIDE_MS, type MeetingState } from "./trayCard";

describe("the tray card's auto-hide", () => {
  it("hides the card ten seconds after it was shown", () => {
    const timers = new FakeTimers();
    let hidden = 0;
    const auto = new AutoHide(() => hidden++, timers);
    auto.restart();
    timers.advance(TRAY_AUTO_HIDE_MS - 1);
    expect(hidden).toBe(0);
    timers.advance(1);
    expect(hidden).toBe(1);
    timers.advance(TRAY_AUTO_HIDE_MS * 2);
    expect(hidden).toBe(1);
  });

  it("starts the full time over when the card is shown again", () => {
    const timers = new FakeTimers();
    let hidden = 0;
    const auto = new AutoHide(() => hidden++, timers);
    auto.restart();
    timers.advance(8000);
    auto.restart();
    timers.advance(8000);
    expect(hidden).toBe(0);
    timers.advance(2000);
    expect(hidden).toBe(1);
    expect(timers.pending).toBe(0);
  });
});

describe("the recording state", () => {
  it("reads the state event and shows the elapsed time", () => {
    expect(parseVoiceState({ recording: true, elapsedMs: 65_400 })).toEqual({ recording: true, elapsedMs: 65_400 });
    expect(parseVoiceState({ recording: false, elapsedMs: null })).toEqual({ recording: false, elapsedMs: null });
    expect(parseVoiceState({ elapsedMs: 3 })).toBeUndefined();
    expect(parseVoiceState(null)).toBeUndefined();
    expect(elapsedText(65_400)).toBe("1:05");
    expect(elapsedText(null)).toBe("0:00");
  });
});

describe("the card's poll", () => {
  const missing = (cmd: string) => new CommandError(cmd, `Command ${cmd} not found`);
  type Answer = unknown | Error;
  it.each<[string, Answer, Answer, object]>([
    ["both answer", true, true, { available: true, recording: true, meeting: true }],
    // No meeting monitor in this build: the recorder alone turns the card on.
    ["the meeting monitor is missing", false, missing("meeting_is_active"), { available: true, recording: false, meeting: false }],
    ["the recorder is missing", missing("voice_is_recording"), missing("meeting_is_active"), { available: false, meeting: false }],
    // Any other failure tells nothing: the card stays as it was.
    ["the recorder fails", new CommandError("voice_is_recording", "lock: poisoned"), false, { available: undefined, meeting: false }],
    ["the meeting query fails", true, new CommandError("meeting_is_active", "busy"), { available: true, recording: true }],
  ])("when %s", async (_, recording, meeting, poll) => {
    const answers: Record<string, Answer> = { voice_is_recording: recording, meeting_is_active: meeting };
    const call = async (cmd: string) => {
      const answer = answers[cmd];
      if (answer instanceof Error) throw answer;
      return answer;
    };
    expect(await pollCard(call)).toEqual(poll);
  });
});

describe("a meeting on the card", () => {
  it.each<[string, unknown, MeetingState | undefined]>([
    ["a start names the application", { app: "us.zoom.xos", phase: "start" }, { active: true, app: "us.zoom.xos" }],
    ["a start without a name", { phase: "start" }, { active: true, app: null }],
    ["an end", { phase: "end" }, { active: false }],
    // The shapes the card once read are no meeting event.
    ["a bare boolean", true, undefined],
    ["an active flag", { active: true }, undefined],
    ["another phase", { app: "us.zoom.xos", phase: "pause" }, undefined],
    ["nothing", null, undefined],
  ])("reads %s", (_, payload, state) => {
    expect(parseMeetingEvent(payload)).toEqual(state);
  });

  it("a poll keeps the announced name while the meeting runs and drops it when it ends", () => {
    const zoom: MeetingState = { active: true, app: "us.zoom.xos" };
    expect(meetingAfterPoll(zoom, true)).toEqual(zoom);
    expect(meetingAfterPoll(zoom, false)).toEqual({ active: false });
    // The card opened after the event went out: it learns of the meeting from the poll, and of
    // the application from the main window's note when there is one.
    expect(meetingAfterPoll({ active: false }, true)).toEqual({ active: true, app: null });
    expect(meetingAfterPoll({ active: false }, true, "us.zoom.xos")).toEqual(zoom);
    expect(meetingAfterPoll({ active: true, app: null }, true, "us.zoom.xos")).toEqual(zoom);
    // The event's name wins over a note; a note without a meeting is nothing.
    expect(meetingAfterPoll(zoom, true, "com.apple.FaceTime")).toEqual(zoom);
    expect(meetingAfterPoll({ active: false }, false, "us.zoom.xos")).toEqual({ active: false });
  });

  it("the main window's note of the meeting's application lasts from its start to its end", () => {
    const items = new Map<string, string>();
    const storage = {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
      removeItem: (k: string) => void items.delete(k),
    };
    expect(notedMeetingApp(storage)).toBeNull();
    noteMeeting(storage, { active: true, app: "us.zoom.xos" });
    expect(notedMeetingApp(storage)).toBe("us.zoom.xos");
    noteMeeting(storage, { active: false });
    expect(notedMeetingApp(storage)).toBeNull();
    for (const bad of ["{", "[]", JSON.stringify({ app: 3 }), JSON.stringify({ app: " " })]) {
      items.set("corvane.meeting", bad);
      expect(notedMeetingApp(storage)).toBeNull();
    }
    // No storage at all: nothing noted, nothing thrown.
    noteMeeting(undefined, { active: true, app: "us.zoom.xos" });
    expect(notedMeetingApp(undefined)).toBeNull();
  });

  it.each<[string, boolean, MeetingState, { state: string; action: string; pause?: string }]>([
    ["ready", false, { active: false }, { state: "Ready to record a voice memo", action: "Record" }],
    ["a named meeting", false, { active: true, app: "us.zoom.xos" }, { state: "Meeting in Zoom", action: "Record meeting" }],
    ["an unknown application, shown as it came", false, { active: true, app: "<i>x</i>" }, { state: "Meeting in <i>x</i>", action: "Record meeting" }],
    ["a meeting learnt from the poll", false, { active: true, app: null }, { state: "Meeting in progress", action: "Record meeting" }],
    ["a memo during a meeting", true, { active: true, app: "us.zoom.xos" }, { state: "Recording 1:05", action: "Stop", pause: "Pause" }],
  ])("says %s", (_, recording, meeting, texts) => {
    expect(cardTexts({ recording, elapsedMs: recording ? 65_000 : null }, meeting)).toEqual(texts);
  });

  it("says a paused memo is paused and offers to resume it", () => {
    const paused = parseVoiceState({ recording: true, elapsedMs: 65_000, paused: true });
    expect(paused).toEqual({ recording: true, elapsedMs: 65_000, paused: true });
    expect(cardTexts(paused!, { active: false })).toEqual({ state: "Paused 1:05", action: "Stop", pause: "Resume" });
    // A report that does not say, or says so of no recording, leaves nothing paused.
    expect(parseVoiceState({ recording: true, elapsedMs: 5 })).toEqual({ recording: true, elapsedMs: 5 });
    expect(parseVoiceState({ recording: false, elapsedMs: null, paused: true })).toEqual({ recording: false, elapsedMs: null });
  });

  it("names the meeting applications as people know them", () => {
    expect(["us.zoom.xos", "com.microsoft.teams2", "com.apple.FaceTime", "Cisco-Systems.Spark", "toString"].map(meetingAppName)).toEqual([
      "Zoom",
      "Microsoft Teams",
      "FaceTime",
      "Webex",
      "toString",
    ]);
  });
});
