// The agent link's two handler tables: one-way commands of "corvane:cmd" and the calls of
// "corvane:cmd-rpc" whose value goes back to the waiting agent. Each module of the link registers
// its own kinds when it is imported (see ./all.ts), so the tables grow without one file knowing
// every handler.

export type LinkArgs = Record<string, unknown>;

// A one-way command: its result is ignored; a throw is logged.
export type CommandHandler = (args: LinkArgs) => void | Promise<void>;

// A call: its value (any JSON value; {"error": text} for a refusal) is the agent's answer.
export type CallHandler = (args: LinkArgs) => unknown;

const commands = new Map<string, CommandHandler>();
const calls = new Map<string, CallHandler>();

export function registerCommand(kind: string, handler: CommandHandler): void {
  commands.set(kind, handler);
}

export function registerCall(kind: string, handler: CallHandler): void {
  calls.set(kind, handler);
}

export function commandHandler(kind: string): CommandHandler | undefined {
  return commands.get(kind);
}

export function callHandler(kind: string): CallHandler | undefined {
  return calls.get(kind);
}

export function registeredKinds(): { commands: string[]; calls: string[] } {
  return { commands: [...commands.keys()].sort(), calls: [...calls.keys()].sort() };
}
