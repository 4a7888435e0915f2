// @vitest-environment node
import { describe, expect, it } from "vitest";
import { AiWrites, gitNeedOf, oversizedNote, type WriteResult } from "./aiWrites";

const result = (over: Partial<WriteResult> = {}): WriteResult => ({
  result: "wrote it",
  diff: "+++ b/a.txt\n+hello",
  changed: true,
  can_undo: true,
  can_redo: false,
  oversized: 0,
  ...over,
});

// The native side of a workspace: git state, a history and scripted answers to write runs.
function fakeWorkspace(options: { repo: boolean; commits: boolean; runs: (WriteResult | Error)[] }) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Set<(p: unknown) => void>();
  let repo = options.repo;
  let commits = options.commits;
  let undo = 0;
  const invoke = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    calls.push({ cmd, args });
    switch (cmd) {
      case "workspace_git_info":
        return { is_repo: repo, has_commits: repo && commits };
      case "command_write_history_status":
        return { undo_depth: undo, redo_depth: 0, can_undo: undo > 0, can_redo: false };
      case "git_init_workspace":
        repo = true;
        commits = true;
        return null;
      case "dispatch_raw_write": {
        if (!repo) throw new Error("NEEDS_GIT|norepo");
        if (!commits) throw new Error("NEEDS_GIT|nocommit");
        for (const l of [...listeners]) {
          l({ dispatchId: 999, bytes: 7, tail: "other run" });
          l({ dispatchId: args.dispatchId, bytes: 12, tail: "editing a.txt" });
        }
        const next = options.runs.shift();
        if (next instanceof Error) throw next;
        undo++;
        return next;
      }
      case "command_write_undo":
        undo--;
        return { undo_depth: undo, redo_depth: 1, can_undo: undo > 0, can_redo: true };
      default:
        return null;
    }
  };
  const listen = (name: string, handler: (p: unknown) => void) => {
    if (name !== "dispatch:progress") return () => undefined;
    listeners.add(handler);
    return () => listeners.delete(handler);
  };
  return { calls, invoke, listen, listeners };
}

function writesFor(ws: ReturnType<typeof fakeWorkspace>) {
  let id = 100;
  const writes = new AiWrites(ws.invoke, ws.listen, () => undefined, () => ++id);
  return { writes };
}

describe("AI writes", () => {
  it("offers git for a plain folder, keeps the prompt, and runs it once git is set up", async () => {
    const ws = fakeWorkspace({ repo: false, commits: false, runs: [result()] });
    const { writes } = writesFor(ws);
    await writes.setWorkspace("/w");
    expect(writes.state.needsGit).toBe("norepo");

    await writes.run("  add a.txt  ");
    expect(writes.state.needsGit).toBe("norepo");
    expect(writes.state.keptPrompt).toBe("add a.txt");
    expect(writes.state.phase.kind).toBe("idle");

    await writes.setUpGit();
    expect(ws.calls.filter((c) => c.cmd === "git_init_workspace")).toEqual([{ cmd: "git_init_workspace", args: { cwd: "/w" } }]);
    const runs = ws.calls.filter((c) => c.cmd === "dispatch_raw_write");
    expect(runs).toHaveLength(2);
    expect(runs[1]!.args).toEqual({ dispatchId: 102, req: { cli: "claude", prompt: "add a.txt", cwd: "/w", write: true }, timeoutSecs: 300 });
    // Fresh id per run.
    expect(runs[0]!.args.dispatchId).not.toBe(runs[1]!.args.dispatchId);
    expect(writes.state.needsGit).toBeUndefined();
    expect(writes.state.keptPrompt).toBeUndefined();
    expect(writes.state.phase).toEqual({ kind: "done", result: result() });
    expect(writes.state.history?.can_undo).toBe(true);
  });

  it("names the offer's state from the refusal text", () => {
    const cases: [string, string | undefined][] = [
      ["NEEDS_GIT|norepo", "norepo"],
      ["NEEDS_GIT|nocommit", "nocommit"],
      ["NEEDS_GIT|other", undefined],
      ["claude failed: NEEDS_GIT|norepo", undefined],
      ["no agent runner is configured for AI write runs", undefined],
    ];
    for (const [text, need] of cases) expect(gitNeedOf(text), text).toBe(need);
  });

  it("a repository without a commit shows the nocommit offer and the run refuses the same way", async () => {
    const ws = fakeWorkspace({ repo: true, commits: false, runs: [] });
    const { writes } = writesFor(ws);
    await writes.setWorkspace("/w");
    expect(writes.state.needsGit).toBe("nocommit");
    await writes.run("x");
    expect(writes.state.needsGit).toBe("nocommit");
    expect(writes.state.keptPrompt).toBe("x");
  });

  it("follows the progress of its own run only, and stops listening afterwards", async () => {
    const ws = fakeWorkspace({ repo: true, commits: true, runs: [result()] });
    const tails: string[] = [];
    const seen = new AiWrites(ws.invoke, ws.listen, () => {
      if (seen.state.phase.kind === "running") tails.push(seen.state.phase.tail);
    });
    await seen.setWorkspace("/w");
    await seen.run("go");
    expect(tails.filter((t) => t !== "")).toEqual(["editing a.txt"]);
    expect(ws.listeners.size).toBe(0);
  });

  it("shows a cancelled run as cancelled and any other failure with its text", async () => {
    const ws = fakeWorkspace({ repo: true, commits: true, runs: [new Error("dispatch cancelled"), new Error("no agent runner is configured for AI write runs")] });
    const { writes } = writesFor(ws);
    await writes.setWorkspace("/w");
    await writes.run("one");
    expect(writes.state.phase).toEqual({ kind: "cancelled" });
    await writes.run("two");
    expect(writes.state.phase).toEqual({ kind: "failed", error: "no agent runner is configured for AI write runs" });
    expect(writes.state.needsGit).toBeUndefined();
  });

  it("undo answers the new history", async () => {
    const ws = fakeWorkspace({ repo: true, commits: true, runs: [result()] });
    const { writes } = writesFor(ws);
    await writes.setWorkspace("/w");
    await writes.run("go");
    await writes.undo();
    expect(ws.calls.at(-1)).toEqual({ cmd: "command_write_undo", args: { cwd: "/w" } });
    expect(writes.state.history).toEqual({ undo_depth: 0, redo_depth: 1, can_undo: false, can_redo: true });
  });

  it("notes large files only when some were left out", () => {
    expect(oversizedNote(result())).toBeUndefined();
    expect(oversizedNote(result({ oversized: 2 }))).toBe("2 large files excluded from undo history");
  });
});
