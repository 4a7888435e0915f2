// @vitest-environment node
import { describe, expect, it } from "vitest";
import { argBool, argInt, argNumber, argPane, argRect, argText, argTrimmed, asArgs } from "./args";

describe("reading an agent's args", () => {
  it.each([
    [{ v: "text" }, "text"],
    [{ v: 42 }, "42"],
    [{ v: 1.5 }, "1.5"],
    [{ v: -0 }, "0"],
    [{ v: "" }, ""],
    [{ v: null }, "fallback"],
    [{}, "fallback"],
    [{ v: true }, "fallback"],
    [{ v: Number.NaN }, "fallback"],
    [{ v: { a: 1 } }, "fallback"],
    [{ v: ["x"] }, "fallback"],
  ])("text of %j", (args, expected) => {
    expect(argText(args, "v", "fallback")).toBe(expected);
  });

  it("trims text, numbers included", () => {
    expect(argTrimmed({ s: "  h1 \n" }, "s")).toBe("h1");
    expect(argTrimmed({ s: 7 }, "s")).toBe("7");
  });

  it.each([
    [{ v: 3 }, 3],
    [{ v: " 2.5 " }, 2.5],
    [{ v: "" }, 9],
    [{ v: "x" }, 9],
    [{ v: null }, 9],
    [{ v: Number.POSITIVE_INFINITY }, 9],
    [{ v: false }, 9],
  ])("number of %j", (args, expected) => {
    expect(argNumber(args, "v", 9)).toBe(expected);
  });

  it.each([
    [{ limit: 5000 }, 1000],
    [{ limit: 0 }, 1],
    [{ limit: -3 }, 1],
    [{ limit: 12.9 }, 12],
    [{ limit: "40" }, 40],
    [{}, 200],
    [{ limit: null }, 200],
  ])("whole number kept within bounds from %j", (args, expected) => {
    expect(argInt(args, "limit", 200, 1, 1000)).toBe(expected);
  });

  it.each([
    [{ b: true }, true],
    [{ b: false }, false],
    [{ b: null }, true],
    [{ b: "false" }, true],
    [{ b: 0 }, true],
  ])("flag of %j", (args, expected) => {
    expect(argBool(args, "b", true)).toBe(expected);
  });

  it.each([
    [{ pane: "left" }, "left"],
    [{ pane: "right" }, "right"],
    [{ pane: "middle" }, "active"],
    [{}, "active"],
  ])("pane of %j", (args, expected) => {
    expect(argPane(args)).toBe(expected);
  });

  it("reads a rectangle member by member, absent when not given", () => {
    expect(argRect({ r: { x: 1, y: "2", w: null } }, "r")).toEqual({ x: 1, y: 2, w: 0, h: 0 });
    expect(argRect({ r: null }, "r")).toBeUndefined();
    expect(argRect({}, "r")).toBeUndefined();
  });

  it.each([null, 3, "x", [1], undefined])("takes %j as empty args", (value) => {
    expect(asArgs(value)).toEqual({});
  });
});
