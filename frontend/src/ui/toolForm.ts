import { t } from "../base/i18n";
import type { TextKey } from "../base/lang/en";
import { LiveTexts } from "../base/liveTexts";
import { RULE_KEYS, type RuleKey, type ToolTarget, type WorkspaceTool } from "../base/workspaceTools";
import { button, el } from "./dom";
import { formDialog } from "./modal";

// The custom-tool form ("Add custom tool", "Edit tool"): what the person fills in, how an edit
// starts from a listed tool, the form's own refusals and the tool record it sends.

export const TOOL_KINDS = ["cli", "mcp", "skill", "saas"] as const;
export type ToolKind = (typeof TOOL_KINDS)[number];

export interface RuleField {
  form: RuleKey;
  value: string;
}

export interface PresetField {
  label: string;
  text: string;
}

export interface ToolFormState {
  id: string;
  name: string;
  kind: ToolKind;
  category: string;
  command: string;
  argsTemplate: string;
  license: string;
  target: ToolTarget;
  rules: RuleField[];
  presets: PresetField[];
}

const emptyRule = (): RuleField => ({ form: "file_glob", value: "" });

export function newToolForm(): ToolFormState {
  return { id: "", name: "", kind: "cli", category: "", command: "", argsTemplate: "", license: "", target: "workspace", rules: [emptyRule()], presets: [] };
}

// Dashes that look like "-" (U+2010 to U+2014, the minus sign) become "-"; no-break and
// zero-width spaces, which a pasted id often carries unseen, are dropped.
export function cleanToolId(raw: string): string {
  return raw
    .trim()
    .replace(/[\u2010-\u2014\u2212]/g, "-")
    .replace(/[\u00a0\u200b]/g, "");
}

// A rule the evaluation reported as matched ("dotfile: .env"), back as a rule of the form.
export function ruleFromMatched(text: string): RuleField {
  const at = text.indexOf(": ");
  if (at < 0) return { form: "file_glob", value: text };
  const key = text.slice(0, at);
  const value = text.slice(at + 2);
  return (RULE_KEYS as readonly string[]).includes(key) ? { form: key as RuleKey, value } : { form: "file_glob", value };
}

// The form for editing a listed tool, with the tool's own command, arguments and detection
// rules, so that saving it keeps them. A list without the rules gives those that fired.
export function formFromTool(tool: WorkspaceTool): ToolFormState {
  const rules = tool.detect_rules?.length
    ? tool.detect_rules.map((rule) => ({ form: rule.key, value: rule.value }))
    : tool.matched.length > 0
      ? tool.matched.map(ruleFromMatched)
      : [emptyRule()];
  return {
    id: tool.id,
    name: tool.name,
    kind: (TOOL_KINDS as readonly string[]).includes(tool.kind) ? (tool.kind as ToolKind) : "cli",
    category: tool.category ?? "",
    command: tool.command ?? "",
    argsTemplate: tool.args_template ?? "",
    license: tool.license ?? "",
    target: "workspace",
    rules,
    presets: tool.prompts.map((p) => ({ label: p.label, text: p.text })),
  };
}

// The form's own refusal, or undefined when the form may be sent.
export function toolFormProblem(state: ToolFormState, workspaceOpen: boolean): string | undefined {
  const id = cleanToolId(state.id);
  if (id === "") return t("workspaceTools.idEmpty");
  if (!/^[A-Za-z0-9_-]+$/.test(id)) return t("workspaceTools.idRule", { id });
  if (state.name.trim() === "") return t("workspaceTools.nameRequired");
  if (!workspaceOpen) return t("workspaceTools.noWorkspace");
  return undefined;
}

