// Builds the answer being streamed from the "llm:stream" events of one stream id, so the panel
// can show it while it arrives. The command's own answer (the assembled turn) is what the
// conversation keeps; this is only the live view of it.

export interface ToolCall {
  id: string;
  name: string;
  arguments: string;
}

export interface AssistantTurn {
  content: string;
  tool_calls: ToolCall[];
  finish_reason?: string | null;
  usage?: unknown;
}

interface PartialCall {
  id: string;
  name: string;
  arguments: string;
}

export class StreamAssembler {
  text = "";
  finishReason: string | undefined;
  usage: unknown;
  private readonly calls = new Map<string, PartialCall>();
  private readonly order: string[] = [];
  private lastKey: string | undefined;

  constructor(readonly streamId: string) {}

  // Takes one event payload ({streamId, event}); answers whether it belonged to this stream.
  accept(payload: unknown): boolean {
    if (typeof payload !== "object" || payload === null) return false;
    const p = payload as Record<string, unknown>;
    if (p.streamId !== this.streamId) return false;
    const event = p.event;
    if (typeof event !== "object" || event === null) return true;
    const e = event as Record<string, unknown>;
    switch (e.type) {
      case "delta":
        if (typeof e.text === "string") this.text += e.text;
        break;
      case "tool_call_start": {
        const call = this.call(e);
        if (call && typeof e.name === "string" && e.name !== "") call.name = e.name;
        if (call && typeof e.id === "string" && e.id !== "") call.id = e.id;
        break;
      }
      case "tool_call_delta": {
        const call = this.call(e);
        const piece = firstText(e.arguments, e.arguments_delta, e.delta, e.text);
        if (call && piece !== undefined) call.arguments += piece;
        break;
      }
      case "finish":
        this.finishReason = firstText(e.reason, e.finish_reason);
        break;
      case "usage":
        this.usage = e.usage ?? e;
        break;
      default:
        break;
    }
    return true;
  }

  get toolCalls(): ToolCall[] {
    return this.order.map((key) => ({ ...this.calls.get(key)! }));
  }

  // The call an event is about: by its index when it has one, else by its id, else the call
  // started last (the wire sends a call's fragments in a row).
  private call(e: Record<string, unknown>): PartialCall | undefined {
    const key = typeof e.index === "number" ? `#${e.index}` : typeof e.id === "string" && e.id !== "" ? this.keyOfId(e.id) : this.lastKey;
    if (key === undefined) return undefined;
    let call = this.calls.get(key);
    if (!call) {
      call = { id: typeof e.id === "string" ? e.id : "", name: "", arguments: "" };
      this.calls.set(key, call);
      this.order.push(key);
    }
    this.lastKey = key;
    return call;
  }

  private keyOfId(id: string): string {
    for (const [key, call] of this.calls) if (call.id === id) return key;
    return `id:${id}`;
  }
}

function firstText(...values: unknown[]): string | undefined {
  for (const v of values) if (typeof v === "string") return v;
  return undefined;
}

// A turn as the command answered it, read defensively.
export function turnFrom(value: unknown): AssistantTurn {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const calls = Array.isArray(v.tool_calls) ? v.tool_calls : [];
  return {
    content: typeof v.content === "string" ? v.content : "",
    tool_calls: calls
      .filter((c): c is Record<string, unknown> => typeof c === "object" && c !== null)
      .map((c) => ({
        id: typeof c.id === "string" ? c.id : "",
        name: typeof c.name === "string" ? c.name : "",
        arguments: typeof c.arguments === "string" ? c.arguments : c.arguments === undefined ? "" : JSON.stringify(c.arguments),
      }))
      .filter((c) => c.name !== ""),
    finish_reason: typeof v.finish_reason === "string" ? v.finish_reason : null,
    usage: v.usage,
  };
}

// The arguments of a call as the tool takes them: an object parsed from the model's JSON text
// (empty text means no arguments); text that is no JSON object is refused with a reason.
export function callArguments(text: string): { ok: true; value: Record<string, unknown> } | { ok: false; error: string } {
  if (text.trim() === "") return { ok: true, value: {} };
  try {
    const value = JSON.parse(text) as unknown;
    if (typeof value === "object" && value !== null && !Array.isArray(value)) return { ok: true, value: value as Record<string, unknown> };
    return { ok: false, error: "the arguments are not a JSON object" };
  } catch (error) {
    return { ok: false, error: `the arguments are not valid JSON (${error instanceof Error ? error.message : String(error)})` };
  }
}

// What a tool answered, as text for the model and the card: the text items joined, pictures
// named.
export function toolResultText(result: unknown): { text: string; isError: boolean } {
  const r = (typeof result === "object" && result !== null ? result : {}) as Record<string, unknown>;
  const items = Array.isArray(r.content) ? r.content : [];
  const parts = items.map((item) => {
    const i = (typeof item === "object" && item !== null ? item : {}) as Record<string, unknown>;
    if (i.type === "text" && typeof i.text === "string") return i.text;
    if (i.type === "image") return `[image ${typeof i.mimeType === "string" ? i.mimeType : ""}]`.replace(" ]", "]");
    return "";
  });
  return { text: parts.filter((p) => p !== "").join("\n"), isError: r.isError === true };
}
