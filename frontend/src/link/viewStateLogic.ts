// A description of the viewer an agent can keep and later hand back to bring the same files
// up again.

import { asArgs } from "./args";

export interface SnapshotTab {
  id: string;
  title: string;
  type: string;
  file_path: string | null;
  modified: boolean;
  source: string | null;
}

export interface RestoreDeps {
  // Opens the file in a tab without showing it; its tab id, or a failure.
  open(path: string): Promise<string>;
  activate(tabId: string): void;
  setViewMode(mode: "dual" | "split" | "preview" | "source"): void;
}

export interface RestoreResult {
  restored_count: number;
  missing_count: number;
  missing: string[];
}

const modes = new Set(["dual", "split", "preview", "source"]);

// The snapshot is the args' "snapshot" member when it is an object, else the args themselves.
export function snapshotOf(args: Record<string, unknown>): Record<string, unknown> {
  const inner = args.snapshot;
  return inner !== null && typeof inner === "object" && !Array.isArray(inner) ? (inner as Record<string, unknown>) : args;
}

// Every tab's file is opened in the snapshot's order; then the active tab is chosen (by its
// file, else by the file of the tab with the active id), then the view mode is applied.
export async function restoreViewState(snapshot: Record<string, unknown>, deps: RestoreDeps): Promise<RestoreResult> {
  const tabs = Array.isArray(snapshot.tabs) ? snapshot.tabs.map(asArgs) : [];
  const opened = new Map<string, string>();
  const missing: string[] = [];
  let restored = 0;
  for (const tab of tabs) {
    const path = tab.file_path;
    if (typeof path !== "string" || path === "") continue;
    try {
      opened.set(path, await deps.open(path));
      restored += 1;
    } catch {
      missing.push(path);
    }
  }
  let activePath = typeof snapshot.active_tab_file_path === "string" ? snapshot.active_tab_file_path : undefined;
  if (activePath === undefined && typeof snapshot.active_tab_id === "string") {
    const byId = tabs.find((t) => t.id === snapshot.active_tab_id)?.file_path;
    if (typeof byId === "string") activePath = byId;
  }
  const activeId = activePath !== undefined ? opened.get(activePath) : undefined;
  if (activeId !== undefined) deps.activate(activeId);
  const mode = snapshot.view_mode;
  if (typeof mode === "string" && modes.has(mode)) deps.setViewMode(mode as "dual" | "split" | "preview" | "source");
  return { restored_count: restored, missing_count: missing.length, missing };
}
