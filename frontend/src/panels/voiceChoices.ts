import { basename, extensionOf } from "../base/paths";
import { audioExtensions } from "../views/kinds";

// The voices the narration and the dub offer: the system voices and the recorded reference
// clips of the person's own voice.

const AUDIO = new Set(audioExtensions);

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

export interface Choice {
  value: string;
  label: string;
}

// The system voices `tts_voices` answered, in its order: "name (locale)".
export function voicesOf(answer: unknown): Choice[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter(isObject)
    .filter((v): v is { name: string; locale?: unknown } => typeof v.name === "string" && v.name !== "")
    .map((v) => ({ value: v.name, label: typeof v.locale === "string" && v.locale !== "" ? `${v.name} (${v.locale})` : v.name }));
}

// The recorded clips of the voices folder: its audio files, newest first.
export function referencesOf(entries: unknown): Choice[] {
  if (!Array.isArray(entries)) return [];
  return entries
    .filter(isObject)
    .filter((e): e is { path: string; modified?: unknown; file_type?: unknown } => typeof e.path === "string" && e.file_type !== "folder" && AUDIO.has(extensionOf(e.path)))
    .sort((a, b) => String(b.modified ?? "").localeCompare(String(a.modified ?? "")))
    .map((e) => ({ value: e.path, label: basename(e.path) }));
}

// What the system offers to speak with: its voices, whether it can speak in a recorded voice,
// and the folder of those recordings. A question that fails counts as nothing offered.
export interface VoiceOffer {
  voices: Choice[];
  clone: boolean;
  referenceDir: string | undefined;
}

export async function voiceOffer(invoke: (cmd: string) => Promise<unknown>): Promise<VoiceOffer> {
  const [list, clone, dir] = await Promise.all([
    invoke("tts_voices").catch(() => []),
    invoke("voice_clone_available").catch(() => false),
    invoke("voice_reference_dir").catch(() => null),
  ]);
  return { voices: voicesOf(list), clone: clone === true, referenceDir: typeof dir === "string" && dir !== "" ? dir : undefined };
}
