// @vitest-environment node
import { describe, expect, it } from "vitest";
import { groupBySource, numberFrom, runCreate, settingFields, settingsOf, type CreatePlan, type ProfileSummary } from "./model";

const row = (id: string, source: string): ProfileSummary => ({
  id,
  name: id,
  description: "",
  category: "misc",
  version: "1.0.0",
  source,
  manifest_path: `/h/.corvane/profiles/${id}/profile.json`,
  settings_schema: null,
});

describe("settings fields from a profile's settings schema", () => {
  const cases: { what: string; property: unknown; field: unknown }[] = [
    { what: "an enum is a choice list at its default", property: { type: "string", enum: ["html", "pdf"], default: "pdf", description: "Output" }, field: { kind: "choice", options: ["html", "pdf"], value: "pdf", hint: "Output" } },
    { what: "an enum of numbers keeps numbers", property: { type: "integer", enum: [24, 30, 60], default: 30 }, field: { kind: "choice", options: [24, 30, 60], value: 30, hint: "" } },
    { what: "an enum whose default is not listed starts at its first value", property: { enum: ["a", "b"], default: "z" }, field: { kind: "choice", value: "a" } },
    { what: "an empty enum is no choice list", property: { type: "string", enum: [], default: "x" }, field: { kind: "text", value: "x" } },
    { what: "a boolean is a switch at its default", property: { type: "boolean", default: true }, field: { kind: "switch", value: true } },
    { what: "a boolean without a default is off", property: { type: "boolean" }, field: { kind: "switch", value: false } },
    { what: "a number field at its default", property: { type: "number", default: 2.5 }, field: { kind: "number", integer: false, value: 2.5 } },
    { what: "an integer field", property: { type: "integer", default: 30 }, field: { kind: "number", integer: true, value: 30 } },
    { what: "a number whose default is text starts empty", property: { type: "number", default: "30" }, field: { kind: "number", value: null } },
    { what: "a string is a text field", property: { type: "string", default: "My site", description: "Title" }, field: { kind: "text", value: "My site", hint: "Title" } },
    { what: "an unknown type is a text field", property: { type: "array" }, field: { kind: "text", value: "" } },
    { what: "a property that is not an object is an empty text field", property: 7, field: { kind: "text", value: "", hint: "" } },
  ];
  it.each(cases)("$what", ({ property, field }) => {
    const [only, ...rest] = settingFields({ properties: { k: property } });
    expect(rest).toEqual([]);
    expect(only).toMatchObject({ key: "k", ...(field as object) });
  });

  it("lists the fields by key, whatever order the answer gave", () => {
    const fields = settingFields({ properties: { resolution: { enum: ["1080p", "4k"] }, output_dir: { type: "string", default: "renders" }, fps: { type: "integer", default: 24 }, narration: { type: "boolean" }, Zoom: {} } });
    expect(fields.map((f) => [f.key, f.kind])).toEqual([["Zoom", "text"], ["fps", "number"], ["narration", "switch"], ["output_dir", "text"], ["resolution", "choice"]]);
    expect(settingsOf(fields)).toEqual({ fps: 24, narration: false, output_dir: "renders", resolution: "1080p" });
  });

  it.each([null, false, "x", [], {}, { properties: [] }, { properties: null }])("a schema %j asks for nothing", (schema) => {
    expect(settingFields(schema)).toEqual([]);
  });

  it("an empty number or text field sets nothing", () => {
    const fields = settingFields({ properties: { fps: { type: "integer" }, title: { type: "string" }, on: { type: "boolean" } } });
    expect(settingsOf(fields)).toEqual({ on: false });
  });

  it.each([
    ["30", true, 30],
    [" 29.97 ", false, 29.97],
    ["29.97", true, null],
    ["", false, null],
    ["abc", false, null],
  ] as const)("the number field %j (integer %s) stands for %j", (text, integer, value) => {
    expect(numberFrom(text, integer)).toBe(value);
  });
});

describe("profile cards", () => {
  it("are grouped by source, starter profiles first, keeping the listing's order", () => {
    const groups = groupBySource([row("b", "installed"), row("a", "bundled"), row("c", "bundled"), row("d", "installed")]);
    expect(groups.map(([source, rows]) => [source, rows.map((r) => r.id)])).toEqual([
      ["bundled", ["a", "c"]],
      ["installed", ["b", "d"]],
    ]);
  });
});

