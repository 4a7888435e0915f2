// This window's terminal sessions as the terminal panel last showed them, for the parts of the
// page that describe the window elsewhere (the device roster of the phone folder). The panel
// publishes; nothing else writes.

export interface TerminalSessionInfo {
  id: number;
  title: string;
  cwd: string | null;
  proc: string | null;
  exited: boolean;
}

let current: readonly TerminalSessionInfo[] = [];

export function publishTerminalSessions(sessions: readonly TerminalSessionInfo[]): void {
  current = sessions.map((s) => ({ ...s }));
}

export function terminalSessions(): readonly TerminalSessionInfo[] {
  return current;
}
