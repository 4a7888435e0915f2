// The page's link to the native side: command calls go out through WebKit's script message
// handler "ipc" (whose postMessage answers with a Promise), events come in when the native side
// evaluates `window.__corvane_emit(name, payload)`.

type EventHandler<T> = (payload: T) => void;

interface ReplyingMessageHandler {
  postMessage(message: unknown): Promise<unknown> | undefined;
}

declare global {
  interface Window {
    __corvane_token?: unknown;
    __corvane_label?: unknown;
    __corvane_emit?: (name: string, payload: unknown) => void;
    __corvane_before_exit?: () => Promise<null>;
    webkit?: { messageHandlers?: Record<string, ReplyingMessageHandler | undefined> };
  }
}

// A command that failed; `message` is the native side's error text, unchanged.
export class CommandError extends Error {
  readonly cmd: string;

  constructor(cmd: string, message: string) {
    super(message);
    this.name = "CommandError";
    this.cmd = cmd;
  }
}

// The native side proves that a call comes from this top frame with a per-webview secret it
// injects before any page script runs. It is read once and the global removed, so scripts that
// run later in the page (documents shown in it, say) cannot pick it up.
const token = takeGlobal("__corvane_token");
const label = takeGlobal("__corvane_label");

function takeGlobal(name: "__corvane_token" | "__corvane_label"): string | undefined {
  const value = window[name];
  try {
    delete window[name];
  } catch {
    try {
      window[name] = undefined;
    } catch {
      // A frozen global cannot be cleared; the value is still only kept here.
    }
  }
  return typeof value === "string" && value !== "" ? value : undefined;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// The label of the window this page lives in ("main", "main-2", "aside", …), when the native
// side told us.
export function windowLabel(): string | undefined {
  return label;
}

export function hasNativeBridge(): boolean {
  return token !== undefined && window.webkit?.messageHandlers?.ipc !== undefined;
}

// Calls a native command with one object of camelCase arguments; resolves with its JSON value,
// rejects with a CommandError carrying the command's error text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (token === undefined || handler === undefined) {
    return Promise.reject(
      new CommandError(cmd, `no native bridge: "${cmd}" can only be called inside a Corvane window`),
    );
  }
  try {
    return Promise.resolve(handler.postMessage({ token, cmd, args })).then(
      (value) => value as T,
      (error: unknown) => {
        throw new CommandError(cmd, errorText(error));
      },
    );
  } catch (error) {
    // postMessage throws synchronously when the arguments cannot be cloned.
    return Promise.reject(new CommandError(cmd, errorText(error)));
  }
}

const listeners = new Map<string, Set<EventHandler<unknown>>>();

function deliver(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  // A copy, so a handler that unlistens (or listens) while we deliver changes the next event only.
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`[ipc] handler for "${name}" failed:`, error);
    }
  }
}

// Fixed once defined: a script that runs later in the page cannot redirect the app's events.
Object.defineProperty(window, "__corvane_emit", {
  value: deliver,
  writable: false,
  configurable: false,
  enumerable: false,
});

// What the page still has to write when the app ends, such as a save that waits for a quiet
// moment: once an exit is admitted the native side calls `window.__corvane_before_exit()` and
// ends the process when its promise settles (or after a bounded wait), so a change made just
// before the quit is not lost.
const beforeExit = new Set<() => unknown>();

function runBeforeExit(): Promise<null> {
  const pending = [...beforeExit].map((handler) => {
    try {
      return Promise.resolve(handler());
    } catch (error) {
      return Promise.reject(error);
    }
  });
  return Promise.allSettled(pending).then((results) => {
    for (const result of results) if (result.status === "rejected") console.error("[ipc] before exit:", result.reason);
    return null;
  });
}

Object.defineProperty(window, "__corvane_before_exit", {
  value: runBeforeExit,
  writable: false,
  configurable: false,
  enumerable: false,
});

// Runs `handler` (and waits for the promise it returns) before the app ends, until the returned
// function is called.
export function onBeforeExit(handler: () => unknown): () => void {
  const entry = () => handler();
  beforeExit.add(entry);
  return () => {
    beforeExit.delete(entry);
  };
}

// Calls `handler` with the payload of every event `name` until the returned function is called.
export function listen<T = unknown>(name: string, handler: EventHandler<T>): () => void {
  // Each registration gets its own entry, so listening twice with one function needs two unlistens.
  const entry: EventHandler<unknown> = (payload) => handler(payload as T);
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  handlers.add(entry);
  return () => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(name);
  };
}

// ---------------------------------------------------------------------------------------------
// Working on the person's home desktop over the live channel.
//
// A file or workspace of the other desktop is addressed as "live:{path there}". A command whose
// arguments carry such an address is not this machine's business: `invokeRouted` sends it to
// the other desktop through `live_invoke`, with the prefix taken off. Where the other desktop is
// and the credential for it come from the page's live connection, which installs itself here.

export const LIVE_PREFIX = "live:";

export interface LiveRoute {
  addr: string;
  token: string;
}

interface LiveHooks {
  route: () => LiveRoute | undefined;
  // A routed call failed: the page shows the other desktop's text as a notice.
  failed: (text: string) => void;
  notConnected: () => string;
}

let liveHooks: LiveHooks = {
  route: () => undefined,
  failed: () => undefined,
  notConnected: () => "not connected to another desktop",
};

export function setLiveRoute(hooks: Partial<LiveHooks>): void {
  liveHooks = { ...liveHooks, ...hooks };
}

export function currentLiveRoute(): LiveRoute | undefined {
  return liveHooks.route();
}

export function isLiveAddress(value: unknown): value is string {
  return typeof value === "string" && value.startsWith(LIVE_PREFIX);
}

// Commands of the live channel itself take plain paths and are never routed again.
function routes(cmd: string, args: Record<string, unknown>): boolean {
  if (cmd.startsWith("live_") || cmd.startsWith("plugin:")) return false;
  return Object.values(args).some(isLiveAddress);
}

export function stripLivePrefix(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) out[key] = isLiveAddress(value) ? value.slice(LIVE_PREFIX.length) : value;
  return out;
}

// One allowlisted command of the other desktop, by name; rejects when no desktop is connected.
export function invokeLive<T = unknown>(name: string, args: unknown = {}): Promise<T> {
  const route = liveHooks.route();
  if (!route) return Promise.reject(new CommandError("live_invoke", liveHooks.notConnected()));
  return invoke<T>("live_invoke", { addr: route.addr, token: route.token, name, args });
}

// `invoke`, except that a command naming a "live:" address runs on the other desktop. Its
// failure there is shown as a notice as well as rejected, since the caller may be a part of the
// page that expects its own machine and has no place of its own for the other side's refusal.
export function invokeRouted<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!routes(cmd, args)) return invoke<T>(cmd, args);
  return invokeLive<T>(cmd, stripLivePrefix(args)).catch((error: unknown) => {
    const text = errorText(error);
    liveHooks.failed(text);
    throw error instanceof CommandError ? error : new CommandError(cmd, text);
  });
}
