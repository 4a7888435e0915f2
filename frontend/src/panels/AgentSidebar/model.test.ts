// @vitest-environment node
import { describe, expect, it } from "vitest";
import { hyperframesLine, hyperframesPending, memoReadByAgent, providerLine, providerScope, scopeFrom, type ProviderStatus } from "./model";

const row = (over: Partial<ProviderStatus>): ProviderStatus => ({
  provider: "claude_code",
  label: "Claude Code",
  config_path: "/h/.claude.json",
  installed: false,
  registered_binary: null,
  error: null,
  ...over,
});

describe("agent sidebar rules", () => {
  it("shows a provider's error, else where its entry points, else its settings file", () => {
    const cases: [Partial<ProviderStatus>, string, string][] = [
      [{}, "/h/.claude.json", "full"],
      [{ installed: true, registered_binary: "/usr/bin/corvane", registered_scope: "viewer" }, "→ /usr/bin/corvane", "viewer"],
      [{ installed: true, registered_binary: "/usr/bin/corvane" }, "→ /usr/bin/corvane", "full"],
      [{ installed: true, registered_binary: "/x", error: "parse .claude.json: bad" }, "parse .claude.json: bad", "full"],
    ];
    for (const [over, line, scope] of cases) {
      expect(providerLine(row(over))).toBe(line);
      expect(providerScope(row(over))).toBe(scope);
    }
  });

  it("asks HyperFrames again only while a composition has no render", () => {
    const stats = { compositions: 2, outputs: 1, paired: 1 };
    expect(hyperframesPending({ detected: true, orphan_compositions: ["/w/c/b.html"], stats })).toBe(true);
    expect(hyperframesPending({ detected: true, orphan_compositions: [], orphan_outputs: ["/w/r/x.mp4"], stats })).toBe(false);
    expect(hyperframesPending({ detected: false, reason: "no hyperframes.json found within 2 directory levels of workspace root" })).toBe(false);
    expect(hyperframesLine({ detected: true, orphan_compositions: ["/w/c/b.html"], stats })).toBe("HyperFrames: 2 compositions · 1 render · 1 waiting for a render");
    expect(hyperframesLine({ detected: false })).toBeUndefined();
  });

  it("reads scope flags with the bridge's defaults for anything missing", () => {
    expect(scopeFrom(null)).toEqual({ file: true, workspace: true, text: false, html: false, element: false, region: false });
    expect(scopeFrom({ file: false, region: true, text: "yes" })).toEqual({ file: false, workspace: true, text: false, html: false, element: false, region: true });
  });

  it("marks the memo read only when an agent read its latest edit", () => {
    const memo = { current: "use tabs", editedAt: 5, readAt: 7, editSeq: 2, readSeq: 2, history: [] };
    expect(memoReadByAgent(memo)).toBe(true);
    expect(memoReadByAgent({ ...memo, editSeq: 3 })).toBe(false);
    expect(memoReadByAgent({ ...memo, current: "  " })).toBe(false);
    expect(memoReadByAgent({ ...memo, readAt: 0, readSeq: 0, editSeq: 0 })).toBe(false);
  });
});
