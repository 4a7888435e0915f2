import { invoke } from "../ipc";

// The workspace tools as the native side evaluates them against a workspace, the commands that
// list, write and delete them, and what the page takes from their claims: which code-block
// languages are diagrams, the skills hint of the chat, the terminal's prompt chips. The claims
// live here, below the views and panels that act on them; the application keeps them current.

export type Tier = "builtin" | "curated" | "community";
export type RuleKey = "file_glob" | "package_json_dep" | "dotfile" | "dir_exists";
export const RULE_KEYS: readonly RuleKey[] = ["file_glob", "package_json_dep", "dotfile", "dir_exists"];

export interface PromptPreset {
  label: string;
  text: string;
  title: string | null;
}

export interface PairExample {
  left: string;
  right?: string;
  label: string;
}

export interface LocalizedTriggers {
  ko: string[];
  en: string[];
}

export interface Claims {
  export_formats: string[];
  code_languages: string[];
  triggers: LocalizedTriggers | null;
}

// One tool with what the evaluation found. Only the keys the page reads are typed; the native
// answer carries every key of the record.
export interface WorkspaceTool {
  id: string;
  name: string;
  kind: string;
  tier: Tier;
  priority: number;
  category: string | null;
  license: string | null;
  claims: Claims | null;
  prompts: PromptPreset[];
  detected: boolean;
  matched: string[];
  pair_examples: PairExample[];
  // What an edit of the tool starts from; absent where the list did not carry them.
  command?: string | null;
  args_template?: string | null;
  detect_rules?: DetectRule[];
}

// One rule of a tool's `detect.any_of`: a rule object names exactly one of the rule keys.
export interface DetectRule {
  key: RuleKey;
  value: string;
}

export interface ToolsResult {
  workspace_root: string;
  tools: WorkspaceTool[];
}

export type ToolTarget = "workspace" | "global";

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

function claimsFrom(value: unknown): Claims | null {
  if (!isObject(value)) return null;
  const triggers = isObject(value.triggers) ? { ko: texts(value.triggers.ko), en: texts(value.triggers.en) } : null;
  return { export_formats: texts(value.export_formats), code_languages: texts(value.code_languages), triggers };
}

function detectRulesFrom(value: unknown): DetectRule[] | undefined {
  if (!isObject(value) || !Array.isArray(value.any_of)) return undefined;
  return value.any_of.flatMap((rule): DetectRule[] => {
    if (!isObject(rule)) return [];
    const keys = Object.keys(rule);
    const key = keys[0];
    return keys.length === 1 && (RULE_KEYS as readonly string[]).includes(key) && typeof rule[key] === "string" ? [{ key: key as RuleKey, value: rule[key] as string }] : [];
  });
}

function toolFrom(value: unknown): WorkspaceTool | undefined {
  if (!isObject(value) || typeof value.id !== "string" || typeof value.name !== "string") return undefined;
  const tier = value.tier === "builtin" || value.tier === "curated" ? value.tier : "community";
  const prompts = (Array.isArray(value.prompts) ? value.prompts : []).flatMap((p): PromptPreset[] =>
    isObject(p) && typeof p.label === "string" && typeof p.text === "string" ? [{ label: p.label, text: p.text, title: textOrNull(p.title) }] : [],
  );
  const pairs = (Array.isArray(value.pair_examples) ? value.pair_examples : []).flatMap((p): PairExample[] =>
    isObject(p) && typeof p.left === "string" && typeof p.label === "string"
      ? [typeof p.right === "string" ? { left: p.left, right: p.right, label: p.label } : { left: p.left, label: p.label }]
      : [],
  );
  return {
    id: value.id,
    name: value.name,
    kind: typeof value.kind === "string" ? value.kind : "",
    tier,
    priority: typeof value.priority === "number" ? value.priority : 50,
    category: textOrNull(value.category),
    license: textOrNull(value.license),
    claims: claimsFrom(value.claims),
    prompts,
    detected: value.detected === true,
    matched: texts(value.matched),
    pair_examples: pairs,
    command: textOrNull(value.command),
    args_template: textOrNull(value.args_template),
    detect_rules: detectRulesFrom(value.detect),
  };
}

// The native answer, read defensively: entries that are not tools are left out.
export function toolsResultFrom(value: unknown): ToolsResult {
  const v = isObject(value) ? value : {};
  return {
    workspace_root: typeof v.workspace_root === "string" ? v.workspace_root : "",
    tools: (Array.isArray(v.tools) ? v.tools : []).flatMap((t) => toolFrom(t) ?? []),
  };
}

