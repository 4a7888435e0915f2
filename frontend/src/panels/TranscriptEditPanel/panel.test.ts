import { describe, expect, it } from "vitest";
import { settle } from "../../base/textsTesting";
import { fakeHost, fakeNative, panelMounter, type Answers } from "../testing";
import { CAPTIONS_ID, mountTranscriptEdit } from "./panel";

// The transcript editor against a native side this test answers.

const SRT = "1\n00:00:00,500 --> 00:00:02,000\nThe first sentence.\n\n2\n00:00:02,400 --> 00:00:04,000\nThe second sentence.\n\n3\n00:00:04,300 --> 00:00:06,000\nThe third one.\n";
const WORDS = JSON.stringify({
  segments: [
    { words: [{ start: 0.5, end: 0.8, word: " The" }, { start: 0.8, end: 1.3, word: " first" }, { start: 1.3, end: 2, word: " sentence." }] },
  ],
});

const mount = panelMounter();

function setup(answers: Answers, options: { runMenu?: boolean } = {}) {
  const menus: string[] = [];
  const seeks: number[] = [];
  let time: ((seconds: number) => void) | undefined;
  const { calls, deps, emit, sent } = fakeNative(answers);
  const { host, opened, strip } = fakeHost({
    active: "/v/talk.mp4",
    jobId: 7000,
    counting: true,
    titles: true,
    ...(options.runMenu === false ? {} : { runMenu: (id: string) => menus.push(id) }),
  });
  const { container, panel } = mount((c) =>
    mountTranscriptEdit(c, host, {
      ...deps,
      player: () => ({ currentTime: 0, seek: (s) => seeks.push(s) }),
      watchTime: (_path, listener) => {
        time = listener;
        return () => (time = undefined);
      },
    }),
  );
  const root = container.querySelector<HTMLElement>("#transcript-edit")!;
  const all = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)];
  return {
    panel,
    root,
    calls,
    opened,
    menus,
    seeks,
    strip,
    emit,
    playhead: (s: number) => time?.(s),
    lines: () => all(".tedit-line").map((l) => l.querySelector(".tedit-text")!.textContent),
    line: (i: number) => all(".tedit-line")[i],
    click: (selector: string) => root.querySelector<HTMLElement>(selector)!.click(),
    status: () => root.querySelector(".tedit-status")!.textContent,
    sent,
  };
}

const beside: Answers = {
  read_file: (args) => {
    if (args?.path === "/v/talk.srt") return SRT;
    return Promise.reject(new Error("No such file"));
  },
};

