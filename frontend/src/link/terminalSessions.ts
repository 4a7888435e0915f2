// The terminal panel's live sessions as the agent link sees them. The panel registers itself
// while it is mounted; without it there is no session to read or paste into.

export interface TerminalSessionInfo {
  sessionId: number;
  title: string;
  foreground: string | null;
  cwd: string | null;
}

export interface TerminalSource {
  sessions(): TerminalSessionInfo[];
  activeSessionId(): number | null;
  // The session's scroll-back and screen as text, lines joined with "\n"; undefined when the
  // session has no live view.
  bufferText(sessionId: number): string | undefined;
  // Sends text to the active session as a paste; false when there is none.
  pasteActive(text: string): boolean;
}

let source: TerminalSource | undefined;

export function registerTerminalSource(next: TerminalSource): () => void {
  source = next;
  return () => {
    if (source === next) source = undefined;
  };
}

export function terminalSource(): TerminalSource | undefined {
  return source;
}
