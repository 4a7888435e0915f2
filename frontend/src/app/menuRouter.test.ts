// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { translations } from "../base/i18n";
import { MenuRouter } from "./menuRouter";

function router(focus: () => Promise<boolean | undefined>) {
  const notices: string[] = [];
  const calls: string[] = [];
  const r = new MenuRouter({ focused: focus, notice: (t) => notices.push(t) });
  for (const id of ["save", "stack_windows_here", "cycle_next_window"]) r.register(id, () => void calls.push(id));
  return { r, notices, calls };
}

describe("menu router", () => {
  // The focus rule: an item acts only where the window's own focus query says true or cannot
  // answer; the two arrangement items act everywhere.
  const cases: { focus: () => Promise<boolean | undefined>; id: string; acts: boolean }[] = [
    { focus: async () => true, id: "save", acts: true },
    { focus: async () => false, id: "save", acts: false },
    { focus: async () => undefined, id: "save", acts: true },
    { focus: () => Promise.reject(new Error("Command list_corvane_windows not found")), id: "save", acts: true },
    { focus: async () => false, id: "stack_windows_here", acts: true },
    { focus: async () => false, id: "cycle_next_window", acts: true },
  ];
  it.each(cases)("$id acts: $acts", async ({ focus, id, acts }) => {
    const { r, calls } = router(focus);
    await r.dispatch(id);
    expect(calls).toEqual(acts ? [id] : []);
  });

  it("does not ask for the focus for the every-window items", async () => {
    const focus = vi.fn(async () => false);
    const { r } = router(focus);
    await r.dispatch("cycle_next_window");
    expect(focus).not.toHaveBeenCalled();
  });

  it("names an item this build does not have, in the focused window only", async () => {
    const focused = router(async () => true);
    expect(await focused.r.dispatch("export_pdf")).toBe("unavailable");
    expect(focused.notices).toEqual(["Export as PDF: not available in this build"]);

    const other = router(async () => false);
    expect(await other.r.dispatch("export_pdf")).toBe("not-focused");
    expect(other.notices).toEqual([]);
  });

  it("names an unknown id by the id itself", async () => {
    const { r, notices } = router(async () => true);
    await r.dispatch("brand_new_thing");
    expect(notices).toEqual(["brand_new_thing: not available in this build"]);
  });

  it("says an item is missing in the interface language", async () => {
    const cases: ["ko" | "ja" | "zh-CN", string][] = [
      ["ko", "brand_new_thing: 이 빌드에서는 사용할 수 없습니다"],
      ["ja", "brand_new_thing: このビルドでは利用できません"],
      ["zh-CN", "brand_new_thing：此版本不可用"],
    ];
    try {
      for (const [language, notice] of cases) {
        await translations.use(language);
        const { r, notices } = router(async () => true);
        await r.dispatch("brand_new_thing");
        expect(notices, language).toEqual([notice]);
      }
    } finally {
      await translations.use("en");
    }
  });

  it("ignores payloads that are not item ids", async () => {
    const { r, notices, calls } = router(async () => true);
    for (const payload of [null, 3, { id: "save" }, ""]) await r.dispatch(payload);
    expect([notices, calls]).toEqual([[], []]);
  });

  it("lets a later feature take an id over, and removing it leaves the id unhandled", async () => {
    const { r, calls } = router(async () => true);
    const off = r.register("save", () => void calls.push("other save"));
    await r.dispatch("save");
    off();
    await r.dispatch("save");
    expect(calls).toEqual(["other save"]);
    expect(r.has("save")).toBe(false);
  });

  it("runs an item for a button on the page without asking for the focus", async () => {
    const focus = vi.fn(async () => false);
    const { r, calls } = router(focus);
    await r.run("save");
    expect(calls).toEqual(["save"]);
    expect(focus).not.toHaveBeenCalled();
  });

  it("reports a failing action instead of dropping it", async () => {
    const errors: string[] = [];
    const r = new MenuRouter({ focused: async () => true, notice: () => {}, onError: (id, e) => errors.push(`${id}: ${(e as Error).message}`) });
    r.register("save", () => Promise.reject(new Error("disk full")));
    expect(await r.dispatch("save")).toBe("handled");
    expect(errors).toEqual(["save: disk full"]);
  });
});