// The `tool` argument of the write command: blank optional texts are left out, and so are blank
// rules and presets; the tier is never sent, so the record takes the default one.
export function toolToSend(state: ToolFormState): Record<string, unknown> {
  const tool: Record<string, unknown> = { id: cleanToolId(state.id), name: state.name.trim(), kind: state.kind };
  const optional: [string, string][] = [
    ["category", state.category],
    ["command", state.command],
    ["args_template", state.argsTemplate],
    ["license", state.license],
  ];
  for (const [key, value] of optional) if (value.trim() !== "") tool[key] = value.trim();
  const rules = state.rules.filter((r) => r.value.trim() !== "").map((r) => ({ [r.form]: r.value.trim() }));
  if (rules.length > 0) tool.detect = { any_of: rules };
  const prompts = state.presets.filter((p) => p.label.trim() !== "" && p.text.trim() !== "").map((p) => ({ label: p.label.trim(), text: p.text.trim() }));
  if (prompts.length > 0) tool.prompts = prompts;
  return tool;
}

const RULE_LABELS: Record<RuleKey, TextKey> = {
  file_glob: "workspaceTools.ruleFileGlob",
  package_json_dep: "workspaceTools.rulePackage",
  dotfile: "workspaceTools.ruleFile",
  dir_exists: "workspaceTools.ruleFolder",
};

export interface ToolFormDeps {
  workspaceOpen: () => boolean;
  // Sends the tool; rejects with the native side's error text.
  save: (target: ToolTarget, tool: Record<string, unknown>) => Promise<void>;
}

