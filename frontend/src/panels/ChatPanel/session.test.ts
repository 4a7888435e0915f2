// @vitest-environment node
import { describe, expect, it } from "vitest";
import { ChatSession, DECLINED, grantsFrom, type Decision } from "./session";
import type { ToolCall } from "./stream";

type Call = { cmd: string; args: Record<string, unknown> };

// A stand-in for the native side: each llm_chat_stream answers the next scripted turn after
// emitting its deltas as "llm:stream" events.
function fakeNative(turns: { deltas?: string[]; turn?: unknown; error?: string }[], grants: unknown = {}) {
  const calls: Call[] = [];
  const listeners = new Set<(p: unknown) => void>();
  let next = 0;
  let cancelled: ((e: Error) => void) | undefined;
  const invoke = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    calls.push({ cmd, args: structuredClone(args) });
    switch (cmd) {
      case "llm_chat_stream": {
        const step = turns[next++];
        if (!step) throw new Error("no more turns");
        for (const text of step.deltas ?? []) for (const l of [...listeners]) l({ streamId: args.streamId, event: { type: "delta", text } });
        if (step.error === "hang") return new Promise((_, reject) => (cancelled = reject));
        if (step.error) throw new Error(step.error);
        return step.turn;
      }
      case "llm_chat_cancel":
        cancelled?.(new Error("cancelled"));
        return null;
      case "llm_permissions_grant":
        return { workspace_grants: [args.tool], global_grants: [] };
      case "llm_permissions_load":
        return grants;
      case "llm_call_tool":
        return { content: [{ type: "text", text: `ran ${String(args.name)}` }], isError: false };
      default:
        return null;
    }
  };
  const listen = (name: string, handler: (p: unknown) => void) => {
    if (name !== "llm:stream") return () => undefined;
    listeners.add(handler);
    return () => listeners.delete(handler);
  };
  return { calls, invoke, listen, listenerCount: () => listeners.size };
}

function session(native: ReturnType<typeof fakeNative>, decide: (call: ToolCall) => Decision, workspace: string | null = "/w", systemPrompt?: () => string | undefined) {
  const asked: string[] = [];
  const s = new ChatSession({
    invoke: native.invoke,
    listen: native.listen,
    workspace: () => workspace ?? undefined,
    endpoint: () => ({ presetId: "openai", endpoint: "http://127.0.0.1:9/v1/", model: "m", apiKey: "" }),
    ask: async (call) => {
      asked.push(call.name);
      return decide(call);
    },
    changed: () => undefined,
    systemPrompt,
  });
  return { s, asked };
}

const toolTurn = { content: "", tool_calls: [{ id: "c1", name: "corvane_ping", arguments: "{}" }], finish_reason: "tool_calls" };

