import { describe, expect, it } from "vitest";
import { settle } from "../../base/textsTesting";
import { fakeHost, fakeNative, panelMounter, type Answers } from "../testing";
import { mountNarrate } from "./panel";

// The narration panel against a native side this test answers.

const mount = panelMounter();

const VOICES = [{ name: "en-us", locale: "en_US" }, { name: "de", locale: "de_DE" }];
const CLIPS = [{ name: "me.wav", path: "/h/.corvane/voices/me.wav", file_type: "file", modified: "2026-01-01T00:00:00Z", size: 10 }];

function setup(answers: Answers, active = "/v/talk.mp4") {
  const { calls, deps, emit, sent } = fakeNative(answers);
  const { host, opened, strip, activate } = fakeHost({ active: active || undefined, jobId: 9000, counting: true, titles: true });
  const { container } = mount((c) => mountNarrate(c, host, deps));
  const root = container.querySelector<HTMLElement>("#narrate")!;
  const q = <E extends HTMLElement>(selector: string) => root.querySelector<E>(selector)!;
  return {
    root,
    q,
    calls,
    opened,
    strip,
    emit,
    sent,
    status: () => q(".narr-status").textContent,
    type: (text: string) => (q<HTMLTextAreaElement>(".narr-text").value = text),
    check: (selector: string) => {
      const input = q<HTMLInputElement>(selector);
      input.checked = true;
      input.dispatchEvent(new Event("change"));
    },
    activate,
  };
}

const base: Answers = { tts_voices: () => VOICES, voice_clone_available: () => false, voice_reference_dir: () => "/h/.corvane/voices" };

describe("the narration panel", () => {
  it("narrates with a system voice and rate into the video and opens the copy", async () => {
    const page = setup({
      ...base,
      tts_narrate: () => {
        page.emit({ jobId: 9000, line: "Synthesizing voice…" });
        page.emit({ jobId: 9000, line: "Encoding…" });
        return "/v/talk_narrated.mp4";
      },
    });
    await settle();
    expect([...page.q<HTMLSelectElement>(".narr-voice").options].map((o) => o.textContent)).toEqual(["Default voice", "en-us (en_US)", "de (de_DE)"]);
    // Without the voice clone the own voice is not offered.
    expect(page.q(".narr-kinds").querySelector<HTMLElement>("label:nth-child(2)")!.hidden).toBe(true);
    page.type("  Hello there. ");
    page.q<HTMLSelectElement>(".narr-voice").value = "en-us";
    page.q<HTMLInputElement>(".narr-rate").value = "160";
    page.q("#narr-run").click();
    await settle();
    expect(page.sent("tts_narrate")).toEqual([
      { jobId: 9000, req: { text: "  Hello there. ", voice: "en-us", rate: 160, source_path: "/v/talk.mp4", mux_into: "/v/talk.mp4" } },
    ]);
    expect(page.strip).toEqual([{ title: "Narration of talk.mp4", lines: ["Synthesizing voice…", "Encoding…"], outcome: { kind: "done" } }]);
    expect(page.opened).toEqual(["/v/talk_narrated.mp4"]);
    // The copy it wrote comes to the front; the panel stays on the source.
    page.activate("/v/talk_narrated.mp4");
    expect(page.root.dataset.source).toBe("/v/talk.mp4");
    expect(page.status()).toBe("Written → /v/talk_narrated.mp4");
  });

  it.each([
    ["no text", "   ", "", "Type the text to narrate first."],
    ["a rate that is no number", "hi", "fast", ""],
  ])("sends nothing for %s", async (_, text, rate, status) => {
    const page = setup({ ...base, tts_narrate: () => "/v/x.m4a" });
    await settle();
    page.type(text);
    page.q<HTMLInputElement>(".narr-rate").value = rate;
    page.q("#narr-run").click();
    await settle();
    expect(page.sent("tts_narrate")).toEqual([]);
    expect(page.status()).toBe(status);
  });

  it("narrates audio only with the default voice at its own rate", async () => {
    const page = setup({ ...base, tts_narrate: () => "/v/talk_narration.m4a" });
    await settle();
    page.type("Hi");
    page.check(".narr-out-audio");
    page.q("#narr-run").click();
    await settle();
    expect(page.sent("tts_narrate")[0]?.req).toEqual({ text: "Hi", voice: null, rate: null, source_path: "/v/talk.mp4", mux_into: null });
  });

  it("records a reference clip into the voices folder and narrates with the own voice", async () => {
    let clips: unknown[] = [];
    const page = setup({
      ...base,
      voice_clone_available: () => true,
      list_files: (args) => (args?.path === "/h/.corvane/voices" ? clips : []),
      voice_start_recording: () => ({ path: "/h/.corvane/voices/me.wav", started_at_ms: 1 }),
      voice_stop_recording: () => {
        clips = CLIPS;
        return { path: "/h/.corvane/voices/me.wav", started_at_ms: 1 };
      },
      voice_clone_narrate: () => "/v/talk_narration.m4a",
    });
    await settle();
    page.check(".narr-kind-clone");
    expect(page.q(".narr-clone").hidden).toBe(false);
    expect(page.q(".narr-system").hidden).toBe(true);
    page.type("Hello");
    page.q("#narr-run").click();
    await settle();
    expect(page.status()).toBe("Choose a reference clip of your voice first.");
    page.q("#narr-record").click();
    await settle();
    expect(page.sent("voice_start_recording")).toEqual([{ targetDir: "/h/.corvane/voices", label: "voice" }]);
    expect(page.q("#narr-record").textContent).toBe("Stop");
    page.q("#narr-record").click();
    await settle();
    expect(page.q<HTMLSelectElement>(".narr-reference").value).toBe("/h/.corvane/voices/me.wav");
    page.q<HTMLInputElement>(".narr-language").value = "de";
    page.q("#narr-run").click();
    await settle();
    expect(page.sent("voice_clone_narrate")).toEqual([
      { jobId: 9000, req: { text: "Hello", reference_path: "/h/.corvane/voices/me.wav", language: "de", source_path: "/v/talk.mp4", mux_into: "/v/talk.mp4" } },
    ]);
  });

  it("shows the recorder's own error as text", async () => {
    const page = setup({ ...base, voice_clone_available: () => true, list_files: () => [], voice_start_recording: () => Promise.reject(new Error("<i>no input device</i>")) });
    await settle();
    page.check(".narr-kind-clone");
    page.q("#narr-record").click();
    await settle();
    expect(page.status()).toBe("<i>no input device</i>");
    expect(page.root.querySelector(".narr-status i")).toBeNull();
    expect(page.q("#narr-record").textContent).toBe("Record");
  });

  it("a cancelled run says so and opens nothing", async () => {
    const page = setup({ ...base, tts_narrate: () => Promise.reject(new Error("cancelled")) });
    await settle();
    page.type("Hi");
    page.q("#narr-run").click();
    await settle();
    expect(page.strip[0].outcome).toEqual({ kind: "cancelled" });
    expect(page.status()).toBe("Cancelled");
    expect(page.opened).toEqual([]);
    expect(page.q<HTMLButtonElement>("#narr-run").disabled).toBe(false);
  });

  it("waits for a video", async () => {
    const page = setup(base, "");
    await settle();
    expect(page.q(".narr-source").textContent).toBe("Open a video to narrate it here.");
    expect(page.q<HTMLButtonElement>("#narr-run").disabled).toBe(true);
    page.activate("/v/other.mkv");
    expect(page.q(".narr-source").textContent).toBe("other.mkv");
    expect(page.q<HTMLButtonElement>("#narr-run").disabled).toBe(false);
  });
});
