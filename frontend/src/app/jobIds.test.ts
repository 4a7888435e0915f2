// @vitest-environment node
import { describe, expect, it } from "vitest";
import { jobIdSource, MAX_JOB_ID } from "./jobIds";

describe("job ids", () => {
  it("are the milliseconds times 1000, counting up within one millisecond", () => {
    const clock = [1766102400123, 1766102400123, 1766102400123, 1766102400124];
    const next = jobIdSource(() => clock.shift()!);
    expect([next(), next(), next(), next()]).toEqual([1766102400123000, 1766102400123001, 1766102400123002, 1766102400124000]);
  });

  it("never repeat when the clock steps back", () => {
    const clock = [1766102400500, 1766102400100, 1766102400100];
    const next = jobIdSource(() => clock.shift()!);
    expect([next(), next(), next()]).toEqual([1766102400500000, 1766102400500001, 1766102400500002]);
  });

  it("stay exact integers for the native side", () => {
    const next = jobIdSource(() => Date.now());
    const id = next();
    expect(Number.isSafeInteger(id)).toBe(true);
    expect(id).toBeLessThan(2 ** 53);
    expect(() => jobIdSource(() => MAX_JOB_ID / 1000 + 1)()).toThrow("job id out of range");
  });
});
