import { fill, nativeLabel } from "./i18n";

// The native side's own progress lines, named by their fixed text, and the ones that carry a
// reason: shown in the interface language, any other line as it came. The lines themselves stay
// as they came, for whoever reads them.
const FIXED_LINES: Record<string, string> = {
  "1/3 · Transcribing audio…": "job.line.transcribing",
  "2/3 · Detecting speakers…": "job.line.speakers",
  "3/3 · Writing minutes…": "job.line.writing",
  "Included transcription minutes are used up — transcribing on this Mac.": "job.line.quota",
};
const LINES_WITH_A_REASON: [RegExp, string][] = [
  [/^Speaker detection unavailable \((.*)\) — transcript only\.$/s, "job.line.noSpeakers"],
  [/^ReturnZero unavailable \((.*)\) — local transcription\.$/s, "job.line.cloudFallback"],
];

export function lineText(line: string): string {
  const fixed = FIXED_LINES[line];
  if (fixed) return nativeLabel(fixed, line);
  for (const [pattern, key] of LINES_WITH_A_REASON) {
    const found = pattern.exec(line);
    if (found) {
      const text = nativeLabel(key, line);
      return text === line ? line : fill(text, { reason: found[1] });
    }
  }
  return line;
}
