// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cardText, initialCard, nextCard, type ProgressCard } from "./progress";

const run = (...stages: unknown[]): ProgressCard => stages.reduce<ProgressCard>((card, stage) => nextCard(card, stage), initialCard);

describe("the conversion card", () => {
  it("offers Cancel only once a conversion reported 30 s, and keeps offering it", () => {
    expect(run("starting", "hashing", "converting:0", "converting:29").cancellable).toBe(false);
    expect(run("converting:29.9").cancellable).toBe(false);
    expect(run("converting:30").cancellable).toBe(true);
    const later = run("converting:31", "converting:5");
    expect(later).toMatchObject({ stage: "converting", seconds: 5, cancellable: true });
    expect(cardText(later)).toBe("Converting with LibreOffice… 5 s");
  });

  it("stops at cancelled: later stages change nothing and Cancel goes away", () => {
    const cancelled = run("converting:45", "cancelled");
    expect(cancelled).toMatchObject({ stage: "cancelled", cancellable: false });
    expect(run("converting:45", "cancelled", "converting:50", "starting")).toEqual(cancelled);
  });

  it("a cached copy needs no conversion and no Cancel", () => {
    expect(run("starting", "hashing", "cached")).toMatchObject({ stage: "cached", cancellable: false });
  });

  it.each([["converting:"], ["converting:abc"], ["converting:-3"], ["done"], [42], [null]])("ignores the stage %j", (stage) => {
    const before = run("converting:12");
    expect(nextCard(before, stage)).toEqual(before);
  });
});
