import { t } from "../../base/i18n";
import type { Endpoint } from "../../base/chatEndpoint";
import { StreamAssembler, callArguments, toolResultText, turnFrom, type ToolCall } from "./stream";
import { newThread, requestMessages, threadsFrom, titleFor, type ChatMessage, type ContentPart, type Thread } from "./threads";

// One chat conversation at work: the person's message goes to the endpoint as a streamed
// request with the app's tools offered; each tool call the model makes runs only once the person
// allowed it (this once, or always), its result goes back to the model, and the loop ends when
// the model answers without calling a tool. The panel renders from this state.

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
export type Listen = (name: string, handler: (payload: unknown) => void) => () => void;
export type Decision = "once" | "always" | "deny";

export type { Endpoint } from "../../base/chatEndpoint";

export interface Grants {
  workspace: Set<string>;
  global: Set<string>;
}

// The model may call tools this many times in a row before the panel stops it.
export const MAX_TOOL_ROUNDS = 8;
export const DECLINED = "The user declined this tool call.";

export interface SessionOptions {
  invoke: Invoke;
  listen: Listen;
  workspace: () => string | undefined;
  endpoint: () => Endpoint;
  // Asks the person about one tool call; the panel shows the card's prompt.
  ask: (call: ToolCall) => Promise<Decision>;
  changed: () => void;
  newStreamId?: () => string;
  // The system message each request starts with; none when it answers nothing.
  systemPrompt?: () => string | undefined;
}

export class ChatSession {
  threads: Thread[] = [];
  activeId: string | undefined;
  // The answer being streamed, while a request runs.
  live: StreamAssembler | undefined;
  busy = false;
  error: string | undefined;
  saveError: string | undefined;
  // Tool calls by id that are waiting for the person, running, or were declined.
  readonly callState = new Map<string, "asking" | "running" | "declined" | "failed">();
  private grants: Grants = { workspace: new Set(), global: new Set() };
  private stopped = false;
  private streamCounter = 0;

  constructor(private readonly o: SessionOptions) {}

  get active(): Thread | undefined {
    return this.threads.find((t) => t.id === this.activeId);
  }

  private args(extra: Record<string, unknown> = {}): Record<string, unknown> {
    const root = this.o.workspace();
    return root ? { workspaceRoot: root, ...extra } : { ...extra };
  }

  async load(): Promise<void> {
    try {
      const history = (await this.o.invoke("llm_chat_history_load", this.args())) as Record<string, unknown> | null;
      // Threads begun while the history was being read (a message that arrived meanwhile) stay.
      const early = this.threads;
      const stored = threadsFrom(history?.threads).filter((t) => !early.some((e) => e.id === t.id));
      this.threads = [...early, ...stored];
      const active = history?.active_thread_id;
      if (this.activeId === undefined)
        this.activeId = typeof active === "string" && stored.some((t) => t.id === active) ? active : this.threads[0]?.id;
    } catch (error) {
      this.saveError = t("chat.historyNotLoaded", { error: textOfError(error) });
    }
    try {
      this.grants = grantsFrom(await this.o.invoke("llm_permissions_load", this.args()));
    } catch {
      // Without stored grants every call asks.
    }
    this.o.changed();
  }

  newThread(): Thread {
    const thread = newThread();
    this.threads = [thread, ...this.threads];
    this.activeId = thread.id;
    this.o.changed();
    void this.save();
    return thread;
  }

  select(id: string): void {
    if (this.busy || !this.threads.some((t) => t.id === id)) return;
    this.activeId = id;
    this.o.changed();
    void this.save();
  }

  // Puts a message that came from outside into the open thread (a new one when none is open).
  appendIncoming(message: ChatMessage): void {
    const thread = this.active ?? this.newThread();
    thread.messages.push(message);
    this.o.changed();
    void this.save();
  }

  async save(): Promise<void> {
    const now = new Date().toISOString().replace(/\.\d{3}Z$/, "Z");
    const active = this.active;
    if (active) active.updated_at = now;
    try {
      await this.o.invoke("llm_chat_threads_save", this.args({ threads: this.threads, activeThreadId: this.activeId ?? null }));
      this.saveError = undefined;
    } catch (error) {
      this.saveError = t("chat.notSaved", { error: textOfError(error) });
    }
    this.o.changed();
  }

  granted(tool: string): boolean {
    return this.grants.workspace.has(tool) || this.grants.global.has(tool);
  }

