import { describe, expect, it } from "vitest";
import {
  cliDoneNotice,
  freeTabIndex,
  payloadBytes,
  persistence,
  scrollbackText,
  sessionName,
  sessionsToReattach,
  tabTitle,
  tmuxNameFor,
  workspaceSha8,
  type WorkspacePane,
} from "./model";

const pane = (session: string, tab: number, p: number, current: boolean, sid: number | null): WorkspacePane => ({
  session,
  sha8: "",
  tab_idx: tab,
  pane_idx: p,
  cwd: "",
  cmd: "",
  last_activity: 0,
  is_current: current,
  pty_sid: sid,
  workspace_path: null,
});

describe("terminal panel model", () => {
  it("names sessions with the native side's fingerprint", () => {
    expect(workspaceSha8("/tmp/ws")).toBe("b011ea26");
    expect(workspaceSha8("/tmp/cafe\u0301")).toBe(workspaceSha8("/tmp/caf\u00e9"));
    expect(sessionName("b011ea26", 2, 0)).toBe("corvane-b011ea26-tab2-pane0");
    expect(tmuxNameFor("tmux", true, "/tmp/ws", 1)).toBe("corvane-b011ea26-tab1-pane0");
    expect(tmuxNameFor("direct", true, "/tmp/ws", 1)).toBeNull();
    expect(tmuxNameFor("tmux", false, "/tmp/ws", 1)).toBeNull();
    expect(tmuxNameFor("tmux", true, undefined, 1)).toBeNull();
  });

  it("reads the persistence setting with tmux as the default", () => {
    expect(persistence({ getItem: () => null })).toBe("tmux");
    expect(persistence({ getItem: () => "direct" })).toBe("direct");
    expect(persistence({ getItem: () => "bogus" })).toBe("tmux");
  });

  it("re-attaches only this workspace's unheld first panes, in tab order", () => {
    const chosen = sessionsToReattach([
      pane("c-tab2", 2, 0, true, null),
      pane("c-tab0", 0, 0, true, null),
      pane("held", 1, 0, true, 7),
      pane("split", 3, 1, true, null),
      pane("other", 0, 0, false, null),
    ]);
    expect(chosen.map((p) => p.session)).toEqual(["c-tab0", "c-tab2"]);
    expect(freeTabIndex([0, 2, 1, 4])).toBe(3);
  });

  it("keeps payload bytes undecoded, split characters included", () => {
    const first = payloadBytes([0x68, 0xc3]);
    const second = payloadBytes([0xa9, 300]);
    expect(Array.from(first)).toEqual([0x68, 0xc3]);
    expect(Array.from(second)).toEqual([0xa9, 300 & 0xff]);
    const joined = new Uint8Array([...first, ...second.slice(0, 1)]);
    expect(new TextDecoder().decode(joined)).toBe("h\u00e9");
    expect(payloadBytes("nope").length).toBe(0);
  });

  it("titles tabs and words agent notices", () => {
    expect(tabTitle(0, null, false)).toBe("Terminal 1");
    expect(tabTitle(1, " claude ", true)).toBe("claude (ended)");
    expect(cliDoneNotice({ sessionId: 4 }, "claude")).toBe("Agent finished in claude");
    expect(cliDoneNotice({ sessionId: 4, text: "Done." }, undefined)).toBe("Agent finished in terminal 4: Done.");
    expect(cliDoneNotice({ sessionId: 4, text: "x".repeat(400) }, "t").length).toBeLessThan(320);
  });

  it("keeps scrollback without trailing blanks", () => {
    expect(scrollbackText(["$ echo hi  ", "hi", "", "  "])).toBe("$ echo hi\r\nhi");
  });
});
