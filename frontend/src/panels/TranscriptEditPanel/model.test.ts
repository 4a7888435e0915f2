// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  anyStruck,
  clockText,
  dubRequest,
  keptRanges,
  lineAt,
  parseSrt,
  speakerLetters,
  speakersOf,
  srtPathOf,
  withWords,
  wordsPathOf,
  type Line,
} from "./model";

const line = (start: number, end: number, text: string, extra: Partial<Line> = {}): Line => ({
  start,
  end,
  text,
  struck: false,
  words: [],
  speaker: null,
  ...extra,
});

describe("the transcript beside the video", () => {
  it.each([
    ["/v/talk.mov", "/v/talk.srt", "/v/talk.json"],
    ["/v/my.talk.mp4", "/v/my.talk.srt", "/v/my.talk.json"],
    ["/clip.webm", "/clip.srt", "/clip.json"],
  ])("%s reads %s and %s", (video, srt, words) => {
    expect(srtPathOf(video)).toBe(srt);
    expect(wordsPathOf(video)).toBe(words);
  });

  it.each([
    ["numbered cues with blank lines", "1\n00:00:00,000 --> 00:00:01,500\nhello there\n\n2\n00:00:01,500 --> 00:00:03,250\nsecond cue\n", [[0, 1.5, "hello there"], [1.5, 3.25, "second cue"]]],
    ["CRLF, a byte-order mark and two text lines", "\uFEFF1\r\n00:01:02,5 --> 00:01:04,000\r\nfirst\r\nand more\r\n", [[62.5, 64, "first and more"]]],
    ["cues without blank lines between them", "1\n00:00:00,000 --> 00:00:01,000\na\n2\n00:00:01,000 --> 00:00:02,000\nb\n", [[0, 1, "a"], [1, 2, "b"]]],
    ["dots for commas and no numbers", "00:00:00.250 --> 00:00:00.750\nshort\n", [[0.25, 0.75, "short"]]],
    ["a cue without text and stray lines", "garbage\n\n1\n00:00:00,000 --> 00:00:01,000\n\n2\n00:00:01,000 --> 00:00:02,000\nkept\n", [[1, 2, "kept"]]],
    ["hours", "1\n01:00:00,000 --> 01:00:01,000\nlate\n", [[3600, 3601, "late"]]],
    ["an empty file", "", []],
  ])("an SRT with %s", (_, text, cues) => {
    expect(parseSrt(text).map((l) => [l.start, l.end, l.text])).toEqual(cues);
  });

  it("gives each word of the word-time file to the line its middle falls in", () => {
    const lines = [line(0, 2, "one two"), line(2.5, 4, "three")];
    const json = {
      segments: [
        { words: [{ start: 0, end: 0.8, word: " one" }, { start: 1, end: 1.9, word: " two" }, { start: 2.1, end: 2.45, word: " uh" }] },
        { words: [{ start: 2.6, end: 3.9, word: " three" }, { start: 5, end: 6, word: "  " }, { start: "x", end: 1, word: "bad" }] },
      ],
    };
    const out = withWords(lines, json);
    expect(out.map((l) => l.words.map((w) => w.text))).toEqual([["one", "two"], ["uh", "three"]]);
    // The lines given in are left as they were.
    expect(lines[0].words).toEqual([]);
  });

  it.each([[null], ["text"], [{ segments: "no" }], [{}]])("a word-time file %j gives no words", (json) => {
    expect(withWords([line(0, 1, "a")], json)[0].words).toEqual([]);
  });
});

