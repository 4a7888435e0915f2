import { invoke } from "../ipc";
import { native } from "./native";

// The window shell's plugin commands this page uses (dialogs, window, path), called by their
// plugin names. One small place, so the typed wrappers of the shell module can take over.

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

// The chosen paths; empty when the dialog was cancelled.
export async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  const answer = await invoke<string | string[] | null>("plugin:dialog|open", { options });
  if (answer === null || answer === undefined) return [];
  return (Array.isArray(answer) ? answer : [answer]).filter((p): p is string => typeof p === "string" && p !== "");
}

// The chosen path, or null when the dialog was cancelled.
export async function saveDialog(options: { title?: string; defaultPath?: string }): Promise<string | null> {
  const answer = await invoke<string | null>("plugin:dialog|save", { options });
  return typeof answer === "string" && answer !== "" ? answer : null;
}

export async function closeWindow(label: string): Promise<void> {
  await invoke("plugin:window|close", { label });
}

let home: Promise<string | undefined> | undefined;

// The user's home folder as the app sees it (HOME, else USERPROFILE): asked once.
export function homeDir(): Promise<string | undefined> {
  home ??= findHome();
  return home;
}

async function findHome(): Promise<string | undefined> {
  try {
    const answer = await invoke<string>("plugin:path|resolve_directory", { directory: 21 });
    if (typeof answer === "string" && answer.startsWith("/")) return answer;
  } catch {
    // Not served by this build: read the app's own environment below.
  }
  try {
    // The app process's environment; only the two home variables are looked at.
    const bytes = atob(await native.readFileBytes("/proc/self/environ"));
    const entries = new TextDecoder().decode(Uint8Array.from(bytes, (c) => c.charCodeAt(0))).split("\0");
    for (const name of ["HOME=", "USERPROFILE="]) {
      const entry = entries.find((e) => e.startsWith(name) && e.length > name.length);
      if (entry) return entry.slice(name.length);
    }
  } catch {
    // No home folder: saves go ahead without the backup copy.
  }
  return undefined;
}