  async send(text: string, attachments: ContentPart[] = []): Promise<void> {
    if (this.busy) return;
    const body = text.trim();
    if (body === "" && attachments.length === 0) return;
    const thread = this.active ?? this.newThread();
    const content: ChatMessage["content"] = attachments.length === 0 ? body : [{ type: "text", text: body }, ...attachments];
    thread.messages.push({ role: "user", content });
    thread.title = titleFor(thread);
    this.busy = true;
    this.stopped = false;
    this.error = undefined;
    this.o.changed();
    try {
      for (let round = 0; round <= MAX_TOOL_ROUNDS && !this.stopped; round++) {
        const turn = await this.stream(thread);
        if (!turn) break;
        thread.messages.push(
          turn.tool_calls.length > 0 ? { role: "assistant", content: turn.content, tool_calls: turn.tool_calls } : { role: "assistant", content: turn.content },
        );
        this.o.changed();
        if (turn.tool_calls.length === 0) break;
        if (round === MAX_TOOL_ROUNDS) {
          this.error = t("chat.stoppedAfter", { rounds: MAX_TOOL_ROUNDS });
          for (const call of turn.tool_calls) thread.messages.push({ role: "tool", tool_call_id: call.id, content: "Not run: too many tool calls in a row." });
          break;
        }
        for (const call of turn.tool_calls) thread.messages.push({ role: "tool", tool_call_id: call.id, content: await this.runCall(call) });
      }
    } finally {
      this.busy = false;
      this.live = undefined;
      this.o.changed();
      await this.save();
    }
  }

  async stop(): Promise<void> {
    this.stopped = true;
    const live = this.live;
    if (live) await this.o.invoke("llm_chat_cancel", { streamId: live.streamId }).catch(() => undefined);
  }

  // One streamed request; the turn, or nothing when it failed or was stopped (the partial
  // answer is kept then, marked as cut off).
  private async stream(thread: Thread): Promise<ReturnType<typeof turnFrom> | undefined> {
    const streamId = this.o.newStreamId?.() ?? `chat-${Date.now().toString(36)}-${++this.streamCounter}`;
    const assembler = new StreamAssembler(streamId);
    this.live = assembler;
    const unlisten = this.o.listen("llm:stream", (payload) => {
      if (assembler.accept(payload)) this.o.changed();
    });
    const ep = this.o.endpoint();
    try {
      const args: Record<string, unknown> = {
        streamId,
        presetId: ep.presetId,
        endpoint: ep.endpoint,
        model: ep.model,
        messages: withSystem(this.o.systemPrompt?.(), requestMessages(thread)),
        withTools: true,
      };
      if (ep.apiKey !== "") args.apiKey = ep.apiKey;
      return turnFrom(await this.o.invoke("llm_chat_stream", args));
    } catch (error) {
      const message = textOfError(error);
      if (this.stopped || message === "cancelled") {
        if (assembler.text !== "") thread.messages.push({ role: "assistant", content: `${assembler.text}\n\n*(stopped)*` });
        this.stopped = true;
      } else {
        this.error = message;
      }
      return undefined;
    } finally {
      unlisten();
      this.live = undefined;
    }
  }

  private async runCall(call: ToolCall): Promise<string> {
    if (this.stopped) {
      this.callState.set(call.id, "declined");
      return DECLINED;
    }
    let decision: Decision = "once";
    if (!this.granted(call.name)) {
      this.callState.set(call.id, "asking");
      this.o.changed();
      decision = await this.o.ask(call);
    }
    if (decision === "deny" || this.stopped) {
      this.callState.set(call.id, "declined");
      this.o.changed();
      return DECLINED;
    }
    if (decision === "always") {
      const scope = this.o.workspace() ? "workspace" : "global";
      try {
        this.grants = grantsFrom(await this.o.invoke("llm_permissions_grant", this.args({ tool: call.name, scope })));
      } catch (error) {
        this.error = t("chat.permissionNotStored", { error: textOfError(error) });
      }
    }
    const parsed = callArguments(call.arguments);
    if (!parsed.ok) {
      this.callState.set(call.id, "failed");
      return `Not run: ${parsed.error}.`;
    }
    this.callState.set(call.id, "running");
    this.o.changed();
    try {
      const result = toolResultText(await this.o.invoke("llm_call_tool", { name: call.name, arguments: parsed.value }));
      this.callState.delete(call.id);
      if (result.isError) this.callState.set(call.id, "failed");
      return result.text === "" ? "(no output)" : result.text;
    } catch (error) {
      this.callState.set(call.id, "failed");
      return `Tool failed: ${textOfError(error)}`;
    } finally {
      this.o.changed();
    }
  }
}

function withSystem(prompt: string | undefined, messages: ChatMessage[]): ChatMessage[] {
  return prompt ? [{ role: "system", content: prompt }, ...messages] : messages;
}

// The stored grants, by tool name; entries may be names or objects naming the tool.
export function grantsFrom(value: unknown): Grants {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const names = (list: unknown) =>
    new Set(
      (Array.isArray(list) ? list : [])
        .map((e) => (typeof e === "string" ? e : typeof e === "object" && e !== null && typeof (e as { tool?: unknown }).tool === "string" ? (e as { tool: string }).tool : ""))
        .filter((n) => n !== ""),
    );
  return { workspace: names(v.workspace_grants), global: names(v.global_grants) };
}

function textOfError(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