export const toolCommands = {
  list: async (workspaceRoot: string) => toolsResultFrom(await invoke("mcp_bridge_workspace_tools", { workspaceRoot })),
  write: async (workspaceRoot: string, target: ToolTarget, tool: Record<string, unknown>) =>
    toolsResultFrom(await invoke("mcp_bridge_write_custom_tool", { workspaceRoot, target, tool })),
  remove: async (workspaceRoot: string, target: ToolTarget, toolId: string) =>
    toolsResultFrom(await invoke("mcp_bridge_delete_custom_tool", { workspaceRoot, target, toolId })),
  migrate: (workspaceRoot: string | null) => invoke<unknown>("mcp_bridge_migrate_tools_manifest", { workspaceRoot }),
};

export type ToolCommands = typeof toolCommands;

// ---------------------------------------------------------------------------------------------
// Claims

// What the page assumes before the list has come, and when it cannot be had.
const FALLBACK_TOOLS: readonly WorkspaceTool[] = [
  {
    id: "mermaid",
    name: "Mermaid",
    kind: "skill",
    tier: "builtin",
    priority: 50,
    category: null,
    license: null,
    claims: { export_formats: [], code_languages: ["mermaid", "mmd"], triggers: null },
    prompts: [],
    detected: false,
    matched: [],
    pair_examples: [],
  },
];

// Code-block language (lower case) → the id of the built-in tool that claims it; the first tool
// to claim a language keeps it.
export function codeLanguageMap(tools: readonly WorkspaceTool[]): Map<string, string> {
  const map = new Map<string, string>();
  for (const tool of tools) {
    if (tool.tier !== "builtin") continue;
    for (const language of tool.claims?.code_languages ?? []) {
      const key = language.toLowerCase();
      if (!map.has(key)) map.set(key, tool.id);
    }
  }
  return map;
}

const SKILLS_IN_HINT = 5;

// The hint the chat appends to its system prompt: the tools that have trigger words, built-in
// ones first and then by rank, at most five. Nothing when no tool has trigger words.
export function skillsHint(tools: readonly WorkspaceTool[]): string | undefined {
  const words = (tool: WorkspaceTool) => tool.claims?.triggers ?? { ko: [], en: [] };
  const ranked = tools
    .filter((tool) => words(tool).ko.length + words(tool).en.length > 0)
    .map((tool, order) => ({ tool, order }))
    .sort((a, b) => Number(b.tool.tier === "builtin") - Number(a.tool.tier === "builtin") || a.tool.priority - b.tool.priority || a.order - b.order)
    .slice(0, SKILLS_IN_HINT)
    .map(({ tool }) => tool);
  if (ranked.length === 0) return undefined;
  const lines = ranked.map((tool) => {
    const { ko, en } = words(tool);
    const korean = ko.length > 0 ? ` (한국어: ${ko.join(", ")})` : "";
    return `- ${tool.id}: ${en.length > 0 ? en.join(", ") : tool.id}${korean}`;
  });
  return ["Available skills:", ...lines, "", "When the user mentions these triggers, prefer the matching skill."].join("\n");
}

export interface PromptChip {
  label: string;
  text: string;
  title: string;
}

// The prompt presets of the detected tools, in the list's order; a preset without a title is
// titled by its tool's name and its own label.
export function promptChips(tools: readonly WorkspaceTool[]): PromptChip[] {
  return tools
    .filter((tool) => tool.detected)
    .flatMap((tool) => tool.prompts.map((p) => ({ label: p.label, text: p.text, title: p.title ?? `${tool.name} · ${p.label}` })));
}

type Listener = () => void;

// The claims of the last tools list the page was given.
export class ToolClaims {
  private list: readonly WorkspaceTool[] = FALLBACK_TOOLS;
  private languages = codeLanguageMap(FALLBACK_TOOLS);
  private readonly listeners = new Set<Listener>();

  get tools(): readonly WorkspaceTool[] {
    return this.list;
  }

  // A list the native side answered; `undefined` when the command failed.
  set(tools: readonly WorkspaceTool[] | undefined): void {
    this.list = tools ?? FALLBACK_TOOLS;
    this.languages = codeLanguageMap(this.list);
    for (const listener of [...this.listeners]) listener();
  }

  // The tool a code block of this language belongs to.
  toolForLanguage(language: string): string | undefined {
    return this.languages.get(language.toLowerCase());
  }

  isDiagramLanguage(language: string): boolean {
    return this.toolForLanguage(language) === "mermaid";
  }

  // The diagram languages as one text, for telling whether a rendered document needs drawing again.
  diagramLanguages(): string {
    return [...this.languages].filter(([, id]) => id === "mermaid").map(([language]) => language).sort().join(" ");
  }

  skillsHint(): string | undefined {
    return skillsHint(this.list);
  }

  chips(): PromptChip[] {
    return promptChips(this.list);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const toolClaims = new ToolClaims();
