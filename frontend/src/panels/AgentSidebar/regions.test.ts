// @vitest-environment node
import { describe, expect, it } from "vitest";
import { RegionStore, pushRegions, sendToPad } from "./regions";

function store() {
  let n = 0;
  return new RegionStore(() => `r${++n}`);
}

const rect = { x: 1, y: 2, w: 30, h: 40 };
const pic = (base64: string) => ({ base64, width: 30, height: 40 });

function recorder() {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    return null;
  };
  return { calls, invoke };
}

describe("region list", () => {
  it("pushes the newest picture and the whole list after each capture and removal", async () => {
    const s = store();
    const { calls, invoke } = recorder();
    s.add(pic("AAA"), "notes.md", rect);
    s.add(pic("BBB"), "page.html", rect);
    await pushRegions(invoke, s);
    expect(calls).toEqual([
      { cmd: "mcp_bridge_set_region_png", args: { base64: "BBB" } },
      {
        cmd: "mcp_bridge_set_regions_array",
        args: {
          regions: [
            { id: "r1", index: 1, source: "notes.md", base64: "AAA" },
            { id: "r2", index: 2, source: "page.html", base64: "BBB" },
          ],
        },
      },
    ]);

    // Removing the newest makes the one before it current; an agent's "region 2" keeps its number.
    calls.length = 0;
    s.add(pic("CCC"), "notes.md", rect);
    s.remove("r3");
    s.remove("r1");
    await pushRegions(invoke, s);
    expect(calls[0]).toEqual({ cmd: "mcp_bridge_set_region_png", args: { base64: "BBB" } });
    expect(calls[1]!.args.regions).toEqual([{ id: "r2", index: 2, source: "page.html", base64: "BBB" }]);

    // The last removal clears both: a null picture and an empty array.
    calls.length = 0;
    s.remove("r2");
    await pushRegions(invoke, s);
    expect(calls).toEqual([
      { cmd: "mcp_bridge_set_region_png", args: { base64: null } },
      { cmd: "mcp_bridge_set_regions_array", args: { regions: [] } },
    ]);
    // Numbering starts again once the list was empty.
    expect(s.add(pic("DDD"), "a", rect).index).toBe(1);
  });

  it("a failing setter does not stop the other one", async () => {
    const s = store();
    s.add(pic("AAA"), "a", rect);
    const seen: string[] = [];
    await pushRegions(async (cmd) => {
      seen.push(cmd);
      if (cmd === "mcp_bridge_set_region_png") throw new Error("bridge gone");
      return null;
    }, s);
    expect(seen).toEqual(["mcp_bridge_set_region_png", "mcp_bridge_set_regions_array"]);
  });

  it("tells listeners about changes, and only about real ones", () => {
    const s = store();
    let changes = 0;
    const stop = s.subscribe(() => changes++);
    s.add(pic("A"), "a", rect);
    expect(s.remove("nope")).toBe(false);
    s.clear();
    s.clear();
    stop();
    s.add(pic("B"), "b", rect);
    expect(changes).toBe(2);
  });
});

describe("sending a region to the pad", () => {
  it.each([
    ["iVBORw0KGgo=", "iVBORw0KGgo="],
    ["data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo="],
  ])("sends %s as plain Base64 with the tab's title", async (base64, png) => {
    const calls: unknown[] = [];
    const seq = await sendToPad(async (cmd, args) => (calls.push([cmd, args]), 3), { base64, source: "Report <1>.pdf" });
    expect(seq).toBe(3);
    expect(calls).toEqual([["pad_handoff_set", { png, source: "Report <1>.pdf" }]]);
  });

  it("refuses an answer that is no number", async () => {
    await expect(sendToPad(async () => null, { base64: "x", source: "" })).rejects.toThrow("no number");
  });
});
