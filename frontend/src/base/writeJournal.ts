import { sha256 } from "./sha256";

// One line of the write journal in ~/.corvane for each text-file write the page attempts, with
// short digests and lengths of the text before and after it. The native side only appends the
// line; a failed append never disturbs the write it records.

export type JournalTrigger = "save" | "save-all" | "transcript" | "notebook-insert" | "other";

// The first 8 bytes of the SHA-256 of the text's UTF-8, as 16 lower-case hex digits.
export function shortHash(text: string): string {
  const digest = sha256(new TextEncoder().encode(text));
  return Array.from(digest.slice(0, 8), (b) => b.toString(16).padStart(2, "0")).join("");
}

// Remote and live workspaces keep their files elsewhere: no before-text is read for them.
export function isElsewhere(path: string): boolean {
  return path.startsWith("remote:") || path.startsWith("live:");
}

// The line's keys in their order; lengths are UTF-16 code units, as the page counts them.
export function journalLine(at: Date, path: string, trigger: JournalTrigger, before: string | null, after: string): string {
  return JSON.stringify({
    at: at.toISOString(),
    path,
    trigger,
    beforeHash: before === null ? null : shortHash(before),
    beforeLen: before === null ? null : before.length,
    afterHash: shortHash(after),
    afterLen: after.length,
  });
}

export interface JournalDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  now(): Date;
}

export async function appendJournal(
  deps: JournalDeps,
  path: string,
  trigger: JournalTrigger,
  before: string | null,
  after: string,
): Promise<void> {
  try {
    await deps.invoke("write_journal_append", { line: journalLine(deps.now(), path, trigger, before, after) });
  } catch {
    // The journal is a record of writes, never a reason for one to fail.
  }
}
