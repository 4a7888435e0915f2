import { describe, expect, it } from "vitest";
import { readLine } from "./jobStrip";

describe("what a progress line says", () => {
  it.each([
    ["2/3 · Detecting speakers…", { phase: "2/3" }],
    ["Detecting speakers…", {}],
    ["Detecting speakers · downloading models (first run)…", { note: "firstRunModels" }],
    ["Still downloading: Detecting speakers", {}],
    ["detecting speakers · downloading", {}],
    ["PROG 2 3", { progress: { done: 2, total: 3 } }],
    ["PROG 39 40", { progress: { done: 39, total: 40 } }],
    ["PROG 0 1", { progress: { done: 0, total: 1 } }],
    ["PROG 4 3", {}],
    ["PROG 1 0", {}],
    ["PROG 1", {}],
    ["PROG 1 2 3", {}],
    ["PROG -1 3", {}],
    ["PROGRESS 1 2", {}],
    ["xPROG 1 2", {}],
    ["SPEAKERS 2", {}],
    ["Speaker detection unavailable (diarizer exited 1) — transcript only.", { note: "noSpeakers" }],
  ])("%j reads as %j", (line, reading) => {
    expect(readLine(line)).toEqual(reading);
  });
});
