import { describe, expect, it } from "vitest";
import { notebookIoWith } from "./view";

// A command channel that answers from a table and records every call.
function channel(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const answer = answers[cmd];
    if (!answer) throw new Error(`Command ${cmd} not found`);
    return answer(args);
  };
  return { calls, invoke };
}

const journalLines = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.cmd === "write_journal_append").map((c) => JSON.parse(String(c.args.line)));

describe("notebook saves and the write journal", () => {
  it.each([
    { name: "an existing notebook", exists: true, write: () => null, before: "old", fails: false },
    { name: "a new notebook", exists: false, write: () => null, before: null, fails: false },
    { name: "a write that fails", exists: true, write: () => { throw new Error("disk full"); }, before: "old", fails: true },
  ])("$name leaves one line for the attempt", async ({ exists, write, before, fails }) => {
    const { calls, invoke } = channel({
      read_file: () => {
        if (!exists) throw new Error("No such file");
        return "old";
      },
      read_file_head: () => {
        if (!exists) throw new Error("No such file");
        return "";
      },
      backup_file_copy: () => null,
      "plugin:fs|write_text_file": write,
      write_journal_append: () => null,
    });
    const io = notebookIoWith(invoke, async () => "/home/u");
    const saving = io.save("/w/lab.htmlnote", "new text");
    if (fails) await expect(saving).rejects.toThrow("disk full");
    else await saving;
    const lines = journalLines(calls);
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatchObject({ path: "/w/lab.htmlnote", trigger: "save", afterLen: 8 });
    expect(lines[0].beforeLen).toBe(before === null ? null : before.length);
  });

  it("saves even when the journal cannot be written", async () => {
    const { calls, invoke } = channel({
      read_file: () => "old",
      read_file_head: () => "",
      backup_file_copy: () => null,
      "plugin:fs|write_text_file": () => null,
    });
    await notebookIoWith(invoke, async () => "/home/u").save("/w/lab.htmlnote", "new text");
    expect(calls.some((c) => c.cmd === "plugin:fs|write_text_file")).toBe(true);
  });
});
