import { invoke } from "../ipc";
import { realTimers, type Timers } from "./timers";

// The sync key and the relay as the page sees them: typed calls of the native commands, the
// service credential kept in memory for the window's life, the four words asked back after a
// new phrase is shown, the printable page, the upload progress bar's rule and the feedback
// form's count. The recovery phrase is never stored, logged or put in a notice here: it lives
// only in the settings section that shows it.

export interface RemoteWorkspace {
  id: string;
  lastAt: number;
  bytes: number;
  versions: number;
}

export interface RemoteSnap {
  version: number;
  at: number;
  bytes: number;
}

export interface PushAnswer {
  workspaceId: string;
  version: number;
  bytes: number;
  dropped: number;
}

export interface SyncResult {
  workspaceId: string;
  updated: number;
  conflicts: string[];
  pushedBytes: number;
}

export interface RelayProgress {
  ws: string;
  kind: string;
  sentBytes: number;
  totalBytes: number;
  part: number;
  parts: number;
}

export const syncCommands = {
  status: () => invoke<{ hasKey: boolean }>("sync_key_status"),
  create: () => invoke<string>("sync_key_create"),
  importPhrase: (phrase: string) => invoke<null>("sync_key_import", { phrase }),
  forget: () => invoke<null>("sync_key_forget"),
  save: (path: string, phrase: string, body: string) => invoke<null>("sync_phrase_save", { path, phrase, body }),
  print: (html: string) => invoke<string>("sync_phrase_print", { html }),
  mail: (email: string, phrase: string, token: string) => invoke<null>("recovery_send_mail", { email, phrase, token }),
};

export const relayCommands = {
  workspaces: (token: string) => invoke<RemoteWorkspace[]>("relay_list_workspaces", { token }),
  backups: (workspaceRoot: string, token: string) => invoke<RemoteSnap[]>("relay_list_backups", { workspaceRoot, token }),
  push: (workspaceRoot: string, token: string) => invoke<PushAnswer>("relay_push_backup", { workspaceRoot, token }),
  pull: (workspaceRoot: string, token: string, version?: number) =>
    invoke<number>("relay_pull_backup", version === undefined ? { workspaceRoot, token } : { workspaceRoot, token, version }),
  adopt: (workspaceRoot: string, workspaceId: string) => invoke<null>("relay_adopt_workspace", { workspaceRoot, workspaceId }),
  syncSidecar: (workspaceRoot: string, token: string) => invoke<SyncResult>("relay_sync_sidecar", { workspaceRoot, token }),
};

export const feedbackCommands = {
  send: (body: string, email: string | null, context: string) => invoke<null>("feedback_send", { body, email, context }),
};

// The relay service's credential, kept for the window's life only (never in storage).
let credential = "";
export const relayCredential = {
  get: () => credential,
  set: (value: string) => {
    credential = value.trim();
  },
};

// "12.3": bytes as megabytes of 1,048,576 bytes, one decimal.
export function megabytes(bytes: number): string {
  return (bytes / 1048576).toFixed(1);
}

// Four different word positions (0-based, ascending) to ask back.
export function confirmPositions(count: number, ask = 4, random: () => number = Math.random): number[] {
  const all = Array.from({ length: count }, (_, i) => i);
  for (let i = all.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [all[i], all[j]] = [all[j], all[i]];
  }
  return all.slice(0, Math.min(ask, count)).sort((a, b) => a - b);
}

// Whether every asked word was typed back (blanks around it and letter case forgiven).
export function confirmed(words: string[], positions: number[], typed: string[]): boolean {
  return positions.every((p, i) => (typed[i] ?? "").trim().toLowerCase() === words[p]);
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

export interface PrintTexts {
  product: string;
  title: string;
  explanation: string;
  date: string;
  lang: string;
}

// The printable page: every text escaped, the phrase's words numbered in a bordered box.
export function printPage(texts: PrintTexts, phrase: string): string {
  const words = phrase.split(" ").map((w, i) => `<li>${i + 1}. ${escapeHtml(w)}</li>`).join("");
  return (
    `<!doctype html><html lang="${escapeHtml(texts.lang)}"><head><meta charset="utf-8"><title>${escapeHtml(texts.title)}</title>` +
    "<style>body{font-family:sans-serif;margin:2em}.phrase{border:2px solid #000;padding:1em;font-family:monospace;" +
    "font-size:1.3em;columns:3;list-style:none}</style></head><body>" +
    `<h1>${escapeHtml(texts.product)}</h1><h2>${escapeHtml(texts.title)}</h2><p>${escapeHtml(texts.explanation)}</p>` +
    `<ol class="phrase">${words}</ol><p>${escapeHtml(texts.date)}</p></body></html>`
  );
}

// Characters as the feedback service counts them: Unicode scalar values.
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

export const FEEDBACK_LIMIT = 4000;

// The upload bar for one workspace and kind: shown from the first event, hidden 1.2 s after
// the sent bytes reach the total.
export class ProgressBar {
  private hideHandle: unknown = undefined;
  private percent: number | undefined = undefined;

  constructor(
    private readonly ws: () => string | undefined,
    private readonly kind: string,
    private readonly draw: (percent: number | undefined) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  take(event: RelayProgress): void {
    const ws = this.ws();
    if (event.kind !== this.kind || (ws !== undefined && event.ws !== ws)) return;
    if (this.hideHandle !== undefined) {
      this.timers.clearTimeout(this.hideHandle);
      this.hideHandle = undefined;
    }
    this.percent = event.totalBytes > 0 ? Math.min(100, Math.round((event.sentBytes * 100) / event.totalBytes)) : event.part > 0 ? 100 : 0;
    this.draw(this.percent);
    if (event.sentBytes >= event.totalBytes && event.part > 0) {
      this.hideHandle = this.timers.setTimeout(() => {
        this.hideHandle = undefined;
        this.percent = undefined;
        this.draw(undefined);
      }, 1200);
    }
  }

  get shown(): number | undefined {
    return this.percent;
  }

  dispose(): void {
    if (this.hideHandle !== undefined) this.timers.clearTimeout(this.hideHandle);
  }
}
