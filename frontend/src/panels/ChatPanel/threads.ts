import type { ToolCall } from "./stream";

// The conversations of the chat panel. A thread holds the messages in the wire's own shape, so
// the history file and the requests read the same records; messages that arrived from outside
// the panel carry their origin and are shown, saved, but never sent to the model as if the
// person had written them.

export type Role = "system" | "user" | "assistant" | "tool";

export type ImageSource = { kind: "base64"; media_type: string; data: string } | { kind: "path"; path: string };
export type ContentPart = { type: "text"; text: string } | { type: "image"; source: ImageSource };

export interface ChatMessage {
  role: Role;
  content: string | ContentPart[];
  tool_calls?: ToolCall[];
  tool_call_id?: string;
  // "terminal-cli" for messages an agent posted into the chat.
  origin?: string;
  // "note" for an agent's note to the person.
  kind?: string;
  ts?: number;
}

export interface Thread {
  id: string;
  title: string;
  messages: ChatMessage[];
  created_at?: string;
  updated_at?: string;
}

export const UNTITLED = "New chat";

export function newThread(now: Date = new Date(), id: string = threadId()): Thread {
  const at = now.toISOString().replace(/\.\d{3}Z$/, "Z");
  return { id, title: UNTITLED, messages: [], created_at: at, updated_at: at };
}

function threadId(): string {
  const bytes = new Uint8Array(4);
  crypto.getRandomValues(bytes);
  return `t-${Date.now().toString(36)}-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

export function textOf(content: ChatMessage["content"]): string {
  if (typeof content === "string") return content;
  return content
    .map((part) => (part.type === "text" ? part.text : ""))
    .filter((t) => t !== "")
    .join("\n");
}

// A thread's title: its first words from the person, one line, at most 40 characters.
export function titleFor(thread: Thread): string {
  const first = thread.messages.find((m) => m.role === "user" && m.origin === undefined);
  const text = first ? textOf(first.content).replace(/\s+/g, " ").trim() : "";
  if (text === "") return thread.title || UNTITLED;
  return text.length > 40 ? `${text.slice(0, 39)}…` : text;
}

// The messages a request sends: the conversation between the person, the model and its tools,
// without what came in from outside.
export function requestMessages(thread: Thread): ChatMessage[] {
  return thread.messages
    .filter((m) => m.origin === undefined)
    .map((m) => {
      const out: ChatMessage = { role: m.role, content: m.content };
      if (m.tool_calls && m.tool_calls.length > 0) out.tool_calls = m.tool_calls;
      if (m.tool_call_id !== undefined) out.tool_call_id = m.tool_call_id;
      return out;
    });
}

// Threads as the history file gave them, read defensively: unreadable entries are left out.
export function threadsFrom(value: unknown): Thread[] {
  if (!Array.isArray(value)) return [];
  const out: Thread[] = [];
  for (const entry of value) {
    if (typeof entry !== "object" || entry === null) continue;
    const t = entry as Record<string, unknown>;
    if (typeof t.id !== "string" || !Array.isArray(t.messages)) continue;
    const messages = t.messages.filter(
      (m): m is ChatMessage =>
        typeof m === "object" && m !== null && typeof (m as ChatMessage).role === "string" &&
        (typeof (m as ChatMessage).content === "string" || Array.isArray((m as ChatMessage).content)),
    );
    out.push({
      id: t.id,
      title: typeof t.title === "string" ? t.title : UNTITLED,
      messages,
      created_at: typeof t.created_at === "string" ? t.created_at : undefined,
      updated_at: typeof t.updated_at === "string" ? t.updated_at : undefined,
    });
  }
  return out;
}
