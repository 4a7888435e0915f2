// Reading the terminal sessions for the agent.

import type { TerminalSource } from "./terminalSessions";

// A session id given as a number or as numeric text; undefined when absent or not a number.
export function sessionIdArg(value: unknown): number | undefined {
  if (typeof value === "number" && Number.isFinite(value)) return Math.floor(value);
  if (typeof value === "string" && /^\s*\d+\s*$/.test(value)) return Number(value.trim());
  return undefined;
}

// The last `count` lines of a text.
export function tailLines(text: string, count: number): string {
  const lines = text.split("\n");
  return lines.length <= count ? text : lines.slice(lines.length - count).join("\n");
}

export async function terminalBuffer(
  source: TerminalSource | undefined,
  args: Record<string, unknown>,
  cwdOf: (sessionId: number) => Promise<string | null>,
): Promise<unknown> {
  const sessions = source?.sessions() ?? [];
  const asked = sessionIdArg(args.session_id);
  const id = asked ?? source?.activeSessionId() ?? sessions[0]?.sessionId;
  if (!source || id === undefined || id === null) return { error: "no active terminal session" };
  const info = sessions.find((s) => s.sessionId === id);
  const buffer = source.bufferText(id);
  if (!info || buffer === undefined) return { error: `no live terminal session for id ${id}` };
  const tail = typeof args.tail_lines === "number" && args.tail_lines > 0 ? Math.floor(args.tail_lines) : undefined;
  const text = tail !== undefined ? tailLines(buffer, tail) : buffer;
  const cwd = info.cwd ?? (await cwdOf(id).catch(() => null));
  return { session_id: id, title: info.title || null, fg_process: info.foreground, cwd, length: text.length, text };
}

interface ProcessRow {
  session_id: number;
  pid: number;
  name: string;
}

export async function processTree(args: Record<string, unknown>, list: () => Promise<unknown>): Promise<unknown> {
  let rows: ProcessRow[];
  try {
    const answer = await list();
    rows = Array.isArray(answer) ? (answer as ProcessRow[]) : [];
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
  const only = sessionIdArg(args.session_id);
  const processes = rows
    .filter((row) => only === undefined || row.session_id === only)
    .map((row) => ({ session_id: row.session_id, pid: row.pid, name: row.name }));
  return { count: processes.length, processes };
}
