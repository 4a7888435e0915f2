// @vitest-environment node
import { describe, expect, it } from "vitest";
import { ChatIntake, injectKey, type IncomingMessage } from "./intake";

function setup(options: { workspace?: string; stored?: Record<string, string> } = {}) {
  const store = new Map(Object.entries(options.stored ?? {}));
  const appended: IncomingMessage[] = [];
  const workspace = options.workspace;
  const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
  const intake = new ChatIntake({ workspace: () => workspace, storage, now: () => 1000, append: (m) => appended.push(m) });
  return { intake, appended, store };
}

describe("chat intake", () => {
  it("ignores payloads without content or for another workspace, and drops repeated ids", () => {
    const { intake, appended } = setup({ workspace: "/w/a" });
    intake.allowOnce();
    const cases: [unknown, string][] = [
      [null, "ignored"],
      ["text", "ignored"],
      [{ role: "note" }, "ignored"],
      [{ content: 42 }, "ignored"],
      [{ content: "x", workspaceRoot: "/w/b" }, "ignored"],
      [{ content: "for a", workspaceRoot: "/w/a", id: "m1" }, "appended"],
      [{ content: "again", id: "m1" }, "duplicate"],
      [{ content: "no id" }, "appended"],
      [{ content: "no id" }, "appended"],
    ];
    for (const [payload, outcome] of cases) expect(intake.receive(payload), JSON.stringify(payload)).toBe(outcome);
    expect(appended.map((m) => m.content)).toEqual(["for a", "no id", "no id"]);
  });

  it("keeps the roles user and note, shows every other role as the assistant's, and takes ts or now", () => {
    const { intake, appended } = setup();
    intake.allowOnce();
    const cases: [unknown, string][] = [
      ["user", "user"],
      ["note", "note"],
      [" Note ", "note"],
      ["assistant", "assistant"],
      ["system", "assistant"],
      [undefined, "assistant"],
    ];
    for (const [role] of cases) intake.receive({ content: "c", role, ts: role === "user" ? 5 : undefined });
    expect(appended.map((m) => m.role)).toEqual(cases.map(([, shown]) => shown));
    expect(appended.map((m) => m.ts)).toEqual([5, 1000, 1000, 1000, 1000, 1000]);
    expect(appended.every((m) => m.origin === "terminal-cli")).toBe(true);
  });

  it("holds untrusted messages, keeping the newest five, until the person allows them once", () => {
    const { intake, appended } = setup({ workspace: "/w/a" });
    for (let i = 1; i <= 6; i++) expect(intake.receive({ content: `m${i}`, role: "note" })).toBe("pending");
    expect(intake.pending.map((m) => m.content)).toEqual(["m2", "m3", "m4", "m5", "m6"]);
    // Trusted messages never wait.
    expect(intake.receive({ content: "trusted", trusted: true, origin: "app" })).toBe("appended");
    expect(appended).toEqual([{ role: "assistant", content: "trusted", ts: 1000, origin: "app" }]);

    intake.allowOnce();
    expect(intake.pending).toEqual([]);
    expect(appended.slice(1).map((m) => m.content)).toEqual(["m2", "m3", "m4", "m5", "m6"]);
    expect(intake.receive({ content: "later" })).toBe("appended");
  });

  it("stores an always choice under the workspace's key and reads it again when asked", () => {
    const { intake, store, appended } = setup({ workspace: "/w/a" });
    intake.receive({ content: "first" });
    intake.allowAlways();
    expect(store.get("corvane:cli-inject:/w/a")).toBe("always");
    expect(appended.map((m) => m.content)).toEqual(["first"]);

    // A new panel (the choice of the last one forgotten) lets messages through at once.
    const next = setup({ workspace: "/w/a", stored: Object.fromEntries(store) });
    expect(next.intake.receive({ content: "second" })).toBe("appended");

    // Another workspace has its own key; the stored choice is read again on refresh.
    const other = setup({ workspace: "/w/b", stored: Object.fromEntries(store) });
    expect(other.intake.receive({ content: "third" })).toBe("pending");
    other.store.set("corvane:cli-inject:/w/b", "always");
    expect(other.intake.receive({ content: "fourth" })).toBe("pending");
    other.intake.refresh();
    expect(other.intake.receive({ content: "fifth" })).toBe("appended");
  });

  it("blocking empties the pending list and drops later messages while the panel is open", () => {
    const { intake, appended } = setup({ stored: { "corvane:cli-inject:_global": "always" } });
    expect(intake.receive({ content: "through" })).toBe("appended");
    intake.block();
    expect(intake.receive({ content: "dropped" })).toBe("blocked");
    expect(intake.pending).toEqual([]);
    expect(intake.receive({ content: "trusted", trusted: true })).toBe("appended");
    expect(appended.map((m) => m.content)).toEqual(["through", "trusted"]);
  });

  it("names the key after the workspace, or _global without one", () => {
    expect(injectKey("/home/p/notes")).toBe("corvane:cli-inject:/home/p/notes");
    expect(injectKey(undefined)).toBe("corvane:cli-inject:_global");
    expect(injectKey("")).toBe("corvane:cli-inject:_global");
  });
});
