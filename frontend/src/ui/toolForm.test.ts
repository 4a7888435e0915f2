import { afterEach, describe, expect, it } from "vitest";
import { settle } from "../base/textsTesting";
import { tool } from "../base/workspaceToolsTesting";
import { toolsResultFrom } from "../base/workspaceTools";
import { cleanToolId, formFromTool, newToolForm, ruleFromMatched, toolFormDialog, toolFormProblem, toolToSend, type ToolFormState } from "./toolForm";

const form = (part: Partial<ToolFormState>): ToolFormState => ({ ...newToolForm(), ...part });

describe("the tool id as the person typed it", () => {
  it.each([
    ["  my-tool  ", "my-tool"],
    ["my\u2010tool\u2011x\u2012y\u2013z\u2014w", "my-tool-x-y-z-w"],
    ["a\u2212b", "a-b"],
    ["my\u00a0tool\u200b", "mytool"],
    ["\u200bzero", "zero"],
    ["plain_id-2", "plain_id-2"],
  ])("%j becomes %j", (typed, id) => {
    expect(cleanToolId(typed)).toBe(id);
  });
});

describe("the form's own refusals", () => {
  it.each([
    [form({ id: "my tool", name: "N" }), true, "id `my tool` must be ASCII alphanumeric, `-`, or `_`"],
    [form({ id: "dé", name: "N" }), true, "id `dé` must be ASCII alphanumeric, `-`, or `_`"],
    [form({ id: "a.b", name: "N" }), true, "id `a.b` must be ASCII alphanumeric, `-`, or `_`"],
    [form({ id: "  ", name: "N" }), true, "id is empty"],
    [form({ id: "ok", name: "  " }), true, "name is required"],
    [form({ id: "ok", name: "N" }), false, "no workspace open"],
    [form({ id: "-_", name: "N" }), true, undefined],
    [form({ id: "a\u2013b", name: "N" }), true, undefined],
  ])("%#", (state, workspaceOpen, problem) => {
    expect(toolFormProblem(state, workspaceOpen)).toBe(problem);
  });
});

describe("the tool the form sends", () => {
  it("holds id, name and kind, and only the texts, rules and presets that are not blank", () => {
    const sent = toolToSend(
      form({
        id: " my\u2013tool ",
        name: " My tool ",
        kind: "mcp",
        category: "  ",
        command: " npx ",
        argsTemplate: "run {file}",
        license: "",
        target: "global",
        rules: [
          { form: "dotfile", value: " .mytool " },
          { form: "file_glob", value: "  " },
          { form: "package_json_dep", value: "left-pad" },
        ],
        presets: [
          { label: "Go", text: "my-tool go" },
          { label: "", text: "no label" },
          { label: "No text", text: " " },
        ],
      }),
    );
    expect(sent).toEqual({
      id: "my-tool",
      name: "My tool",
      kind: "mcp",
      command: "npx",
      args_template: "run {file}",
      detect: { any_of: [{ dotfile: ".mytool" }, { package_json_dep: "left-pad" }] },
      prompts: [{ label: "Go", text: "my-tool go" }],
    });
    expect(Object.keys(sent)).not.toContain("tier");
  });

  it("leaves detect and prompts out when no rule or preset is filled in", () => {
    expect(toolToSend(form({ id: "t", name: "T" }))).toEqual({ id: "t", name: "T", kind: "cli" });
  });
});