// The form in a dialog; answers true once a tool was saved.
export function toolFormDialog(start: ToolFormState, editing: boolean, deps: ToolFormDeps): Promise<boolean> {
  const state: ToolFormState = { ...start, rules: start.rules.map((r) => ({ ...r })), presets: start.presets.map((p) => ({ ...p })) };
  const tx = new LiveTexts();
  return formDialog<boolean>((answer) => {
    const finish = (saved: boolean) => {
      tx.dispose();
      answer(saved);
    };
    const input = (name: string, label: TextKey, value: string, set: (v: string) => void) => {
      const field = el("input", { class: "modal-input", type: "text", attrs: { name, spellcheck: "false" } });
      field.value = value;
      field.addEventListener("input", () => set(field.value));
      return el("label", { class: "tool-form-field" }, tx.text(el("span"), label), field);
    };
    const select = <T extends string>(name: string, label: TextKey, options: readonly { value: T; key?: TextKey; text?: string }[], value: T, set: (v: T) => void) => {
      const field = el("select", { class: "modal-input", attrs: { name } });
      for (const o of options) {
        const option = el("option", { attrs: { value: o.value } });
        if (o.key) tx.text(option, o.key);
        else option.textContent = o.text ?? o.value;
        field.append(option);
      }
      field.value = value;
      field.addEventListener("change", () => set(field.value as T));
      return el("label", { class: "tool-form-field" }, tx.text(el("span"), label), field);
    };

    const rulesBox = el("div", { class: "tool-form-rules" });
    const renderRules = () => {
      rulesBox.replaceChildren(
        ...state.rules.map((rule, index) => {
          const form = el("select", { class: "modal-input", attrs: { name: `rule-form-${index}` } });
          for (const key of RULE_KEYS) form.append(tx.text(el("option", { attrs: { value: key } }), RULE_LABELS[key]));
          form.value = rule.form;
          form.addEventListener("change", () => (rule.form = form.value as RuleKey));
          const value = el("input", { class: "modal-input", type: "text", attrs: { name: `rule-value-${index}`, spellcheck: "false" } });
          value.value = rule.value;
          value.addEventListener("input", () => (rule.value = value.value));
          tx.label(value, "workspaceTools.ruleValue");
          const remove = tx.title(button("×", () => {
            state.rules.splice(index, 1);
            renderRules();
          }, { class: "tool-form-remove" }), "workspaceTools.removeRule");
          return el("div", { class: "tool-form-row" }, form, value, remove);
        }),
      );
    };
    const presetsBox = el("div", { class: "tool-form-presets" });
    const renderPresets = () => {
      presetsBox.replaceChildren(
        ...state.presets.map((preset, index) => {
          const label = el("input", { class: "modal-input", type: "text", attrs: { name: `preset-label-${index}` } });
          label.value = preset.label;
          label.addEventListener("input", () => (preset.label = label.value));
          tx.placeholder(tx.label(label, "workspaceTools.presetLabel"), "workspaceTools.presetLabel");
          const text = el("input", { class: "modal-input", type: "text", attrs: { name: `preset-text-${index}`, spellcheck: "false" } });
          text.value = preset.text;
          text.addEventListener("input", () => (preset.text = text.value));
          tx.placeholder(tx.label(text, "workspaceTools.presetText"), "workspaceTools.presetText");
          const remove = tx.title(button("×", () => {
            state.presets.splice(index, 1);
            renderPresets();
          }, { class: "tool-form-remove" }), "workspaceTools.removePreset");
          return el("div", { class: "tool-form-row" }, label, text, remove);
        }),
      );
    };
    renderRules();
    renderPresets();

    const error = el("p", { class: "modal-error", hidden: true });
    const showError = (text: string) => {
      error.textContent = text;
      error.hidden = false;
    };
    const save = tx.text(button("", () => void submit(), { class: "primary", attrs: { name: "save" } }), "common.save");
    const submit = async () => {
      const problem = toolFormProblem(state, deps.workspaceOpen());
      if (problem) {
        showError(problem);
        return;
      }
      save.disabled = true;
      try {
        await deps.save(state.target, toolToSend(state));
        finish(true);
      } catch (e) {
        showError(e instanceof Error ? e.message : String(e));
      } finally {
        save.disabled = false;
      }
    };
    const id = input("id", "workspaceTools.id", state.id, (v) => (state.id = v));
    const form = el(
      "form",
      { class: "tool-form", id: "workspace-tool-form", on: { submit: (e) => (e.preventDefault(), void submit()) } },
      tx.text(el("h2", { class: "modal-title" }), editing ? "workspaceTools.edit" : "workspaceTools.add"),
      el(
        "div",
        { class: "tool-form-grid" },
        id,
        input("name", "workspaceTools.name", state.name, (v) => (state.name = v)),
        select("kind", "workspaceTools.kind", TOOL_KINDS.map((k) => ({ value: k })), state.kind, (v) => (state.kind = v)),
        input("category", "workspaceTools.category", state.category, (v) => (state.category = v)),
        input("command", "workspaceTools.command", state.command, (v) => (state.command = v)),
        input("args_template", "workspaceTools.argsTemplate", state.argsTemplate, (v) => (state.argsTemplate = v)),
        input("license", "workspaceTools.license", state.license, (v) => (state.license = v)),
        select<ToolTarget>("target", "workspaceTools.target", [
          { value: "workspace", key: "workspaceTools.targetWorkspace" },
          { value: "global", key: "workspaceTools.targetGlobal" },
        ], state.target, (v) => (state.target = v)),
      ),
      tx.text(el("h3", { class: "tool-form-heading" }), "workspaceTools.rules"),
      rulesBox,
      tx.text(button("", () => {
        state.rules.push(emptyRule());
        renderRules();
      }, { class: "tool-form-add", attrs: { name: "add-rule" } }), "workspaceTools.addRule"),
      tx.text(el("h3", { class: "tool-form-heading" }), "workspaceTools.presets"),
      presetsBox,
      tx.text(button("", () => {
        state.presets.push({ label: "", text: "" });
        renderPresets();
      }, { class: "tool-form-add", attrs: { name: "add-preset" } }), "workspaceTools.addPreset"),
      // The refusal and the buttons stay in sight while the fields scroll.
      el("div", { class: "tool-form-footer" }, error, el("div", { class: "modal-buttons" }, tx.text(button("", () => finish(false)), "common.cancel"), save)),
    );
    const first = id.querySelector("input")!;
    queueMicrotask(() => first.focus());
    return { body: [form], focus: first };
  }, false).finally(() => tx.dispose());
}
