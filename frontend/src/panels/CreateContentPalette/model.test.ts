// @vitest-environment node
import { describe, expect, it } from "vitest";
import { Creation, readyCli, validate, type CreationRequest, type PrepareResult } from "./model";

const DRAWING = JSON.stringify({ type: "excalidraw", version: 2, source: "https://excalidraw.test", elements: [], appState: { viewBackgroundColor: "#ffffff" } });
const REVIDEO = "import {makeProject} from '@revideo/core';\nconst scene = 1;\nexport default makeProject({scenes: [scene]});\n";

describe("the palette's checks of generated content", () => {
  const cases: { validator: string; text: string; passes: boolean; why?: string }[] = [
    { validator: "excalidraw", text: DRAWING, passes: true },
    { validator: "excalidraw", text: `\n ${DRAWING}\n`, passes: true },
    { validator: "excalidraw", text: "```json\n" + DRAWING + "\n```", passes: false, why: "code fence" },
    { validator: "excalidraw", text: '{"type": "excalidraw"}', passes: false, why: "`elements`" },
    { validator: "excalidraw", text: '{"elements": {}}', passes: false, why: "`elements`" },
    { validator: "excalidraw", text: "[1, 2]", passes: false, why: "not a JSON object" },
    { validator: "excalidraw", text: DRAWING + "\nRemember: done.", passes: false, why: "not valid JSON" },
    { validator: "revideo", text: REVIDEO, passes: true },
    { validator: "revideo", text: "// a scene\n" + REVIDEO, passes: false, why: "`import`" },
    { validator: "revideo", text: "import {x} from 'y';\nexport default {};", passes: false, why: "makeProject" },
    { validator: "revideo", text: "```tsx\n" + REVIDEO + "```", passes: false, why: "code fence" },
    { validator: "hyperframes", text: "<!DOCTYPE html>\n<html><body></body></html>", passes: true },
    { validator: "hyperframes", text: "<html lang=\"en\"><body></body></html>\n", passes: true },
    { validator: "hyperframes", text: "<div>just a part</div>", passes: false, why: "HTML document" },
    { validator: "hyperframes", text: "<!DOCTYPE html>\n<html><body>", passes: false, why: "</html>" },
    { validator: "quarto", text: "---\ntitle: Report\n---\n\n## Intro\n", passes: true },
    { validator: "quarto", text: "```markdown\n---\ntitle: Report\n---\n```", passes: false, why: "code fence" },
    { validator: "slidev", text: "---\ntheme: seriph\n---\n\n# Deck\n", passes: true },
    { validator: "slidev", text: "~~~\n# Deck\n~~~", passes: false, why: "code fence" },
    { validator: "slidev", text: " \n ", passes: false, why: "empty" },
    { validator: "something-new", text: "anything", passes: true },
  ];
  it.each(cases)("$validator: $text", ({ validator, text, passes, why }) => {
    const reason = validate(validator, text);
    if (passes) expect(reason).toBeUndefined();
    else expect(reason).toContain(why);
  });
});

describe("the agent the palette uses", () => {
  it("is the first CLI installed and set up", () => {
    expect(readyCli([{ id: "claude", installed: true, authed: false }, { id: "codex", installed: false, authed: true }, { id: "gemini", installed: true, authed: true }])).toBe("gemini");
    expect(readyCli([{ id: "claude", installed: true, authed: false }])).toBeUndefined();
  });
});

