// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { readTabText } from "./loader";

describe("a tab's text", () => {
  it.each([
    ["a CSV file the table's worker cannot read (no worker here)", "csv", true],
    ["a CSV file outside the workspace", "csv", false],
    ["a text file", "text", true],
  ] as const)("comes through the app's read for %s", async (_name, kind, inWorkspace) => {
    const readFile = vi.fn(async (path: string) => `text of ${path}`);
    await expect(readTabText("/home/me/ws/t.csv", kind, inWorkspace, readFile)).resolves.toBe("text of /home/me/ws/t.csv");
    expect(readFile).toHaveBeenCalledTimes(1);
  });

  it("reports the app's read's own error when both reads fail", async () => {
    const readFile = vi.fn(async () => Promise.reject(new Error("Failed to read file /home/me/ws/t.csv: Permission denied")));
    await expect(readTabText("/home/me/ws/t.csv", "csv", true, readFile)).rejects.toThrow("Permission denied");
  });
});