describe("Create", () => {
  const plan: CreatePlan = {
    parentDir: "/home/me",
    name: "talk",
    profiles: [
      { id: "hyperframes", name: "HyperFrames", settings: { fps: 30 } },
      { id: "quarto", name: "Quarto", settings: { output_format: "pdf" } },
    ],
    readme: true,
    gitignore: true,
  };
  const ROOT = "/home/me/talk";
  // The catalog as `campus_catalog_get` answers it at Create: "deck" has no depths, "atlas" two.
  const CATALOG = JSON.stringify({
    entries: [
      { type: "profile", id: "atlas", name: "Atlas profile", path: "profiles/atlas/" },
      { type: "workspace_seed", id: "atlas", name: "Atlas", path: "sample_workspaces/atlas/", depths: ["lite", "rich"] },
      { type: "workspace_seed", id: "deck", name: "Deck", path: "sample_workspaces/deck/" },
      { type: "workspace_seed", id: "pathless", name: "No folder" },
    ],
  });

  // The native side as a test answers it: every call recorded, `fail` names the calls that fail.
  function native(fail: Record<string, string> = {}) {
    const calls: [string, Record<string, unknown> | undefined][] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const key = cmd === "apply_profile_settings_to_seed" ? `${cmd} ${(args!.req as { profile_id: string }).profile_id}` : cmd;
      if (key in fail) throw new Error(fail[key]);
      switch (cmd) {
        case "create_workspace":
          return { workspace_root: ROOT, workspace_json_path: `${ROOT}/.corvane/workspace.json`, already_existed: false };
        case "workspace_meta_read":
          return { schema_version: 1, tabs: [], profiles: { old: { active: false, settings: {} } } };
        case "profile_apply_seeds":
          return 3;
        case "apply_profile_settings_to_seed":
          return [];
        case "workspace_profile_conflicts":
          return [{ kind: "settings_key", key: "fps", winner: "quarto", losers: ["hyperframes"] }];
        case "workspace_git_init":
          return true;
        case "campus_catalog_get":
          return { body: CATALOG, source: "cache", fetched_at: 1 };
        case "campus_template_install":
          return 4;
        default:
          return null;
      }
    };
    return { calls, invoke };
  }

  it("runs the steps in order with the chosen profiles, their settings and names", async () => {
    const { calls, invoke } = native();
    const logged: string[] = [];
    const outcome = await runCreate(plan, invoke, (line) => logged.push(line));
    expect(calls).toEqual([
      ["create_workspace", { parentDir: "/home/me", name: "talk" }],
      ["workspace_meta_read", { workspaceRoot: ROOT }],
      [
        "workspace_meta_write",
        {
          workspaceRoot: ROOT,
          meta: {
            schema_version: 1,
            tabs: [],
            profiles: { old: { active: false, settings: {} }, hyperframes: { active: true, settings: { fps: 30 } }, quarto: { active: true, settings: { output_format: "pdf" } } },
          },
        },
      ],
      ["profile_apply_seeds", { workspaceRoot: ROOT, profileIds: ["hyperframes", "quarto"] }],
      ["apply_profile_settings_to_seed", { req: { workspace_root: ROOT, profile_id: "hyperframes", settings: { fps: 30 } } }],
      ["apply_profile_settings_to_seed", { req: { workspace_root: ROOT, profile_id: "quarto", settings: { output_format: "pdf" } } }],
      ["workspace_apply_seed", { req: { workspace_root: ROOT, readme: true, gitignore: true, profile_names: ["HyperFrames", "Quarto"] } }],
      ["workspace_profile_conflicts", { workspaceRoot: ROOT }],
      ["workspace_git_init", { workspaceRoot: ROOT }],
    ]);
    expect(outcome).toEqual({ root: ROOT, failures: [], conflicts: [{ kind: "settings_key", key: "fps", winner: "quarto", losers: ["hyperframes"] }], gitStarted: true });
    expect(logged).toEqual([]);
  });

  it("logs a failing middle step and runs the rest", async () => {
    const { calls, invoke } = native({ profile_apply_seeds: "seed copy quarto: Permission denied", "apply_profile_settings_to_seed hyperframes": "IO_ERROR: boom" });
    const logged: string[] = [];
    const outcome = await runCreate(plan, invoke, (line) => logged.push(line));
    expect(calls.map(([cmd]) => cmd)).toEqual([
      "create_workspace",
      "workspace_meta_read",
      "workspace_meta_write",
      "profile_apply_seeds",
      "apply_profile_settings_to_seed",
      "apply_profile_settings_to_seed",
      "workspace_apply_seed",
      "workspace_profile_conflicts",
      "workspace_git_init",
    ]);
    expect(logged).toEqual(["profile_apply_seeds: seed copy quarto: Permission denied", "apply_profile_settings_to_seed hyperframes: IO_ERROR: boom"]);
    expect(outcome.failures).toEqual(logged);
    expect(outcome.conflicts).toHaveLength(1);
  });

  it("a failed metadata read still goes on with the seeds", async () => {
    const { calls, invoke } = native({ workspace_meta_read: "NOT_FOUND: nope" });
    const logged: string[] = [];
    await runCreate(plan, invoke, (line) => logged.push(line));
    expect(calls.map(([cmd]) => cmd)).not.toContain("workspace_meta_write");
    expect(calls.map(([cmd]) => cmd)).toContain("workspace_apply_seed");
    expect(logged).toEqual(["workspace_meta_write: NOT_FOUND: nope"]);
  });

  it("leaves out the README and .gitignore step when both boxes are cleared", async () => {
    const { calls, invoke } = native();
    await runCreate({ ...plan, readme: false, gitignore: false }, invoke, () => undefined);
    expect(calls.map(([cmd]) => cmd)).not.toContain("workspace_apply_seed");
    const { calls: one, invoke: invokeOne } = native();
    await runCreate({ ...plan, readme: false }, invokeOne, () => undefined);
    expect(one.find(([cmd]) => cmd === "workspace_apply_seed")?.[1]).toEqual({ req: { workspace_root: ROOT, readme: false, gitignore: true, profile_names: ["HyperFrames", "Quarto"] } });
  });

  it("stops when the workspace cannot be created", async () => {
    const { calls, invoke } = native({ create_workspace: "ALREADY_EXISTS: talk already exists" });
    await expect(runCreate(plan, invoke, () => undefined)).rejects.toThrow("ALREADY_EXISTS: talk already exists");
    expect(calls.map(([cmd]) => cmd)).toEqual(["create_workspace"]);
  });

  const install = (calls: [string, Record<string, unknown> | undefined][]) => calls.find(([cmd]) => cmd === "campus_template_install")?.[1];

  it.each([
    { what: "a picked depth", sample: { id: "atlas", depth: "rich" }, args: { templateId: "atlas", templatePath: "sample_workspaces/atlas/", workspaceRoot: ROOT, depth: "rich" } },
    { what: "no depth picked: the first listed", sample: { id: "atlas" }, args: { templateId: "atlas", templatePath: "sample_workspaces/atlas/", workspaceRoot: ROOT, depth: "lite" } },
    { what: "a depth the catalog no longer lists: the first listed", sample: { id: "atlas", depth: "deep" }, args: { templateId: "atlas", templatePath: "sample_workspaces/atlas/", workspaceRoot: ROOT, depth: "lite" } },
    { what: "a seed without depths gets none", sample: { id: "deck", depth: "rich" }, args: { templateId: "deck", templatePath: "sample_workspaces/deck/", workspaceRoot: ROOT } },
  ])("installs the sample after the metadata and before the seed files: $what", async ({ sample, args }) => {
    const { calls, invoke } = native();
    const outcome = await runCreate({ ...plan, sample }, invoke, () => undefined);
    const order = calls.map(([cmd]) => cmd);
    expect(order.slice(0, 6)).toEqual(["create_workspace", "workspace_meta_read", "workspace_meta_write", "campus_catalog_get", "campus_template_install", "profile_apply_seeds"]);
    expect(order.at(-1)).toBe("workspace_git_init");
    expect(install(calls)).toEqual(args);
    expect(outcome.failures).toEqual([]);
  });

  it("a sample that is not in the catalog, has no folder, or fails to install is logged and the rest runs", async () => {
    for (const [sample, fail, line] of [
      [{ id: "gone" }, {}, "campus_template_install: gone is not in the catalog"],
      [{ id: "pathless" }, {}, "campus_template_install: pathless has no folder in the catalog"],
      [{ id: "deck" }, { campus_template_install: "install failed: offline" }, "campus_template_install: install failed: offline"],
      [{ id: "deck" }, { campus_catalog_get: "boom" }, "campus_template_install: boom"],
    ] as const) {
      const { calls, invoke } = native(fail);
      const logged: string[] = [];
      const outcome = await runCreate({ ...plan, sample }, invoke, (l) => logged.push(l));
      expect(logged).toEqual([line]);
      expect(outcome.failures).toEqual([line]);
      expect(calls.map(([cmd]) => cmd).slice(-4)).toEqual(["apply_profile_settings_to_seed", "workspace_apply_seed", "workspace_profile_conflicts", "workspace_git_init"]);
    }
  });

  it("no sample picked asks nothing of the catalog", async () => {
    const { calls, invoke } = native();
    await runCreate(plan, invoke, () => undefined);
    expect(calls.map(([cmd]) => cmd).filter((cmd) => cmd.startsWith("campus_"))).toEqual([]);
  });

  it("a failed git init is logged as the last step's failure", async () => {
    const { invoke } = native({ workspace_git_init: "NOT_INSTALLED: git not on PATH" });
    const logged: string[] = [];
    const outcome = await runCreate(plan, invoke, (l) => logged.push(l));
    expect([outcome.gitStarted, logged]).toEqual([false, ["workspace_git_init: NOT_INSTALLED: git not on PATH"]]);
  });
});