describe("one creation", () => {
  const PRIMARY = "/ws/notes_excalidraw.excalidraw";
  const prepared: PrepareResult = {
    primary_path: PRIMARY,
    output_path: PRIMARY,
    primary_filename: "notes_excalidraw.excalidraw",
    ext: "excalidraw",
    validator: "excalidraw",
    profile: "excalidraw",
    boilerplate_written: [],
  };
  const request: CreationRequest = { profile: "excalidraw", workspaceRoot: "/ws", source: { path: "/ws/notes.md", text: "# Notes\n" }, refinement: "" };

  // The native side: `answers` are the agent's texts in turn; `commits` answer the commits in
  // turn (a string is a refusal).
  function native(answers: string[], commits: (string | { hash: string })[] = [{ hash: "h1" }]) {
    const calls: [string, Record<string, unknown>][] = [];
    const progress: ((payload: unknown) => void)[] = [];
    let next = 100;
    const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      switch (cmd) {
        case "content_create_prepare":
          return prepared;
        case "dispatch_content_generate":
          for (const p of progress) p({ dispatchId: args.dispatchId, bytes: 12, tail: "{" });
          return answers.shift() ?? "";
        case "content_create_commit": {
          const answer = commits.shift() ?? { hash: "later" };
          if (typeof answer === "string") throw new Error(answer);
          return { primary_path: args.primaryPath, overwritten: false, backup_path: null, hash: answer.hash };
        }
        default:
          return null;
      }
    };
    const listen = (_name: string, handler: (payload: unknown) => void) => {
      progress.push(handler);
      return () => progress.splice(progress.indexOf(handler), 1);
    };
    const seen: number[] = [];
    const creation = new Creation(request, invoke, listen, (p) => seen.push(p.attempt), () => next++);
    const of = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
    return { calls, creation, of, seen, listeners: progress };
  }

  it("prepares, generates, checks and commits with no base hash the first time", async () => {
    const { creation, of, seen, listeners } = native([DRAWING]);
    expect(await creation.run("claude")).toEqual({ kind: "done", commit: { primary_path: PRIMARY, overwritten: false, backup_path: null, hash: "h1" } });
    expect(of("content_create_prepare")).toEqual([{ req: { profile: "excalidraw", workspace_root: "/ws", source_path: "/ws/notes.md" } }]);
    expect(of("dispatch_content_generate")).toEqual([
      { dispatchId: 100, req: { cli: "claude", profile: "excalidraw", input_content: "# Notes\n", refinement: null, cwd: "/ws", retry_error: null } },
    ]);
    expect(of("content_create_commit")).toEqual([{ primaryPath: PRIMARY, content: DRAWING, baseHash: null, force: null }]);
    expect(seen).toEqual([1]);
    expect(listeners).toEqual([]);
  });

  it("tries once more with the reason when the check fails, then commits the good answer", async () => {
    const { creation, of, seen } = native(["```json\n" + DRAWING + "\n```", DRAWING]);
    expect((await creation.run("claude")).kind).toBe("done");
    const generated = of("dispatch_content_generate") as { dispatchId: number; req: { retry_error: string | null } }[];
    expect(generated.map((g) => g.dispatchId)).toEqual([100, 101]);
    expect(generated[0]!.req.retry_error).toBeNull();
    expect(generated[1]!.req.retry_error).toBe(validate("excalidraw", "```json\n" + DRAWING + "\n```"));
    expect(of("content_create_commit")).toHaveLength(1);
    expect(seen).toEqual([1, 2]);
  });

  it("gives up after the second failed check and writes nothing", async () => {
    const { creation, of } = native(['{"type": "excalidraw"}', '{"type": "excalidraw"}', DRAWING]);
    expect(await creation.run("claude")).toEqual({ kind: "invalid", reason: "The Excalidraw document has no `elements` array." });
    expect(of("dispatch_content_generate")).toHaveLength(2);
    expect(of("content_create_commit")).toEqual([]);
  });

  it("regenerating reuses the prepared place and sends the previous commit's hash", async () => {
    const { creation, of } = native([DRAWING, DRAWING], [{ hash: "h1" }, { hash: "h2" }]);
    await creation.run("claude");
    await creation.run("claude");
    expect(of("content_create_prepare")).toHaveLength(1);
    expect(of("content_create_commit").map((c) => c.baseHash)).toEqual([null, "h1"]);
    expect(creation.lastHash).toBe("h2");
  });

  it("hands back 'changed on disk'; overwriting generates again and commits with force", async () => {
    const refused = `refused: ${PRIMARY} changed on disk since it was last read (edited outside this flow?). Reload and regenerate, or pass force.`;
    const { creation, of } = native([DRAWING, DRAWING, DRAWING], [{ hash: "h1" }, refused, { hash: "h3" }]);
    await creation.run("claude");
    expect(await creation.run("claude")).toEqual({ kind: "changed", message: refused });
    expect(creation.lastHash).toBe("h1");
    expect((await creation.run("claude", true)).kind).toBe("done");
    expect(of("dispatch_content_generate")).toHaveLength(3);
    expect(of("content_create_commit").map((c) => [c.baseHash, c.force])).toEqual([[null, null], ["h1", null], ["h1", true]]);
  });

  it("another commit failure is a failure, not an offer", async () => {
    const { creation } = native([DRAWING], ["read /ws/x: invalid UTF-8"]);
    expect(await creation.run("claude")).toEqual({ kind: "failed", message: "read /ws/x: invalid UTF-8" });
  });

  it("cancels the running attempt by its id, and a cancelled run ends without a retry", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    let finish: (error: Error) => void = () => undefined;
    const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      if (cmd === "content_create_prepare") return Promise.resolve(prepared);
      if (cmd === "dispatch_content_generate") return new Promise((_, reject) => (finish = reject));
      return Promise.resolve(null);
    };
    const creation = new Creation(request, invoke, () => () => undefined, undefined, () => 7);
    const running = creation.run("codex");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(creation.busy).toBe(true);
    await creation.cancel();
    finish(new Error("dispatch 7 cancelled"));
    expect(await running).toEqual({ kind: "cancelled" });
    expect(calls.map(([cmd]) => cmd)).toEqual(["content_create_prepare", "dispatch_content_generate", "dispatch_cancel"]);
    expect(calls[2]![1]).toEqual({ dispatchId: 7 });
    expect(creation.busy).toBe(false);
  });

  it("a failed prepare ends the run before any agent starts", async () => {
    const calls: string[] = [];
    const creation = new Creation({ ...request, workspaceRoot: "", source: { path: null, text: "pasted" } }, async (cmd) => {
      calls.push(cmd);
      throw new Error("output base directory does not exist: ");
    }, () => () => undefined);
    expect(await creation.run("claude")).toEqual({ kind: "failed", message: "output base directory does not exist: " });
    expect(calls).toEqual(["content_create_prepare"]);
  });
});
