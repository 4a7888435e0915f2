// The waveform of a sound file for an agent: fetched through the app's local-file address
// (which refuses what the window may not read, and that refusal is the answer), decoded by the
// page's audio decoder, and reduced to the peak of each of `bins` equal blocks of the first
// channel.

import { assetUrl } from "../views/paths";
import { argInt, argTrimmed } from "./args";
import { registerCall, type LinkArgs } from "./registry";

export interface DecodedAudio {
  sampleRate: number;
  numberOfChannels: number;
  duration: number;
  firstChannel: Float32Array;
}

export type AudioLoader = (path: string) => Promise<DecodedAudio>;

async function loadThroughPage(path: string): Promise<DecodedAudio> {
  const response = await fetch(assetUrl(path));
  if (!response.ok) throw new Error(`cannot read ${path}: ${response.status}`);
  const bytes = await response.arrayBuffer();
  // An offline context decodes without opening a sound device.
  const context = new OfflineAudioContext(1, 1, 44100);
  const buffer = await context.decodeAudioData(bytes);
  return {
    sampleRate: buffer.sampleRate,
    numberOfChannels: buffer.numberOfChannels,
    duration: buffer.duration,
    firstChannel: buffer.getChannelData(0),
  };
}

let loader: AudioLoader = loadThroughPage;

export function setAudioLoaderForTests(next: AudioLoader | undefined): void {
  loader = next ?? loadThroughPage;
}

// Each block holds floor(length / bins) samples (at least one); the peak is its largest
// absolute sample.
export function peaks(samples: Float32Array, bins: number): number[] {
  const size = Math.max(1, Math.floor(samples.length / bins));
  const out: number[] = [];
  for (let b = 0; b < bins; b += 1) {
    let peak = 0;
    const end = Math.min(samples.length, (b + 1) * size);
    for (let i = b * size; i < end; i += 1) {
      const v = Math.abs(samples[i]);
      if (v > peak) peak = v;
    }
    out.push(peak);
  }
  return out;
}

export async function audioWaveformGet(args: LinkArgs): Promise<unknown> {
  const file = argTrimmed(args, "file_path");
  if (file === "") return { error: "file_path required" };
  // A number rounded down and kept within 16..4096; anything else is 256.
  const bins = argInt(args, "bins", 256, 16, 4096);
  let audio: DecodedAudio;
  try {
    audio = await loader(file);
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
  return {
    bins,
    duration_sec: audio.duration,
    sample_rate: audio.sampleRate,
    channels: audio.numberOfChannels,
    peaks: peaks(audio.firstChannel, bins),
  };
}

registerCall("audio_waveform_get", audioWaveformGet);
