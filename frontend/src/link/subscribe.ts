// The page's side of the agent bridge: "corvane:cmd" runs a one-way command, "corvane:cmd-rpc"
// runs a call and hands its value back through `set_rpc_response`, matched by the request's id.
// The bridge emits each event to the target window alone, so a handler acts only here.

import { invoke, listen } from "../ipc";
import { asArgs } from "./args";
import { callHandler, commandHandler, type CallHandler, type CommandHandler } from "./registry";

export interface LinkDeps {
  listen: (name: string, handler: (payload: unknown) => void) => () => void;
  respond: (requestId: string, value: unknown) => Promise<unknown>;
  command: (kind: string) => CommandHandler | undefined;
  call: (kind: string) => CallHandler | undefined;
  // Console lines: a fixed text, then the details.
  log: (text: string, ...details: unknown[]) => void;
}

const defaultDeps: LinkDeps = {
  listen: (name, handler) => listen<unknown>(name, handler),
  respond: (requestId, value) => invoke("set_rpc_response", { requestId, value }),
  command: commandHandler,
  call: callHandler,
  log: (text, ...details) => console.error(text, ...details),
};

function payloadOf(payload: unknown): { kind: string; args: unknown; requestId: string | undefined } {
  const record = asArgs(payload);
  const kind = typeof record.kind === "string" ? record.kind : String(record.kind);
  const id = record.request_id;
  return { kind, args: record.args, requestId: typeof id === "string" ? id : typeof id === "number" ? String(id) : undefined };
}

export async function runCommand(payload: unknown, deps: LinkDeps = defaultDeps): Promise<void> {
  const { kind, args } = payloadOf(payload);
  const handler = deps.command(kind);
  if (!handler) {
    deps.log("[corvane:cmd] unknown kind:", kind, args);
    return;
  }
  try {
    await handler(asArgs(args));
  } catch (error) {
    deps.log("[corvane:cmd] handler failed", kind, error);
  }
}

// Sends exactly one answer once the handler has finished: its value, or null for an unknown
// kind or a handler that threw. A handler that never finishes (a question that was replaced)
// never answers, and the bridge's own deadline ends the request.
export async function runCall(payload: unknown, deps: LinkDeps = defaultDeps): Promise<void> {
  const { kind, args, requestId } = payloadOf(payload);
  let value: unknown = null;
  const handler = deps.call(kind);
  if (!handler) {
    deps.log("[corvane:cmd-rpc] unknown kind:", kind, args);
  } else {
    try {
      value = await handler(asArgs(args));
      // A handler that has nothing to say answers null, never "no answer".
      if (value === undefined) value = null;
    } catch (error) {
      deps.log("[corvane:cmd-rpc] handler failed", kind, error);
      value = null;
    }
  }
  if (requestId === undefined) {
    deps.log("[corvane:cmd-rpc] set_rpc_response failed:", "the event carries no request_id", kind);
    return;
  }
  try {
    await deps.respond(requestId, value);
  } catch (error) {
    deps.log("[corvane:cmd-rpc] set_rpc_response failed:", error);
  }
}

// Listens to both events until the returned function is called.
export function subscribeLink(deps: LinkDeps = defaultDeps): () => void {
  const offCommand = deps.listen("corvane:cmd", (payload) => void runCommand(payload, deps));
  const offCall = deps.listen("corvane:cmd-rpc", (payload) => void runCall(payload, deps));
  return () => {
    offCommand();
    offCall();
  };
}