describe("the transcript editor", () => {
  it("shows the transcript beside the video, seeks from a line and marks the line under the playhead", async () => {
    const page = setup(beside);
    await settle();
    expect(page.sent("read_file")).toEqual([{ path: "/v/talk.srt" }, { path: "/v/talk.json" }]);
    expect(page.lines()).toEqual(["The first sentence.", "The second sentence.", "The third one."]);
    page.line(1).querySelector<HTMLElement>(".tedit-time")!.click();
    expect(page.seeks).toEqual([2.4]);
    page.playhead(4.5);
    expect(page.line(2).classList.contains("tedit-current")).toBe(true);
    page.playhead(4.1);
    expect(page.root.querySelectorAll(".tedit-current").length).toBe(0);
  });

  it("cuts the struck line out and opens the shorter copy", async () => {
    const page = setup({ ...beside, video_cut: () => "/v/talk_cut.mp4" });
    await settle();
    page.click("#tedit-cut");
    await settle();
    expect(page.sent("video_cut")).toEqual([]);
    expect(page.status()).toBe("Strike lines or words first: the cut keeps the rest.");
    page.line(1).querySelector<HTMLElement>(".tedit-strike")!.click();
    expect(page.line(1).dataset.struck).toBe("true");
    page.click("#tedit-cut");
    await settle();
    expect(page.sent("video_cut")).toEqual([{ jobId: 7000, req: { input_path: "/v/talk.mp4", keep_ranges: [{ start: 0.5, end: 2 }, { start: 4.3, end: 6 }] } }]);
    expect(page.opened).toEqual(["/v/talk_cut.mp4"]);
    expect(page.strip.map((s) => [s.title, s.outcome])).toEqual([["Cut of talk.mp4", { kind: "done" }]]);
  });

  it("strikes single words where the transcription left word times", async () => {
    const page = setup({ read_file: (args) => (args?.path === "/v/talk.srt" ? SRT : args?.path === "/v/talk.json" ? WORDS : Promise.reject(new Error("no"))), video_cut: () => "/v/c.mp4" });
    await settle();
    const words = [...page.line(0).querySelectorAll<HTMLElement>(".tedit-word")];
    expect(words.map((w) => w.textContent)).toEqual(["The", "first", "sentence."]);
    words[1].click();
    expect(page.line(0).querySelector<HTMLElement>(".tedit-word[data-word='1']")!.dataset.struck).toBe("true");
    page.click("#tedit-cut");
    await settle();
    expect(page.sent("video_cut")[0]?.req).toEqual({ input_path: "/v/talk.mp4", keep_ranges: [{ start: 0.5, end: 0.8 }, { start: 1.3, end: 6 }] });
  });

  it.each([
    ["nothing", null],
    ["an empty name", ""],
  ])("without a speech tool (%s) says so and offers the tools settings", async (_, tool) => {
    const page = setup({ ...beside, whisper_available: () => tool });
    await settle();
    page.click("#tedit-captions");
    await settle();
    expect(page.sent("video_transcribe")).toEqual([]);
    expect(page.status()).toBe("No local speech tool is installed: install one in Settings ▸ Tools.");
    expect(page.root.querySelector<HTMLElement>("#tedit-tools")!.hidden).toBe(false);
    page.click("#tedit-tools");
    expect(page.menus).toEqual(["open_tools_settings"]);
  });

  it("generates captions from the menu item and reads the subtitles it answers, without opening them", async () => {
    let written = false;
    const page = setup({
      read_file: (args) => (args?.path === "/v/talk.srt" && written ? SRT : Promise.reject(new Error("No such file"))),
      whisper_available: () => "faster-whisper",
      video_transcribe: () => {
        page.emit({ jobId: 7000, line: "Transcribing with faster-whisper…" });
        written = true;
        return "/v/talk.srt";
      },
    });
    await settle();
    expect(page.lines()).toEqual([]);
    expect(page.root.querySelector<HTMLElement>(".tedit-empty")!.hidden).toBe(false);
    page.panel.command?.(CAPTIONS_ID);
    await settle();
    await settle();
    expect(page.sent("video_transcribe")).toEqual([{ jobId: 7000, req: { input_path: "/v/talk.mp4", language: null, model: null } }]);
    expect(page.strip[0]).toEqual({ title: "Captions of talk.mp4", lines: ["Transcribing with faster-whisper…"], outcome: { kind: "done" } });
    expect(page.lines()).toEqual(["The first sentence.", "The second sentence.", "The third one."]);
    expect(page.opened).toEqual([]);
  });

  it("labels speakers, then dubs with a voice per speaker into the video", async () => {
    const page = setup({
      ...beside,
      tts_voices: () => [{ name: "en-us", locale: "en_US" }, { name: "en-gb", locale: "en_GB" }],
      voice_clone_available: () => false,
      voice_reference_dir: () => "/h/.corvane/voices",
      video_diarize: () => ({ speakers: ["B", "A", "B"], count: 2 }),
      narrate_synced: () => "/v/talk_dubbed.mp4",
    });
    await settle();
    page.click("#tedit-speakers");
    await settle();
    expect(page.sent("video_diarize")).toEqual([
      {
        jobId: 7000,
        req: {
          source_path: "/v/talk.mp4",
          segments: [
            { start: 0.5, end: 2, text: "The first sentence." },
            { start: 2.4, end: 4, text: "The second sentence." },
            { start: 4.3, end: 6, text: "The third one." },
          ],
        },
      },
    ]);
    expect([0, 1, 2].map((i) => page.line(i).querySelector(".tedit-speaker")!.textContent)).toEqual(["B", "A", "B"]);
    expect(page.status()).toBe("Speakers found: 2");
    const selects = [...page.root.querySelectorAll<HTMLSelectElement>(".tedit-voice")];
    expect(selects.map((s) => s.dataset.speaker)).toEqual(["B", "A", ""]);
    expect([...selects[0].options].map((o) => o.textContent)).toEqual(["Default voice", "en-us (en_US)", "en-gb (en_GB)"]);
    selects[1].value = "en-gb";
    selects[1].dispatchEvent(new Event("change"));
    page.click("#tedit-dub");
    await settle();
    const [dub] = page.sent("narrate_synced");
    expect(dub?.jobId).toBe(7001);
    expect(dub?.req).toMatchObject({
      engine: "say",
      voice: null,
      source_path: "/v/talk.mp4",
      mux_into: "/v/talk.mp4",
      speaker_voices: [{ speaker: "A", voice: "en-gb", reference_path: null }],
    });
    expect((dub?.req as { segments: { speaker: string | null }[] }).segments.map((s) => s.speaker)).toEqual(["B", "A", "B"]);
    expect(page.opened).toEqual(["/v/talk_dubbed.mp4"]);
  });

  it("dubs with the own voice from a reference clip of the voices folder, audio only", async () => {
    const page = setup({
      ...beside,
      tts_voices: () => [],
      voice_clone_available: () => true,
      voice_reference_dir: () => "/h/.corvane/voices",
      list_files: () => [
        { name: "me.m4a", path: "/h/.corvane/voices/me.m4a", file_type: "file", modified: "2026-01-02T00:00:00Z", size: 5 },
        { name: "notes.txt", path: "/h/.corvane/voices/notes.txt", file_type: "file", modified: "2026-01-03T00:00:00Z", size: 5 },
      ],
      narrate_synced: () => "/v/talk_dub.m4a",
    });
    await settle();
    const engine = page.root.querySelector<HTMLSelectElement>(".tedit-engine")!;
    expect(engine.querySelector<HTMLOptionElement>("option[value=clone]")!.hidden).toBe(false);
    engine.value = "clone";
    engine.dispatchEvent(new Event("change"));
    const [select] = [...page.root.querySelectorAll<HTMLSelectElement>(".tedit-voice")];
    expect([...select.options].map((o) => o.textContent)).toEqual(["No reference clip", "me.m4a"]);
    select.value = "/h/.corvane/voices/me.m4a";
    select.dispatchEvent(new Event("change"));
    page.root.querySelector<HTMLInputElement>(".tedit-language")!.value = "de";
    page.root.querySelector<HTMLInputElement>(".tedit-mux")!.checked = false;
    page.click("#tedit-dub");
    await settle();
    expect(page.sent("narrate_synced")[0]?.req).toMatchObject({
      engine: "clone",
      voice: null,
      reference_path: "/h/.corvane/voices/me.m4a",
      language: "de",
      mux_into: null,
      speaker_voices: [],
    });
    expect(page.opened).toEqual(["/v/talk_dub.m4a"]);
  });

  it("shows a failed job's error as text and lets the person try again", async () => {
    const page = setup({ ...beside, video_diarize: () => Promise.reject(new Error("<b>diarizer</b> missing")) });
    await settle();
    page.click("#tedit-speakers");
    await settle();
    expect(page.status()).toBe("<b>diarizer</b> missing");
    expect(page.root.querySelector(".tedit-status b")).toBeNull();
    expect(page.strip[0].outcome).toEqual({ kind: "failed", text: "<b>diarizer</b> missing" });
    expect(page.root.querySelector<HTMLButtonElement>("#tedit-speakers")!.disabled).toBe(false);
    expect(page.root.querySelectorAll(".tedit-speaker:not([hidden])").length).toBe(0);
  });
});
