// @vitest-environment node
import { describe, expect, it } from "vitest";
import { defaultSettings } from "./settings";
import { chatDonePing, chatWaitingPing, firstChars, looksLikeInput, sendSessionPing, terminalPing } from "./sessionPing";

describe("session pings", () => {
  it("cuts the chat's answer to 280 characters, never inside one", () => {
    const answer = "😀".repeat(300);
    const ping = chatDonePing(answer, "/w/proj/");
    expect(Array.from(ping.snippet)).toHaveLength(280);
    expect(ping).toMatchObject({ situation: "done", workspaceRoot: "/w/proj/", workspaceName: "proj" });
    expect(firstChars("abc", 280)).toBe("abc");
  });

  it("says what the chat waits for", () => {
    expect(chatWaitingPing("/w/a")).toEqual({ situation: "input", workspaceRoot: "/w/a", workspaceName: "a", snippet: "is waiting for your input" });
    expect(chatWaitingPing(undefined, "write_file").snippet).toBe("wants to run write_file");
    expect(chatWaitingPing(undefined).workspaceRoot).toBe("");
  });

  it.each([
    ["All tests pass.\nDone.", false],
    ["", false],
    ["Should I also update the README?", true],
    ["Apply these changes? [y/N]", true],
    ["Do you want to proceed\n❯ 1. Yes\n  2. No", true],
    ["What next?\n\n", true],
    ["Is it fixed? Yes, it is.", false],
  ])("%j asks for input: %s", (output, input) => {
    expect(looksLikeInput(output)).toBe(input);
    expect(terminalPing(7, "claude", output)).toEqual({
      situation: input ? "input" : "done",
      workspaceRoot: "",
      workspaceName: "claude",
      snippet: output,
      target: "terminal",
      sessionId: 7,
    });
  });

  it("goes out only while the phone folder is on and set", async () => {
    const calls: unknown[] = [];
    const invoke = async (cmd: string, args: Record<string, unknown>) => void calls.push([cmd, args]);
    const ping = chatDonePing("hi", "/w");
    for (const [settings, sent] of [
      [undefined, false],
      [{ ...defaultSettings }, false],
      [{ ...defaultSettings, phoneFolderOn: true, phoneFolder: "  " }, false],
      [{ ...defaultSettings, phoneFolderOn: false, phoneFolder: "/in" }, false],
      [{ ...defaultSettings, phoneFolderOn: true, phoneFolder: "/in" }, true],
    ] as const) {
      expect(await sendSessionPing(invoke, settings, ping)).toBe(sent);
    }
    expect(calls).toEqual([["phone_session_ping", { situation: "done", workspaceRoot: "/w", workspaceName: "w", snippet: "hi" }]]);
    expect(await sendSessionPing(async () => Promise.reject(new Error("x")), { ...defaultSettings, phoneFolderOn: true, phoneFolder: "/in" }, ping)).toBe(false);
  });
});
