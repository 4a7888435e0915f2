// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../ipc", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

const shell = await import("./shell");

// The arguments each wrapper sends must be what the native handlers read.
describe("shell plugin calls", () => {
  beforeEach(() => {
    invoke.mockReset();
    invoke.mockResolvedValue(null);
  });

  it("sends each command its arguments", async () => {
    await shell.openDialog({ multiple: true, filters: [{ name: "Notes", extensions: ["md"] }] });
    await shell.saveDialog({ defaultPath: "/w/a.md" });
    await shell.messageDialog("Saved", { kind: "info" });
    await shell.openUrl("https://example.com");
    await shell.revealItemInDir("/w/a.md");
    await shell.exitApp();
    await shell.emitEvent("notes:saved");
    await shell.emitTo("main-2", "notes:ping", { n: 1 });
    await shell.closeWindow();
    await shell.closeWindow("main-2");
    await shell.setTitle("notes");
    await shell.setTitle("other", "main-2");
    expect(invoke.mock.calls).toEqual([
      ["plugin:dialog|open", { options: { multiple: true, filters: [{ name: "Notes", extensions: ["md"] }] } }],
      ["plugin:dialog|save", { options: { defaultPath: "/w/a.md" } }],
      ["plugin:dialog|message", { message: "Saved", kind: "info" }],
      ["plugin:opener|open_url", { url: "https://example.com" }],
      ["plugin:opener|reveal_item_in_dir", { paths: ["/w/a.md"] }],
      ["plugin:process|exit", { code: 0 }],
      ["plugin:event|emit", { event: "notes:saved", payload: null }],
      ["plugin:event|emit_to", { target: { kind: "AnyLabel", label: "main-2" }, event: "notes:ping", payload: { n: 1 } }],
      ["plugin:window|close", {}],
      ["plugin:window|close", { label: "main-2" }],
      ["plugin:window|set_title", { value: "notes" }],
      ["plugin:window|set_title", { label: "main-2", value: "other" }],
    ]);
  });

  it("asks and confirms through message boxes", async () => {
    const cases: Array<[() => Promise<boolean>, unknown, string, boolean]> = [
      [() => shell.askDialog("Delete?"), "YesNo", "Yes", true],
      [() => shell.askDialog("Delete?"), "YesNo", "No", false],
      [() => shell.askDialog("Delete?", { yesLabel: "Delete", noLabel: "Keep" }), { OkCancelCustom: ["Delete", "Keep"] }, "Delete", true],
      [() => shell.askDialog("Delete?", { yesLabel: "Delete", noLabel: "Keep" }), { OkCancelCustom: ["Delete", "Keep"] }, "Keep", false],
      [() => shell.confirmDialog("Go on?"), "OkCancel", "Ok", true],
      [() => shell.confirmDialog("Go on?"), "OkCancel", "Cancel", false],
      [() => shell.confirmDialog("Go on?", { okLabel: "Move" }), { OkCancelCustom: ["Move", "Cancel"] }, "Move", true],
    ];
    for (const [ask, buttons, answer, expected] of cases) {
      invoke.mockReset();
      invoke.mockResolvedValue(answer);
      expect(await ask()).toBe(expected);
      expect(invoke).toHaveBeenCalledWith("plugin:dialog|message", expect.objectContaining({ buttons }));
    }
  });
});