describe("what the cut keeps", () => {
  const words = (rows: [number, number, string, boolean?][]) => rows.map(([start, end, text, struck]) => ({ start, end, text, struck: struck ?? false }));
  it.each<[string, Line[], [number, number][]]>([
    ["nothing struck: one range over the transcript", [line(0.5, 2, "a"), line(2.5, 4, "b"), line(4.2, 6, "c")], [[0.5, 6]]],
    ["the second of three lines struck", [line(0, 2, "a"), line(2.5, 4, "b", { struck: true }), line(4.2, 6, "c")], [[0, 2], [4.2, 6]]],
    ["the first and the last struck", [line(0, 2, "a", { struck: true }), line(2.5, 4, "b"), line(4.2, 6, "c", { struck: true })], [[2.5, 4]]],
    ["everything struck", [line(0, 2, "a", { struck: true })], []],
    [
      "a struck word in the middle of a line",
      [line(0, 3, "one two three", { words: words([[0.1, 1, "one"], [1, 2, "two", true], [2, 2.9, "three"]]) }), line(3.5, 5, "next")],
      [[0, 1], [2, 5]],
    ],
    [
      "a struck first word: the kept part starts at the next word",
      [line(0, 3, "one two", { words: words([[0.2, 1, "one", true], [1.2, 2.8, "two"]]) })],
      [[1.2, 3]],
    ],
    [
      "a struck line's words count for nothing",
      [line(0, 1, "a"), line(1, 2, "b", { struck: true, words: words([[1, 2, "b"]]) }), line(2, 3, "c")],
      [[0, 1], [2, 3]],
    ],
    ["a line that ends before it starts is no range", [line(2, 1, "odd")], []],
  ])("%s", (_, lines, ranges) => {
    expect(keptRanges(lines).map((r) => [r.start, r.end])).toEqual(ranges);
  });

  it.each<[Line[], boolean]>([
    [[line(0, 1, "a")], false],
    [[line(0, 1, "a", { struck: true })], true],
    [[line(0, 1, "a", { words: [{ start: 0, end: 1, text: "a", struck: true }] })], true],
  ])("tells whether anything is struck (%#)", (lines, yes) => {
    expect(anyStruck(lines)).toBe(yes);
  });
});

describe("the line under the playhead", () => {
  const lines = [line(0, 2, "a"), line(2, 4, "b"), line(5, 6, "c")];
  it.each([
    [0, 0],
    [1.99, 0],
    [2, 1],
    [4.5, -1],
    [5.5, 2],
    [6, -1],
    [-1, -1],
  ])("at %s s is line %s", (time, index) => {
    expect(lineAt(lines, time)).toBe(index);
  });

  it.each([
    [0, "0:00.0"],
    [65.34, "1:05.3"],
    [59.97, "0:59.9"],
    [-3, "0:00.0"],
  ])("%s s reads %s", (time, text) => {
    expect(clockText(time)).toBe(text);
  });
});

describe("speakers and the dub", () => {
  it.each([
    [{ speakers: ["B", "A", null], count: 2 }, 3, ["B", "A", null]],
    [{ speakers: ["A", ""], count: 1 }, 2, ["A", null]],
    [{ speakers: ["A"], count: 1 }, 2, undefined],
    [null, 1, undefined],
  ])("the answer %j for %s lines labels %j", (answer, count, letters) => {
    expect(speakersOf(answer, count)).toEqual(letters);
  });

  const lines = [line(0, 1.5, "one", { speaker: "B" }), line(1.6, 3, "two", { speaker: "A" }), line(4, 5.5, "three", { speaker: "B" }), line(6, 7, "four")];

  it("names the speakers in their order of first appearance", () => {
    expect(speakerLetters(lines)).toEqual(["B", "A"]);
  });

  it("sends every line with its speaker and a system voice per speaker", () => {
    const req = dubRequest("/v/talk.mp4", lines, { engine: "say", fallback: "en-us", perSpeaker: { A: "en-gb", B: "" }, language: "fr", muxInto: "/v/talk.mp4" });
    expect(req).toEqual({
      segments: [
        { start: 0, end: 1.5, text: "one", speaker: "B" },
        { start: 1.6, end: 3, text: "two", speaker: "A" },
        { start: 4, end: 5.5, text: "three", speaker: "B" },
        { start: 6, end: 7, text: "four", speaker: null },
      ],
      engine: "say",
      voice: "en-us",
      reference_path: null,
      language: null,
      source_path: "/v/talk.mp4",
      mux_into: "/v/talk.mp4",
      speaker_voices: [{ speaker: "A", voice: "en-gb", reference_path: null }],
    });
  });

  it("sends references and the language for the own voice, and no video for audio only", () => {
    const req = dubRequest("/v/talk.mp4", lines, { engine: "clone", fallback: "/h/v/me.wav", perSpeaker: { A: "/h/v/a.wav", B: "/h/v/b.wav" }, language: " " });
    expect(req.voice).toBeNull();
    expect(req.reference_path).toBe("/h/v/me.wav");
    expect(req.language).toBeNull();
    expect(req.mux_into).toBeNull();
    expect(req.speaker_voices).toEqual([
      { speaker: "B", voice: null, reference_path: "/h/v/b.wav" },
      { speaker: "A", voice: null, reference_path: "/h/v/a.wav" },
    ]);
  });
});
