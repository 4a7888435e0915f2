// Searching text for the agent: the workspace folder's own text files line by line, and the
// active tab's text by offset.

export const SEARCH_EXTENSIONS: ReadonlySet<string> = new Set([
  "md", "markdown", "txt", "html", "htm", "css", "js", "ts", "json", "yaml", "yml", "toml", "rs", "py",
]);

export interface ListedEntry {
  path: string;
  file_type: string;
  name: string;
}

export interface WorkspaceHit {
  path: string;
  line: number;
  preview: string;
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// The entries worth reading: files (not folders, nor entries that did not answer) with one of
// the searched extensions, in the listing's order.
export function searchableEntries(entries: readonly ListedEntry[]): ListedEntry[] {
  return entries.filter((e) => e.file_type !== "folder" && e.file_type !== "network" && SEARCH_EXTENSIONS.has(extensionOf(e.name)));
}

// Lines of the files holding `query` (case-sensitive), at most `max` hits; files that cannot
// be read are skipped.
export async function searchFiles(
  files: readonly ListedEntry[],
  query: string,
  max: number,
  read: (path: string) => Promise<string>,
): Promise<WorkspaceHit[]> {
  const hits: WorkspaceHit[] = [];
  if (query === "") return hits;
  for (const file of files) {
    if (hits.length >= max) break;
    let text: string;
    try {
      text = await read(file.path);
    } catch {
      continue;
    }
    const lines = text.split(/\r?\n/);
    for (let i = 0; i < lines.length && hits.length < max; i++) {
      if (lines[i].includes(query)) hits.push({ path: file.path, line: i + 1, preview: lines[i].slice(0, 200) });
    }
  }
  return hits;
}

export const FIND_LIMIT = 200;

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Non-overlapping occurrences, each searched after the end of the previous one; offsets count
// the text's own characters (UTF-16 units), lines from 1.
export function findOccurrences(text: string, query: string, caseSensitive: boolean): { offset: number; line: number }[] {
  const hits: { offset: number; line: number }[] = [];
  if (query === "") return hits;
  // A case-blind pattern rather than lower-cased copies: lower-casing can change a text's
  // length, and the offsets must point into the text itself.
  const pattern = new RegExp(escapeRegExp(query), caseSensitive ? "gu" : "giu");
  let line = 1;
  let counted = 0;
  for (let match = pattern.exec(text); match !== null && hits.length < FIND_LIMIT; match = pattern.exec(text)) {
    for (let i = counted; i < match.index; i++) if (text.charCodeAt(i) === 10) line += 1;
    counted = match.index;
    hits.push({ offset: match.index, line });
  }
  return hits;
}
