// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { audioWaveformGet, peaks, setAudioLoaderForTests } from "./audioCalls";

afterEach(() => setAudioLoaderForTests(undefined));

describe("audio waveform", () => {
  it("takes the largest absolute sample of each equal block", () => {
    const samples = Float32Array.from([0.1, -0.5, 0.2, 0.3, -0.9, 0.4, 0.05]);
    // Blocks of floor(7 / 3) = 2 samples; the seventh is in none.
    expect(peaks(samples, 3).map((p) => Math.round(p * 100) / 100)).toEqual([0.5, 0.3, 0.9]);
    // Fewer samples than blocks: one sample each, the rest silent.
    expect(peaks(Float32Array.from([0.5, -0.25]), 4)).toEqual([0.5, 0.25, 0, 0]);
  });

  it("keeps the bins within 16..4096 and answers the decoder's facts", async () => {
    setAudioLoaderForTests(async (path) => {
      if (path === "/outside.wav") throw new Error("cannot read /outside.wav: 403");
      return { sampleRate: 8000, numberOfChannels: 2, duration: 1, firstChannel: new Float32Array(8000).fill(0.25) };
    });
    const cases: [unknown, number][] = [[undefined, 256], [1, 16], [100.9, 100], [10000, 4096], ["64", 64], ["many", 256]];
    for (const [bins, expected] of cases) {
      const answer = (await audioWaveformGet({ file_path: "/w/a.wav", bins })) as { bins: number; peaks: number[] };
      expect([answer.bins, answer.peaks.length], String(bins)).toEqual([expected, expected]);
    }
    const answer = (await audioWaveformGet({ file_path: "/w/a.wav", bins: 16 })) as Record<string, unknown>;
    expect([answer.duration_sec, answer.sample_rate, answer.channels]).toEqual([1, 8000, 2]);
    expect(await audioWaveformGet({ file_path: "" })).toEqual({ error: "file_path required" });
    expect(await audioWaveformGet({ file_path: "/outside.wav" })).toEqual({ error: "cannot read /outside.wav: 403" });
  });
});
