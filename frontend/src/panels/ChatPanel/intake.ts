// Messages that arrive in the chat from outside the panel: an agent in a terminal posting a note,
// a question or an answer through the bridge. Such text may be written by anything that can
// reach the bridge, so unless a message is marked trusted the person decides first: it waits in a
// short pending list until they allow it (once, or always for this workspace) or block it.

export type IncomingRole = "user" | "note" | "assistant";

export interface IncomingMessage {
  role: IncomingRole;
  content: string;
  ts: number;
  origin?: string;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface IntakeOptions {
  // The path of the workspace open in the window, if any.
  workspace: () => string | undefined;
  storage: KeyValueStore;
  now: () => number;
  // Puts a message into the conversation.
  append: (message: IncomingMessage) => void;
  // The pending list or the choice changed.
  changed?: () => void;
}

export type IntakeOutcome = "ignored" | "duplicate" | "appended" | "pending" | "blocked";

export const PENDING_LIMIT = 5;
export const ORIGIN = "terminal-cli";

export function injectKey(workspace: string | undefined): string {
  return `corvane:cli-inject:${workspace && workspace !== "" ? workspace : "_global"}`;
}

export class ChatIntake {
  private readonly seen = new Set<string>();
  private pendingList: IncomingMessage[] = [];
  // The person's choice while the panel is open; "always" also lives in local storage.
  private session: "allowed" | "blocked" | undefined;
  private storedAlways = false;

  constructor(private readonly options: IntakeOptions) {
    this.readStored();
  }

  get pending(): readonly IncomingMessage[] {
    return this.pendingList;
  }

  get choice(): "allowed" | "blocked" | "ask" {
    if (this.session === "blocked") return "blocked";
    if (this.session === "allowed" || this.storedAlways) return "allowed";
    return "ask";
  }

  // Reads the stored choice of the open workspace again (the panel calls this whenever it
  // becomes visible, and when the workspace changes).
  refresh(): void {
    this.readStored();
    this.options.changed?.();
  }

  private readStored(): void {
    let stored: string | null = null;
    try {
      stored = this.options.storage.getItem(injectKey(this.options.workspace()));
    } catch {
      stored = null;
    }
    this.storedAlways = stored === "always";
  }

  receive(payload: unknown): IntakeOutcome {
    if (typeof payload !== "object" || payload === null || Array.isArray(payload)) return "ignored";
    const p = payload as Record<string, unknown>;
    if (typeof p.content !== "string" || p.content === "") return "ignored";
    if (typeof p.workspaceRoot === "string" && p.workspaceRoot !== "" && p.workspaceRoot !== this.options.workspace())
      return "ignored";
    if (typeof p.id === "string" || typeof p.id === "number") {
      const id = String(p.id);
      if (this.seen.has(id)) return "duplicate";
      this.seen.add(id);
    }
    const message: IncomingMessage = {
      role: roleOf(p.role),
      content: p.content,
      ts: typeof p.ts === "number" && Number.isFinite(p.ts) ? p.ts : this.options.now(),
    };
    if (p.trusted === true) {
      if (typeof p.origin === "string") message.origin = p.origin;
      this.options.append(message);
      return "appended";
    }
    message.origin = ORIGIN;
    switch (this.choice) {
      case "blocked":
        return "blocked";
      case "allowed":
        this.options.append(message);
        return "appended";
      default:
        this.pendingList = [...this.pendingList, message].slice(-PENDING_LIMIT);
        this.options.changed?.();
        return "pending";
    }
  }

  allowOnce(): void {
    this.session = "allowed";
    this.flush();
  }

  allowAlways(): void {
    this.session = "allowed";
    try {
      this.options.storage.setItem(injectKey(this.options.workspace()), "always");
      this.storedAlways = true;
    } catch {
      // Without storage the choice lasts while the panel is open.
    }
    this.flush();
  }

  block(): void {
    this.session = "blocked";
    this.pendingList = [];
    this.options.changed?.();
  }

  private flush(): void {
    const waiting = this.pendingList;
    this.pendingList = [];
    for (const message of waiting) this.options.append(message);
    this.options.changed?.();
  }
}

function roleOf(value: unknown): IncomingRole {
  const role = typeof value === "string" ? value.trim().toLowerCase() : "";
  return role === "user" || role === "note" ? role : "assistant";
}
