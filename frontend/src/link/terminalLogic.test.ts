// @vitest-environment node
import { describe, expect, it } from "vitest";
import { processTree, sessionIdArg, tailLines, terminalBuffer } from "./terminalLogic";
import type { TerminalSource } from "./terminalSessions";

function source(active: number | null): TerminalSource {
  const buffers: Record<number, string | undefined> = { 3: "one\ntwo\nthree", 5: undefined };
  return {
    sessions: () => [
      { sessionId: 3, title: "bash", foreground: "bash", cwd: null },
      { sessionId: 5, title: "Terminal 2 (ended)", foreground: null, cwd: null },
    ],
    activeSessionId: () => active,
    bufferText: (id) => buffers[id],
    pasteActive: () => active !== null,
  };
}

const cwd = async () => "/w";

describe("terminal_buffer_get", () => {
  it.each([
    ["the active session", source(3), {}, { session_id: 3, text: "one\ntwo\nthree", length: 13 }],
    ["the first session without an active one", source(null), {}, { session_id: 3 }],
    ["a session by numeric text, with the last lines", source(null), { session_id: " 3", tail_lines: 2 }, { text: "two\nthree", length: 9 }],
    ["every line for a tail longer than the text", source(3), { tail_lines: 10 }, { text: "one\ntwo\nthree" }],
    ["an error naming a session that is not live", source(3), { session_id: 5 }, { error: "no live terminal session for id 5" }],
    ["an error naming an unknown session", source(3), { session_id: 9 }, { error: "no live terminal session for id 9" }],
    ["no session without a terminal", undefined, {}, { error: "no active terminal session" }],
  ])("answers %s", async (_name, src, args, expected) => {
    expect(await terminalBuffer(src, args, cwd)).toMatchObject(expected);
  });

  it("reports the session's working folder and foreground process", async () => {
    expect(await terminalBuffer(source(3), {}, cwd)).toMatchObject({ title: "bash", fg_process: "bash", cwd: "/w" });
  });

  it.each([
    [7, 7],
    ["12", 12],
    ["x1", undefined],
    [null, undefined],
    [2.9, 2],
  ])("reads the session id %j as %j", (value, expected) => {
    expect(sessionIdArg(value)).toBe(expected);
  });

  it("keeps the last lines", () => {
    expect(tailLines("a\nb\nc", 1)).toBe("c");
  });
});

describe("terminal_process_tree", () => {
  const rows = [
    { session_id: 1, pid: 10, name: "vim" },
    { session_id: 2, pid: 20, name: "node" },
  ];

  it.each([
    [{}, 2],
    [{ session_id: 2 }, 1],
    [{ session_id: "1" }, 1],
    [{ session_id: 9 }, 0],
  ])("keeps the processes of %j", async (args, count) => {
    const answer = (await processTree(args, async () => rows)) as { count: number; processes: unknown[] };
    expect(answer.count).toBe(count);
    expect(answer.processes).toHaveLength(count);
  });

  it("answers a failure as its message", async () => {
    expect(await processTree({}, async () => Promise.reject(new Error("unknown command")))).toEqual({ error: "unknown command" });
  });
});
