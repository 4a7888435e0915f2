import type { TerminalSessionInfo } from "../../base/terminalSessions";
export type { TerminalSessionInfo };

// What this window publishes in the device roster: this desktop's device record, its recent
// workspaces with their voice-memo counts, and this window's terminal sessions.

export interface DeviceIdentity {
  id: string;
  defaultName: string;
  platform: string;
}

export interface RosterDevice {
  id: string;
  name: string;
  platform: string;
  designated: boolean;
  whisper: boolean;
  vision: boolean;
  lastSeen: number;
}

// An unchanged desktop changes its entry at most once in this time, so the shared list is not
// rewritten on every publish.
export const LAST_SEEN_STEP_MS = 120_000;
export const ROSTER_WORKSPACES = 10;

export function rosterDevice(
  identity: DeviceIdentity,
  settings: { deviceName: string; designatedNode: boolean },
  caps: { whisper: boolean; vision: boolean },
  now: number,
): RosterDevice {
  return {
    id: identity.id,
    name: settings.deviceName.trim() || identity.defaultName,
    platform: identity.platform,
    designated: settings.designatedNode === true,
    whisper: caps.whisper,
    vision: caps.vision,
    lastSeen: Math.floor(now / LAST_SEEN_STEP_MS) * LAST_SEEN_STEP_MS,
  };
}

const withoutTrailingSlashes = (path: string) => path.replace(/\/+$/, "") || "/";

// The first ten recent workspaces, a path given twice (trailing slashes aside) counted once.
export function rosterWorkspaceList(recent: readonly { name: string; path: string }[]): { name: string; path: string }[] {
  const seen = new Set<string>();
  const out: { name: string; path: string }[] = [];
  for (const entry of recent) {
    const key = withoutTrailingSlashes(entry.path);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ name: entry.name, path: entry.path });
    if (out.length === ROSTER_WORKSPACES) break;
  }
  return out;
}

// The number of ".m4a" files (any letter case) among the names of a listing.
export function memoCount(names: readonly string[]): number {
  return names.filter((name) => name.toLowerCase().endsWith(".m4a")).length;
}


export interface RosterSession {
  id: number;
  title: string;
  proc: string;
  ws: string;
}

// A session's name on the phone: its own title with the last folder of its working directory,
// or the folder alone for the default "Terminal N" titles.
export function sessionTitle(title: string, cwd: string | null): string {
  let component: string | undefined;
  if (cwd) {
    const trimmed = cwd.replace(/\/+$/, "");
    component = trimmed === "" ? "/" : trimmed.slice(trimmed.lastIndexOf("/") + 1) || undefined;
  }
  if (/^Terminal \d+$/.test(title) && component) return component;
  if (component && component !== title) return `${title} · ${component}`;
  return title || "shell";
}

export function rosterSessions(sessions: readonly TerminalSessionInfo[], workspace: string | undefined): RosterSession[] {
  return sessions
    .filter((s) => !s.exited)
    .map((s) => ({ id: s.id, title: sessionTitle(s.title, s.cwd), proc: s.proc ?? "", ws: workspace ?? "" }));
}
