import type { LiveConnectionApi, LiveLink, LiveStatus, LiveWorkspace } from "../../base/liveChannel";
import { liveFsCalls, parseWorkspaces, type LiveFsCalls } from "../../base/liveFiles";
import type { LiveRoute } from "../../ipc";

// The page's connection to the person's home desktop: its live address and the token that
// pairing gave, kept in the page's own storage so that every window of this app finds them.
// The token goes out only as the argument of the live commands: it is never shown, logged or
// handed to the rest of the page other than through the route the commands take.

export const STORAGE_KEY = "corvane.live-connection";
export const PLATFORM = "linux";

interface Stored {
  addr: string;
  token: string;
  name: string;
}

export interface ConnectionDeps {
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | undefined;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Opens a workspace of the other desktop under its "live:" root in a main window.
  open(root: string): Promise<void>;
  notConnected(): string;
}

function parseStored(text: string | null): Stored | undefined {
  if (!text) return undefined;
  try {
    const value = JSON.parse(text) as Record<string, unknown> | null;
    if (typeof value !== "object" || value === null) return undefined;
    const { addr, token, name } = value;
    if (typeof addr !== "string" || addr === "" || typeof token !== "string" || token === "") return undefined;
    return { addr, token, name: typeof name === "string" ? name : "" };
  } catch {
    return undefined;
  }
}

// The token in a pairing answer; anything else is refused before it is kept.
export function pairedToken(answer: unknown): string {
  const token = (answer as Record<string, unknown> | null)?.token;
  if (typeof answer !== "object" || answer === null || typeof token !== "string" || !/^[0-9a-f]{16,}$/i.test(token))
    throw new Error("pairing answer without a token");
  return token;
}

export function parseStatus(answer: unknown): LiveStatus {
  const value = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  return {
    ok: value.ok === true,
    platform: typeof value.platform === "string" ? value.platform : "",
    liveAddr: typeof value.liveAddr === "string" ? value.liveAddr : null,
  };
}

export class LiveConnection implements LiveConnectionApi {
  private readonly listeners = new Set<() => void>();
  readonly fs: LiveFsCalls;

  constructor(private readonly deps: ConnectionDeps) {
    this.fs = liveFsCalls(() => this.route(), () => deps.notConnected(), (cmd, args) => deps.invoke(cmd, args));
  }

  private stored(): Stored | undefined {
    try {
      return parseStored(this.deps.storage?.getItem(STORAGE_KEY) ?? null);
    } catch {
      return undefined;
    }
  }

  // Read afresh each time: another window may have connected or disconnected meanwhile.
  route(): LiveRoute | undefined {
    const stored = this.stored();
    return stored ? { addr: stored.addr, token: stored.token } : undefined;
  }

  current(): LiveLink | undefined {
    const stored = this.stored();
    return stored ? { addr: stored.addr, name: stored.name } : undefined;
  }

  // The address goes to the pairing route as typed, blanks aside: one with a scheme reaches no
  // desktop and fails there, which the section shows.
  async pair(addr: string, code: string, name: string): Promise<LiveLink> {
    const address = addr.trim();
    const answer = await this.deps.invoke("live_pair_exchange", { addr: address, code: code.trim(), name: name.trim(), platform: PLATFORM });
    const token = pairedToken(answer);
    const stored: Stored = { addr: address, token, name: name.trim() };
    try {
      this.deps.storage?.setItem(STORAGE_KEY, JSON.stringify(stored));
    } catch {
      throw new Error("this page cannot keep the connection (no storage)");
    }
    this.changed();
    return { addr: stored.addr, name: stored.name };
  }

  async status(): Promise<LiveStatus> {
    const route = this.route();
    if (!route) throw new Error(this.deps.notConnected());
    return parseStatus(await this.deps.invoke("live_status", { addr: route.addr, token: route.token }));
  }

  disconnect(): void {
    try {
      this.deps.storage?.removeItem(STORAGE_KEY);
    } catch {
      // Nothing was kept.
    }
    this.changed();
  }

  async workspaces(): Promise<LiveWorkspace[]> {
    return parseWorkspaces(await this.fs.workspaces());
  }

  async openWorkspace(path: string): Promise<void> {
    if (!this.route()) throw new Error(this.deps.notConnected());
    await this.deps.open(`live:${path}`);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