describe("editing a listed tool", () => {
  it.each([
    ["dotfile: .mytool", { form: "dotfile", value: ".mytool" }],
    ["dir_exists: .claude/skills", { form: "dir_exists", value: ".claude/skills" }],
    ["package_json_dep: @scope/pkg", { form: "package_json_dep", value: "@scope/pkg" }],
    ["file_glob: **/*.transcript.json", { form: "file_glob", value: "**/*.transcript.json" }],
    ["something: a: b", { form: "file_glob", value: "a: b" }],
    ["*.txt", { form: "file_glob", value: "*.txt" }],
    ["dotfile:.x", { form: "file_glob", value: "dotfile:.x" }],
  ])("a matched %j becomes a rule", (text, rule) => {
    expect(ruleFromMatched(text)).toEqual(rule);
  });

  it("starts from the tool's entry and the workspace target; a list without command or rules gives the rules that fired", () => {
    const listed = tool({
      id: "mine",
      name: "Mine",
      kind: "webhook",
      category: "video-edit",
      license: "MIT",
      tier: "curated",
      detected: true,
      matched: ["dotfile: .mine", "package_json_dep: mine"],
      prompts: [{ label: "Run", text: "mine run", title: "Runs it" }],
    });
    expect(formFromTool(listed)).toEqual({
      id: "mine",
      name: "Mine",
      kind: "cli",
      category: "video-edit",
      command: "",
      argsTemplate: "",
      license: "MIT",
      target: "workspace",
      rules: [{ form: "dotfile", value: ".mine" }, { form: "package_json_dep", value: "mine" }],
      presets: [{ label: "Run", text: "mine run" }],
    });
  });

  it("starts from the tool's own command, arguments and every detection rule, so saving keeps them", () => {
    const [listed] = toolsResultFrom({
      workspace_root: "/w",
      tools: [
        {
          id: "clip",
          name: "Clip",
          kind: "cli",
          command: "clip",
          args_template: "edit {file} --fast",
          detect: { any_of: [{ file_glob: "**/*.clip" }, { dotfile: ".cliprc" }, { bogus: "x" }, "bare"] },
          detected: true,
          matched: ["dotfile: .cliprc"],
        },
      ],
    }).tools;
    const start = formFromTool(listed);
    expect([start.command, start.argsTemplate, start.rules]).toEqual([
      "clip",
      "edit {file} --fast",
      [{ form: "file_glob", value: "**/*.clip" }, { form: "dotfile", value: ".cliprc" }],
    ]);
    expect(toolToSend(start)).toEqual({
      id: "clip",
      name: "Clip",
      kind: "cli",
      command: "clip",
      args_template: "edit {file} --fast",
      detect: { any_of: [{ file_glob: "**/*.clip" }, { dotfile: ".cliprc" }] },
    });
  });

  it("starts with one empty pattern rule when nothing matched, as a new tool does", () => {
    const start = formFromTool(tool({ id: "quiet", kind: "skill" }));
    expect([start.kind, start.rules, start.category, start.license]).toEqual(["skill", [{ form: "file_glob", value: "" }], "", ""]);
    expect(newToolForm().rules).toEqual(start.rules);
  });
});

describe("the form in its dialog", () => {
  afterEach(() => document.body.replaceChildren());

  const field = (name: string) => document.querySelector<HTMLInputElement | HTMLSelectElement>(`#workspace-tool-form [name="${name}"]`)!;
  const type = (name: string, value: string) => {
    const input = field(name);
    input.value = value;
    input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input"));
  };
  const press = (name: string) => document.querySelector<HTMLButtonElement>(`#workspace-tool-form button[name="${name}"]`)!.click();

  it("sends what the person filled in and closes once it was saved", async () => {
    const saved: unknown[] = [];
    const done = toolFormDialog(newToolForm(), false, { workspaceOpen: () => true, save: async (target, sent) => void saved.push([target, sent]) });
    await settle();
    type("id", "dot\u2011tool");
    type("name", "Dot tool");
    type("target", "global");
    type("rule-form-0", "dotfile");
    type("rule-value-0", ".dottool");
    press("add-preset");
    type("preset-label-0", "Hello");
    type("preset-text-0", "echo hello");
    press("save");
    expect(await done).toBe(true);
    expect(saved).toEqual([
      ["global", { id: "dot-tool", name: "Dot tool", kind: "cli", detect: { any_of: [{ dotfile: ".dottool" }] }, prompts: [{ label: "Hello", text: "echo hello" }] }],
    ]);
    expect(document.querySelector("#workspace-tool-form")).toBeNull();
  });

  it("shows its own refusal and the native side's error under the form, and stays open", async () => {
    let answer = "invalid tool JSON: missing field `kind`";
    const done = toolFormDialog(newToolForm(), false, {
      workspaceOpen: () => true,
      save: async () => {
        throw new Error(answer);
      },
    });
    await settle();
    const error = () => document.querySelector<HTMLElement>("#workspace-tool-form .modal-error")!;
    type("id", "t");
    press("save");
    expect([error().hidden, error().textContent]).toEqual([false, "name is required"]);
    type("name", "T");
    press("save");
    await settle();
    expect(error().textContent).toBe(answer);
    answer = "<b>not markup</b>";
    press("save");
    await settle();
    expect([error().textContent, error().querySelector("b")]).toEqual(["<b>not markup</b>", null]);
    document.querySelector<HTMLElement>("#workspace-tool-form")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(await done).toBe(false);
  });
});
