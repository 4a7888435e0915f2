// @vitest-environment node
import { describe, expect, it } from "vitest";
import { StreamAssembler, callArguments, toolResultText, turnFrom } from "./stream";

const ev = (event: Record<string, unknown>, streamId = "s1") => ({ streamId, event });

describe("stream assembly", () => {
  it("joins the deltas of its own stream only, in order", () => {
    const a = new StreamAssembler("s1");
    const accepted = [
      a.accept(ev({ type: "delta", text: "Hel" })),
      a.accept(ev({ type: "delta", text: "lo, " }, "s2")),
      a.accept(ev({ type: "delta", text: "lo " })),
      a.accept({ event: { type: "delta", text: "no id" } }),
      a.accept(ev({ type: "delta", text: "안녕" })),
      a.accept(ev({ type: "finish", reason: "stop" })),
    ];
    expect(accepted).toEqual([true, false, true, false, true, true]);
    expect(a.text).toBe("Hello 안녕");
    expect(a.finishReason).toBe("stop");
  });

  it("assembles tool calls sent in fragments, by index or by id", () => {
    const a = new StreamAssembler("s1");
    const events = [
      { type: "tool_call_start", index: 0, id: "call_a", name: "corvane_ping" },
      { type: "tool_call_start", index: 1, id: "call_b", name: "corvane_open_file" },
      { type: "tool_call_delta", index: 1, arguments: '{"path":' },
      { type: "tool_call_delta", index: 0, arguments: "{}" },
      { type: "tool_call_delta", index: 1, arguments: '"a.md"}' },
      { type: "tool_call_end", index: 1 },
      { type: "tool_call_start", id: "call_c", name: "corvane_outline" },
      { type: "tool_call_delta", id: "call_c", arguments: '{"pane":' },
      { type: "tool_call_delta", arguments: '"left"}' },
    ];
    for (const e of events) a.accept(ev(e));
    expect(a.toolCalls).toEqual([
      { id: "call_a", name: "corvane_ping", arguments: "{}" },
      { id: "call_b", name: "corvane_open_file", arguments: '{"path":"a.md"}' },
      { id: "call_c", name: "corvane_outline", arguments: '{"pane":"left"}' },
    ]);
    expect(a.text).toBe("");
  });

  it("reads the command's turn defensively", () => {
    expect(turnFrom({ content: "hi", tool_calls: [{ id: "1", name: "t", arguments: { a: 1 } }, { id: "2" }], finish_reason: "tool_calls" })).toEqual({
      content: "hi",
      tool_calls: [{ id: "1", name: "t", arguments: '{"a":1}' }],
      finish_reason: "tool_calls",
      usage: undefined,
    });
    expect(turnFrom(null)).toEqual({ content: "", tool_calls: [], finish_reason: null, usage: undefined });
  });

  it("parses a call's arguments into an object, refusing anything else", () => {
    const cases: [string, boolean][] = [
      ["", true],
      ['{"path":"a.md"}', true],
      ["[1,2]", false],
      ["42", false],
      ['{"path":', false],
    ];
    for (const [text, ok] of cases) expect(callArguments(text).ok, text).toBe(ok);
    expect(callArguments('{"n":2}')).toEqual({ ok: true, value: { n: 2 } });
  });

  it("turns a tool result into text for the model", () => {
    expect(toolResultText({ content: [{ type: "text", text: "pong" }, { type: "image", mimeType: "image/png", data: "x" }], isError: false })).toEqual({
      text: "pong\n[image image/png]",
      isError: false,
    });
    expect(toolResultText({ content: [{ type: "text", text: "unknown tool: x" }], isError: true })).toEqual({ text: "unknown tool: x", isError: true });
    expect(toolResultText("junk")).toEqual({ text: "", isError: false });
  });
});
