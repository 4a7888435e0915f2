import { describe, expect, it, vi } from "vitest";
import type { CallHandler, CommandHandler } from "./registry";
import { runCall, runCommand, subscribeLink, type LinkDeps } from "./subscribe";

function fakeDeps(commands: Record<string, CommandHandler> = {}, calls: Record<string, CallHandler> = {}) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const answers: { requestId: string; value: unknown }[] = [];
  const logs: unknown[][] = [];
  let respondFails = false;
  const deps: LinkDeps = {
    listen: (name, handler) => {
      const set = listeners.get(name) ?? new Set();
      set.add(handler);
      listeners.set(name, set);
      return () => set.delete(handler);
    },
    respond: async (requestId, value) => {
      if (respondFails) throw new Error("no pending request");
      answers.push({ requestId, value });
      return null;
    },
    command: (kind) => commands[kind],
    call: (kind) => calls[kind],
    log: (...line) => logs.push(line),
  };
  const emit = (name: string, payload: unknown) => {
    for (const handler of listeners.get(name) ?? []) handler(payload);
  };
  return { deps, answers, logs, emit, listeners, failRespond: () => (respondFails = true) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("one-way commands", () => {
  it("hands the args object to the handler; args that are not an object read as empty", async () => {
    const seen: unknown[] = [];
    const { deps } = fakeDeps({ zoom: (args) => void seen.push(args) });
    await runCommand({ kind: "zoom", args: { level: 1.5 } }, deps);
    await runCommand({ kind: "zoom", args: null }, deps);
    await runCommand({ kind: "zoom", args: [1, 2] }, deps);
    expect(seen).toEqual([{ level: 1.5 }, {}, {}]);
  });

  it.each([
    ["an unknown kind", { kind: "fly", args: { a: 1 } }, ["[corvane:cmd] unknown kind:", "fly", { a: 1 }]],
    ["a throwing handler", { kind: "boom", args: {} }, ["[corvane:cmd] handler failed", "boom"]],
    ["a rejecting handler", { kind: "later", args: {} }, ["[corvane:cmd] handler failed", "later"]],
  ])("logs %s and never throws", async (_name, payload, expected) => {
    const { deps, logs } = fakeDeps({
      boom: () => {
        throw new Error("bad");
      },
      later: async () => {
        throw new Error("bad later");
      },
    });
    await expect(runCommand(payload, deps)).resolves.toBeUndefined();
    expect(logs).toHaveLength(1);
    expect(logs[0].slice(0, expected.length)).toEqual(expected);
  });
});

describe("calls", () => {
  const calls: Record<string, CallHandler> = {
    plain: (args) => ({ echoed: args.text }),
    nothing: () => undefined,
    refusal: () => ({ error: "selector is required" }),
    boom: () => {
      throw new Error("bad");
    },
    rejects: async () => {
      throw new Error("bad later");
    },
    falsy: () => false,
  };

  it.each([
    ["a handler's value", "plain", { text: "hi" }, { echoed: "hi" }, null],
    ["null for a handler without a value", "nothing", {}, null, null],
    ["an error object as an ordinary value", "refusal", {}, { error: "selector is required" }, null],
    ["false unchanged", "falsy", {}, false, null],
    ["null for an unknown kind", "fly", { a: 1 }, null, "[corvane:cmd-rpc] unknown kind:"],
    ["null for a throwing handler", "boom", {}, null, "[corvane:cmd-rpc] handler failed"],
    ["null for a rejecting handler", "rejects", {}, null, "[corvane:cmd-rpc] handler failed"],
  ])("answers %s exactly once", async (_name, kind, args, value, logged) => {
    const { deps, answers, logs } = fakeDeps({}, calls);
    await runCall({ kind, args, request_id: "req-7" }, deps);
    expect(answers).toEqual([{ requestId: "req-7", value }]);
    expect(logs.map((line) => line[0])).toEqual(logged === null ? [] : [logged]);
  });

  it("waits for a slow handler and does not answer while it has not finished", async () => {
    let finish: (value: unknown) => void = () => undefined;
    const { deps, answers } = fakeDeps({}, { ask: () => new Promise((resolve) => (finish = resolve)) });
    const done = runCall({ kind: "ask", args: {}, request_id: "q1" }, deps);
    await settle();
    expect(answers).toEqual([]);
    finish("typed text");
    await done;
    expect(answers).toEqual([{ requestId: "q1", value: "typed text" }]);
  });

  it("logs an answer the native side refused", async () => {
    const { deps, logs, failRespond } = fakeDeps({}, calls);
    failRespond();
    await expect(runCall({ kind: "plain", args: {}, request_id: "r" }, deps)).resolves.toBeUndefined();
    expect(logs[0][0]).toBe("[corvane:cmd-rpc] set_rpc_response failed:");
  });
});

describe("subscription", () => {
  it("runs both events while subscribed and neither after unsubscribing", async () => {
    const command = vi.fn();
    const { deps, answers, emit, listeners } = fakeDeps({ focus_tab: command }, { find_in_active: () => ({ hits: [] }) });
    const off = subscribeLink(deps);
    emit("corvane:cmd", { kind: "focus_tab", args: { id: "t1" } });
    emit("corvane:cmd-rpc", { kind: "find_in_active", args: {}, request_id: "a" });
    await settle();
    expect(command).toHaveBeenCalledWith({ id: "t1" });
    expect(answers).toEqual([{ requestId: "a", value: { hits: [] } }]);

    off();
    expect([...listeners.values()].every((set) => set.size === 0)).toBe(true);
    emit("corvane:cmd", { kind: "focus_tab", args: {} });
    emit("corvane:cmd-rpc", { kind: "find_in_active", args: {}, request_id: "b" });
    await settle();
    expect(command).toHaveBeenCalledTimes(1);
    expect(answers).toHaveLength(1);
  });
});