describe("chat session", () => {
  it("starts each request with the system prompt when there is one, and sends none otherwise", async () => {
    const hint = "Available skills:\n- mermaid: diagram\n\nWhen the user mentions these triggers, prefer the matching skill.";
    let prompt: string | undefined = hint;
    const native = fakeNative([{ turn: { content: "a", tool_calls: [] } }, { turn: { content: "b", tool_calls: [] } }]);
    const { s } = session(native, () => "once", "/w", () => prompt);
    await s.send("one");
    prompt = undefined;
    await s.send("two");
    const [first, second] = native.calls.filter((c) => c.cmd === "llm_chat_stream").map((c) => c.args.messages);
    expect(first).toEqual([{ role: "system", content: hint }, { role: "user", content: "one" }]);
    expect(second).toEqual([{ role: "user", content: "one" }, { role: "assistant", content: "a" }, { role: "user", content: "two" }]);
  });

  it("asks before a tool runs, stores an always grant, and hands the result back to the model", async () => {
    const native = fakeNative([{ turn: toolTurn }, { deltas: ["po", "ng!"], turn: { content: "pong!", tool_calls: [] } }]);
    const { s, asked } = session(native, () => "always");
    await s.send("ping the app");

    expect(asked).toEqual(["corvane_ping"]);
    const grant = native.calls.find((c) => c.cmd === "llm_permissions_grant");
    expect(grant?.args).toEqual({ workspaceRoot: "/w", tool: "corvane_ping", scope: "workspace" });
    expect(native.calls.find((c) => c.cmd === "llm_call_tool")?.args).toEqual({ name: "corvane_ping", arguments: {} });
    const streams = native.calls.filter((c) => c.cmd === "llm_chat_stream");
    expect(streams).toHaveLength(2);
    expect(streams[0]!.args).not.toHaveProperty("apiKey");
    expect(streams[1]!.args.messages).toEqual([
      { role: "user", content: "ping the app" },
      { role: "assistant", content: "", tool_calls: toolTurn.tool_calls },
      { role: "tool", tool_call_id: "c1", content: "ran corvane_ping" },
    ]);
    expect(s.active?.messages.at(-1)).toEqual({ role: "assistant", content: "pong!" });
    expect(s.active?.title).toBe("ping the app");
    expect(native.listenerCount()).toBe(0);
    expect(s.busy).toBe(false);

    // Granted now: the next call of the same tool does not ask.
    expect(s.granted("corvane_ping")).toBe(true);
  });

  it("a declined call never runs and the model is told so", async () => {
    const native = fakeNative([{ turn: toolTurn }, { turn: { content: "ok", tool_calls: [] } }]);
    const { s } = session(native, () => "deny");
    await s.send("ping");
    expect(native.calls.some((c) => c.cmd === "llm_call_tool")).toBe(false);
    expect(native.calls.some((c) => c.cmd === "llm_permissions_grant")).toBe(false);
    expect(s.active?.messages.find((m) => m.role === "tool")?.content).toBe(DECLINED);
    expect(s.callState.get("c1")).toBe("declined");
  });

  it("runs stored grants without asking and a once answer without storing", async () => {
    const native = fakeNative(
      [{ turn: { content: "", tool_calls: [toolTurn.tool_calls[0], { id: "c2", name: "corvane_outline", arguments: "{}" }] } }, { turn: { content: "done", tool_calls: [] } }],
      { workspace_grants: [], global_grants: ["corvane_ping"] },
    );
    const { s, asked } = session(native, () => "once");
    await s.load();
    await s.send("go");
    expect(asked).toEqual(["corvane_outline"]);
    expect(native.calls.filter((c) => c.cmd === "llm_call_tool").map((c) => c.args.name)).toEqual(["corvane_ping", "corvane_outline"]);
    expect(native.calls.some((c) => c.cmd === "llm_permissions_grant")).toBe(false);
  });

  it("stop cancels the running stream by its id and keeps what had arrived", async () => {
    const native = fakeNative([{ deltas: ["half an ", "answer"], error: "hang" }]);
    const { s } = session(native, () => "once");
    const sending = s.send("long question");
    await Promise.resolve();
    expect(s.live?.text).toBe("half an answer");
    const streamId = s.live?.streamId;
    await s.stop();
    await sending;
    expect(native.calls.find((c) => c.cmd === "llm_chat_cancel")?.args).toEqual({ streamId });
    expect(s.active?.messages.at(-1)?.content).toBe("half an answer\n\n*(stopped)*");
    expect(s.error).toBeUndefined();
    expect(s.busy).toBe(false);
  });

  it("shows an endpoint's failure and keeps the person's message", async () => {
    const native = fakeNative([{ error: "API key rejected (HTTP 401)" }]);
    const { s } = session(native, () => "once");
    await s.send("hello");
    expect(s.error).toBe("API key rejected (HTTP 401)");
    expect(s.active?.messages).toEqual([{ role: "user", content: "hello" }]);
  });

  it("grants without a workspace are global", async () => {
    const native = fakeNative([{ turn: toolTurn }, { turn: { content: "ok", tool_calls: [] } }]);
    const { s } = session(native, () => "always", null);
    await s.send("ping");
    expect(native.calls.find((c) => c.cmd === "llm_permissions_grant")?.args).toEqual({ tool: "corvane_ping", scope: "global" });
  });

  it("reads grants given as names or as objects naming the tool", () => {
    const g = grantsFrom({ workspace_grants: ["a", { tool: "b" }, 3], global_grants: [{ tool: "c", at: "x" }] });
    expect([...g.workspace]).toEqual(["a", "b"]);
    expect([...g.global]).toEqual(["c"]);
    expect([...grantsFrom(null).workspace]).toEqual([]);
  });
});

describe("chat history", () => {
  it("opens the stored active thread, and keeps a thread begun while the history was read", async () => {
    const stored = {
      version: 1,
      threads: [
        { id: "a", title: "First", messages: [{ role: "user", content: "hi" }] },
        { id: "b", title: "Second", messages: [] },
        { id: "junk" },
      ],
      active_thread_id: "b",
    };
    const make = () => {
      let release: () => void = () => undefined;
      const gate = new Promise<void>((r) => (release = r));
      const invoke = async (cmd: string) => {
        if (cmd === "llm_chat_history_load") {
          await gate;
          return stored;
        }
        return null;
      };
      const s = new ChatSession({
        invoke,
        listen: () => () => undefined,
        workspace: () => "/w",
        endpoint: () => ({ presetId: "custom", endpoint: "", model: "", apiKey: "" }),
        ask: async () => "deny",
        changed: () => undefined,
      });
      return { s, release };
    };

    const plain = make();
    plain.release();
    await plain.s.load();
    expect(plain.s.threads.map((t) => t.id)).toEqual(["a", "b"]);
    expect(plain.s.activeId).toBe("b");

    const early = make();
    const loading = early.s.load();
    early.s.appendIncoming({ role: "assistant", content: "a note", origin: "terminal-cli", kind: "note" });
    early.release();
    await loading;
    expect(early.s.threads.map((t) => t.id).slice(1)).toEqual(["a", "b"]);
    expect(early.s.active?.messages).toEqual([{ role: "assistant", content: "a note", origin: "terminal-cli", kind: "note" }]);
  });
});
