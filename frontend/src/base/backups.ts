import { invoke } from "../ipc";
import { t } from "./i18n";
import type { TextKey } from "./lang/en";
import { realTimers, type Timers } from "./timers";

// Snapshots of a workspace kept by git beside the person's own history: their state, taking
// one, restoring one (two clicks on the same snapshot, so a stray click never rewrites the
// workspace) and the automatic snapshot every five minutes.

export interface BackupStatus {
  isRepo: boolean;
  hasCommits: boolean;
  enabled: boolean;
  count: number;
  lastIso: string | null;
}

export interface BackupSnap {
  sha: string;
  ts: number;
  label: string;
}

export interface RestoreAnswer {
  saved: string | null;
  changed: boolean;
  status: BackupStatus;
}

export const backupCommands = {
  status: (cwd: string) => invoke<BackupStatus>("git_backup_status", { cwd }),
  list: (cwd: string) => invoke<BackupSnap[]>("git_backup_list", { cwd, limit: 20 }),
  snapshot: (cwd: string, label: string) => invoke<string | null>("git_backup_snapshot", { cwd, label }),
  restore: (cwd: string, sha: string) => invoke<RestoreAnswer>("git_backup_restore", { cwd, sha }),
  enable: (cwd: string) => invoke<BackupStatus>("git_backup_enable", { cwd }),
};

export type BackupCommands = typeof backupCommands;

// Snapshots are committed under the person's own git identity. Where git has none it refuses
// with its own words; the page names what is missing instead and the two commands that set it.
export type MissingIdentity = "name" | "email" | "both";

export const IDENTITY_COMMANDS: readonly string[] = [
  'git config --global user.name "Your Name"',
  'git config --global user.email "you@example.com"',
];

export function missingIdentity(errorText: string): MissingIdentity | undefined {
  if (/unable to auto-detect email address|no email was given/i.test(errorText)) return "email";
  if (/empty ident name|no name was given/i.test(errorText)) return "name";
  if (/(author|committer) identity unknown|please tell me who you are/i.test(errorText)) return "both";
  return undefined;
}

const IDENTITY_WORDS: Record<MissingIdentity, TextKey> = {
  name: "backup.identityName",
  email: "backup.identityEmail",
  both: "backup.identityBoth",
};

// The sentence that says what git lacks, in the interface language; undefined for any other
// failure.
export function identityProblemText(errorText: string): string | undefined {
  const missing = missingIdentity(errorText);
  return missing ? t("backup.identityMissing", { what: t(IDENTITY_WORDS[missing]) }) : undefined;
}

// The two-click rule of restoring: the first click on a snapshot arms it, a second click on the
// same snapshot restores it; a click on another snapshot arms that one instead.
export class RestoreGuard {
  private armedSha: string | undefined;

  get armed(): string | undefined {
    return this.armedSha;
  }

  // True when this click should restore `sha` now.
  click(sha: string): boolean {
    if (this.armedSha === sha) {
      this.armedSha = undefined;
      return true;
    }
    this.armedSha = sha;
    return false;
  }

  reset(): void {
    this.armedSha = undefined;
  }
}

export const AUTO_SNAPSHOT_MS = 300_000;

export interface AutoSnapshotDeps {
  workspace: () => string | undefined;
  isLocal: (root: string) => boolean;
  visible: () => boolean;
  commands: Pick<BackupCommands, "status" | "snapshot">;
  timers?: Timers;
}

// Takes an "auto" snapshot every five minutes while the window is visible, its workspace is
// local and its backups are on. Failures are left alone: the next round tries again.
export class AutoSnapshot {
  private handle: unknown = undefined;
  private readonly timers: Timers;

  constructor(private readonly deps: AutoSnapshotDeps) {
    this.timers = deps.timers ?? realTimers;
  }

  start(): void {
    if (this.handle !== undefined) return;
    this.schedule();
  }

  stop(): void {
    if (this.handle !== undefined) this.timers.clearTimeout(this.handle);
    this.handle = undefined;
  }

  private schedule(): void {
    this.handle = this.timers.setTimeout(() => {
      void this.round().finally(() => {
        if (this.handle !== undefined) this.schedule();
      });
    }, AUTO_SNAPSHOT_MS);
  }

  async round(): Promise<void> {
    const root = this.deps.workspace();
    if (!root || !this.deps.isLocal(root) || !this.deps.visible()) return;
    try {
      const status = await this.deps.commands.status(root);
      if (!status.enabled) return;
      await this.deps.commands.snapshot(root, "auto");
    } catch {
      // Left for the next round.
    }
  }
}
