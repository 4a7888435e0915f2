// @vitest-environment node
import { describe, expect, it } from "vitest";
import { referencesOf, voicesOf } from "../voiceChoices";
import { cloneRequest, isNarratableVideo, rateOf, recordedPath, ttsRequest } from "./model";

describe("the narration's choices", () => {
  it("lists the system voices in the tool's order with their locales", () => {
    expect(voicesOf([{ name: "en-us", locale: "en_US" }, { name: "", locale: "x" }, { name: "fr-fr" }, "junk", { locale: "de_DE" }])).toEqual([
      { value: "en-us", label: "en-us (en_US)" },
      { value: "fr-fr", label: "fr-fr" },
    ]);
  });

  it.each([[null], [{}], ["en-us"]])("a voice answer %j lists none", (answer) => {
    expect(voicesOf(answer)).toEqual([]);
  });

  it("offers the voices folder's audio clips, newest first, and nothing else", () => {
    const entries = [
      { name: "old.m4a", path: "/h/v/old.m4a", file_type: "file", modified: "2026-01-01T00:00:00Z", size: 1 },
      { name: "notes.txt", path: "/h/v/notes.txt", file_type: "file", modified: "2026-03-01T00:00:00Z", size: 1 },
      { name: "new.wav", path: "/h/v/new.wav", file_type: "file", modified: "2026-02-01T00:00:00Z", size: 1 },
      { name: "takes.wav", path: "/h/v/takes.wav", file_type: "folder", modified: "2026-04-01T00:00:00Z", size: 0 },
    ];
    expect(referencesOf(entries)).toEqual([
      { value: "/h/v/new.wav", label: "new.wav" },
      { value: "/h/v/old.m4a", label: "old.m4a" },
    ]);
    expect(referencesOf(null)).toEqual([]);
  });

  it.each([
    ["", null],
    ["  ", null],
    ["175", 175],
    ["0", 0],
    ["-5", undefined],
    ["1.5", undefined],
    ["fast", undefined],
    ["99999", undefined],
  ])("the rate %j reads %j", (text, rate) => {
    expect(rateOf(text)).toBe(rate);
  });

  it.each([
    ["/v/a.mp4", true],
    ["/v/a.wav", false],
    ["v/a.mp4", false],
    [undefined, false],
  ])("%j is a video to narrate: %j", (path, yes) => {
    expect(isNarratableVideo(path)).toBe(yes);
  });

  it("reads the recorder's clip", () => {
    expect(recordedPath({ path: "/h/v/2026_voice.m4a", started_at_ms: 1 })).toBe("/h/v/2026_voice.m4a");
    expect(recordedPath({ path: "" })).toBeUndefined();
    expect(recordedPath(null)).toBeUndefined();
  });
});

describe("the narration requests", () => {
  const fields = { text: "-v hello", source: "/v/talk.mp4", intoVideo: false };
  it.each([
    ["the default voice at its own rate", "", null, { voice: null, rate: null }],
    ["a voice at rate 0", "en-us", 0, { voice: "en-us", rate: 0 }],
  ])("a system voice: %s", (_, voice, rate, expected) => {
    expect(ttsRequest(fields, voice, rate)).toEqual({ text: "-v hello", source_path: "/v/talk.mp4", mux_into: null, ...expected });
  });

  it("the own voice with its reference, its language and the video to put it in", () => {
    expect(cloneRequest({ ...fields, intoVideo: true }, "/h/v/me.wav", " de ")).toEqual({
      text: "-v hello",
      reference_path: "/h/v/me.wav",
      language: "de",
      source_path: "/v/talk.mp4",
      mux_into: "/v/talk.mp4",
    });
    expect(cloneRequest(fields, "/h/v/me.wav", "").language).toBeNull();
  });
});
