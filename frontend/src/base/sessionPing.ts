import type { FrameSettings } from "./settings";

// Session pings: the chat panel and the terminal tell the person's phone that an answer ended or
// that an agent waits for them. The native side holds them while the person sits at this
// desktop. Nothing goes out while the phone folder is off.

export interface SessionPing {
  situation: "done" | "input";
  workspaceRoot: string;
  workspaceName: string;
  snippet: string;
  target?: string;
  sessionId?: number;
}

// The phone's own words, shown there as they are.
export const WAITING_TEXT = "is waiting for your input";
export const WANTS_TO_RUN = "wants to run ";
export const DONE_SNIPPET_CHARS = 280;

// The first `count` characters (code points, never half a pair).
export function firstChars(text: string, count: number): string {
  return Array.from(text).slice(0, count).join("");
}

export function phoneFolderOn(settings: Readonly<FrameSettings> | undefined): boolean {
  return !!settings && settings.phoneFolderOn && settings.phoneFolder.trim() !== "";
}

const nameOf = (root: string) => root.replace(/\/+$/, "").split("/").pop() ?? "";

export function chatDonePing(answer: string, root: string | undefined): SessionPing {
  const workspaceRoot = root ?? "";
  return { situation: "done", workspaceRoot, workspaceName: nameOf(workspaceRoot), snippet: firstChars(answer, DONE_SNIPPET_CHARS) };
}

// Waiting for the next message, or for approval of a tool call.
export function chatWaitingPing(root: string | undefined, tool?: string): SessionPing {
  const workspaceRoot = root ?? "";
  return { situation: "input", workspaceRoot, workspaceName: nameOf(workspaceRoot), snippet: tool ? WANTS_TO_RUN + tool : WAITING_TEXT };
}

// Whether an agent's last output asks something of the person: a question at its end, a
// yes/no choice, or a prompt to press a key or choose.
export function looksLikeInput(output: string): boolean {
  const lines = output.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== "");
  const tail = lines.slice(-3).join("\n");
  if (tail === "") return false;
  if (/\?\s*$/.test(lines[lines.length - 1])) return true;
  return /\[(y\/n|Y\/n|y\/N)\]|\((y\/n|yes\/no)\)|do you want|press enter|waiting for (your )?input|approve|allow this|❯\s*\d/i.test(tail);
}

export function terminalPing(sessionId: number, program: string, output: string): SessionPing {
  return {
    situation: looksLikeInput(output) ? "input" : "done",
    workspaceRoot: "",
    workspaceName: program,
    snippet: output,
    target: "terminal",
    sessionId,
  };
}

// Sends it while the phone folder is on; a failure is the phone's loss only.
export async function sendSessionPing(
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
  settings: Readonly<FrameSettings> | undefined,
  ping: SessionPing,
): Promise<boolean> {
  if (!phoneFolderOn(settings)) return false;
  try {
    await invoke("phone_session_ping", { ...ping });
    return true;
  } catch {
    return false;
  }
}
