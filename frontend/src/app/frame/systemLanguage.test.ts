// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Language } from "../../base/i18n";
import { followSystemLanguage } from "./systemLanguage";

// A page whose language follows or not, with a system language the test moves; `apply` records
// the language it switched to and, unless told otherwise, switches.
function page(opts: { following: boolean; system: Language; current: Language; applyWorks?: boolean }) {
  const target = new EventTarget();
  const state = { ...opts };
  const applied: Language[] = [];
  let release: (() => void) | undefined;
  let hold = false;
  const stop = followSystemLanguage(target, {
    following: () => state.following,
    systemLanguage: () => state.system,
    current: () => state.current,
    apply: () => {
      const target = state.system;
      applied.push(target);
      const done = () => {
        if (opts.applyWorks !== false) state.current = target;
      };
      if (!hold) {
        done();
        return Promise.resolve();
      }
      return new Promise<void>((resolve) => {
        release = () => {
          done();
          resolve();
        };
      });
    },
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return {
    state,
    applied,
    stop,
    settle,
    holdApply: () => (hold = true),
    release: () => release?.(),
    fire: (name = "languagechange") => target.dispatchEvent(new Event(name)),
  };
}

describe("following the system language", () => {
  const cases: { name: string; following: boolean; from: Language; to: Language; event: string; applied: Language[] }[] = [
    { name: "a change while following switches", following: true, from: "en", to: "ko", event: "languagechange", applied: ["ko"] },
    { name: "coming forward notices a change too", following: true, from: "ja", to: "zh-CN", event: "focus", applied: ["zh-CN"] },
    { name: "a language of the person's own stays", following: false, from: "en", to: "ko", event: "languagechange", applied: [] },
    { name: "a locale mapping onto the same language changes nothing", following: true, from: "ko", to: "ko", event: "languagechange", applied: [] },
    { name: "other events are not a change", following: true, from: "en", to: "ja", event: "resize", applied: [] },
  ];
  it.each(cases)("$name", async ({ following, from, to, event, applied }) => {
    const p = page({ following, system: from, current: from });
    p.state.system = to;
    p.fire(event);
    await p.settle();
    expect(p.applied).toEqual(applied);
    p.stop();
  });

  it("a pack that fails to load is not asked for again on every focus, but a later change is followed", async () => {
    const p = page({ following: true, system: "en", current: "en", applyWorks: false });
    p.state.system = "ja";
    for (let i = 0; i < 3; i++) {
      p.fire(i === 0 ? "languagechange" : "focus");
      await p.settle();
    }
    expect(p.applied).toEqual(["ja"]);
    p.state.system = "ko";
    p.fire();
    await p.settle();
    expect(p.applied).toEqual(["ja", "ko"]);
  });

  it("a change heard while one is applied is followed once it is done", async () => {
    const p = page({ following: true, system: "en", current: "en" });
    p.holdApply();
    p.state.system = "ko";
    p.fire();
    p.state.system = "ja";
    p.fire();
    p.fire("focus");
    expect(p.applied).toEqual(["ko"]);
    p.release();
    await p.settle();
    expect(p.applied).toEqual(["ko", "ja"]);
    p.release();
    await p.settle();
    expect(p.state.current).toBe("ja");
  });

  it("stops listening when asked", async () => {
    const p = page({ following: true, system: "en", current: "en" });
    p.stop();
    p.state.system = "ko";
    p.fire();
    await p.settle();
    expect(p.applied).toEqual([]);
  });
});
