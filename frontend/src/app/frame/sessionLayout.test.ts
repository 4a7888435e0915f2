// @vitest-environment node
import { describe, expect, it } from "vitest";
import { FakeTimers } from "../../base/fakeTimers";
import { SessionAutosave, SESSION_LAYOUT } from "./sessionLayout";

function setup(save: (name: string) => Promise<unknown> = async () => null, held = false) {
  const timers = new FakeTimers();
  const saved: string[] = [];
  const failures: (string | undefined)[] = [];
  const autosave = new SessionAutosave({
    save: (name) => {
      saved.push(name);
      return save(name);
    },
    failed: (error) => failures.push(error),
    timers,
    held,
  });
  return { timers, saved, failures, autosave };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the session layout autosave", () => {
  it("saves once, 700 ms after the last change", () => {
    const { timers, saved, autosave } = setup();
    autosave.changed();
    timers.advance(500);
    autosave.changed();
    timers.advance(699);
    expect(saved).toEqual([]);
    timers.advance(1);
    expect(saved).toEqual([SESSION_LAYOUT]);
    timers.advance(5000);
    expect(saved).toHaveLength(1);
  });

  it("while the window starts, keeps a change for after release instead of saving it", () => {
    // The window manager's first moves must not replace the saved arrangement before the
    // starting window has read it.
    const { timers, saved, autosave } = setup(undefined, true);
    autosave.changed();
    timers.advance(5000);
    expect(saved).toEqual([]);
    autosave.release();
    timers.advance(699);
    expect(saved).toEqual([]);
    timers.advance(1);
    expect(saved).toEqual([SESSION_LAYOUT]);
    autosave.release();
    timers.advance(5000);
    expect(saved).toHaveLength(1);
  });

  it("saves nothing after release when nothing changed while held, nor once quitting came first", () => {
    const quiet = setup(undefined, true);
    quiet.autosave.release();
    quiet.timers.advance(5000);
    expect(quiet.saved).toEqual([]);

    const quitting = setup(undefined, true);
    quitting.autosave.changed();
    quitting.autosave.suspend();
    quitting.autosave.release();
    quitting.timers.advance(5000);
    expect(quitting.saved).toEqual([]);
  });

  it("saves nothing once quitting suspended it, neither what waited nor later changes", () => {
    const { timers, saved, autosave } = setup();
    autosave.changed();
    timers.advance(300);
    autosave.suspend();
    timers.advance(1000);
    autosave.changed();
    timers.advance(1000);
    expect(saved).toEqual([]);
    expect(autosave.pending).toBe(false);
  });

  it("reports a failing save once, and again only after a save worked in between", async () => {
    let fail = true;
    const { timers, failures, autosave } = setup(async () => {
      if (fail) throw new Error("no claimed windows to save");
      return null;
    });
    for (let i = 0; i < 3; i++) {
      autosave.changed();
      timers.advance(700);
      await settle();
    }
    expect(failures).toEqual(["no claimed windows to save"]);
    fail = false;
    autosave.changed();
    timers.advance(700);
    await settle();
    fail = true;
    autosave.changed();
    timers.advance(700);
    await settle();
    expect(failures).toEqual(["no claimed windows to save", undefined, "no claimed windows to save"]);
  });
});
