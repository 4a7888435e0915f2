import {
  readActionItems,
  readRows,
  sidecarOf,
  type ActionItemRow,
  type RecordingRow,
} from "../../panels/RecordingsLibraryPanel/model";
import { rosterWorkspaceList } from "./roster";

// The recordings this desktop shows the phone: the newest of every recent workspace's library,
// each with its minutes' summary and action items, for the folder's "results.request.json".

export const RESULTS_INTERVAL_MS = 60_000;
export const RESULTS_LIMIT = 60;
export const RESULTS_REQUEST = "results.request.json";
// A summary is a few paragraphs; a longer file is cut here rather than copied whole every minute.
export const SUMMARY_BYTES = 16_384;

export interface PhoneRecording {
  workspace: string;
  workspaceName: string;
  path: string;
  title: string;
  summary: string | null;
  actionItems: string[];
  date: number;
  durationSec: number | null;
  status: string;
}

export interface Workspace {
  name: string;
  path: string;
}

export interface Library {
  rows: RecordingRow[];
  items: ActionItemRow[];
}

export interface ResultsDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // The workspace open in this window first, then the recent list.
  workspaces(): readonly Workspace[];
}

// One workspace's recordings as the phone reads them, before the cut to the newest.
// The summary is filled in later, for the rows that are kept.
export function phoneRows(workspace: Workspace, library: Library): PhoneRecording[] {
  return library.rows.map((row) => {
    const summaryPath = sidecarOf(row.path, ".summary.md");
    const items = library.items.filter((item) => item.summaryPath === summaryPath).sort((a, b) => a.line - b.line);
    return {
      workspace: workspace.path,
      workspaceName: workspace.name,
      path: row.path,
      title: row.label || row.filename,
      summary: null,
      actionItems: items.map((item) => item.text),
      date: row.createdAtMs,
      durationSec: row.durationSec ?? null,
      status: row.status,
    };
  });
}

// Newest first across the workspaces (one time keeps the workspaces' order), at most 60.
export function newestRecordings(lists: readonly PhoneRecording[][]): PhoneRecording[] {
  return lists
    .flat()
    .sort((a, b) => b.date - a.date)
    .slice(0, RESULTS_LIMIT);
}

export interface ResultsFeed {
  // The list to publish (empty without any workspace), or undefined when none of the
  // workspaces could be read this round.
  gather(): Promise<PhoneRecording[] | undefined>;
}

export function resultsFeed(deps: ResultsDeps): ResultsFeed {
  // A library that does not answer this round (its folder is slow, or the panel is reading it
  // right now) keeps its last list, so the phone does not see its recordings come and go.
  const last = new Map<string, Library>();
  const library = async (path: string): Promise<Library | undefined> => {
    try {
      const rows = readRows(await deps.invoke("recordings_list", { workspacePath: path }));
      const items = await deps
        .invoke("recordings_action_items", { workspacePath: path })
        .then(readActionItems)
        .catch(() => last.get(path)?.items ?? []);
      const got = { rows, items };
      last.set(path, got);
      return got;
    } catch {
      return last.get(path);
    }
  };
  const summary = async (row: RecordingRow): Promise<string | null> => {
    if (!row.hasSummary) return null;
    try {
      const text = await deps.invoke<string>("read_file_head", { path: sidecarOf(row.path, ".summary.md"), bytes: SUMMARY_BYTES });
      return typeof text === "string" && text.trim() !== "" ? text.trim() : null;
    } catch {
      return null;
    }
  };
  return {
    gather: async () => {
      const lists: PhoneRecording[][] = [];
      const libraries: { workspace: Workspace; library: Library }[] = [];
      const workspaces = rosterWorkspaceList(deps.workspaces());
      // One after the other: the library answers one listing at a time.
      for (const workspace of workspaces) {
        const got = await library(workspace.path);
        if (got) libraries.push({ workspace, library: got });
      }
      if (workspaces.length > 0 && libraries.length === 0) return undefined;
      for (const { workspace, library: got } of libraries) lists.push(phoneRows(workspace, got));
      const kept = newestRecordings(lists);
      // Summaries only for the rows that go out.
      const byPath = new Map(libraries.flatMap(({ library: got }) => got.rows.map((row) => [row.path, row] as const)));
      const summaries = new Map<string, string | null>();
      for (const entry of kept) {
        const row = byPath.get(entry.path);
        if (row) summaries.set(entry.path, await summary(row));
      }
      return kept.map((entry) => ({ ...entry, summary: summaries.get(entry.path) ?? null }));
    },
  };
}

// Every workspace this window knows: the open one first (named as in the recent list, else by
// its folder), then the recent ones.
export function knownWorkspaces(root: string | undefined, recent: readonly Workspace[]): Workspace[] {
  if (!root) return [...recent];
  const trim = (path: string) => path.replace(/\/+$/, "") || "/";
  const named = recent.find((w) => trim(w.path) === trim(root));
  const folder = trim(root).slice(trim(root).lastIndexOf("/") + 1) || root;
  return [{ name: named?.name ?? folder, path: root }, ...recent];
}
