import { describe, expect, it, vi } from "vitest";
import { countCsvBytes, takeKnownCount } from "./csvCount";
import { mountCsvHead } from "./csvHead";
import { earlyCount, guessDelimiter, parseCsv } from "./csvParse";
import countCases from "../../../../tests/data/csv_counts.json";

const utf8 = (text: string) => new TextEncoder().encode(text);

// What the parse itself counts: the figures the early count must give whenever it gives any.
function parsed(text: string): { rows: number; columns: number } {
  const { rows, columns } = parseCsv(text, () => undefined);
  return { rows, columns };
}

describe("counting a CSV file's rows from its bytes", () => {
  // The cases the app's own counter is checked against as well: what the parser makes of each,
  // or null where the parser would have to guess.
  it.each(countCases.map((c) => [c.name, c] as const))("%s", (_name, { text, delimiter, count }) => {
    expect(guessDelimiter(text)).toBe(delimiter);
    expect(earlyCount(utf8(text)) ?? null).toEqual(count);
    if (count) expect(parsed(text)).toEqual(count);
  });

  it("gives no count for UTF-16", () => {
    expect(earlyCount(Uint8Array.of(0xff, 0xfe, 0x61, 0x00, 0x0a, 0x00))).toBeUndefined();
  });

  it("agrees with the parser on random texts of separators, quotes and line breaks", () => {
    // A fixed seed: a failure names the text that shows it.
    let seed = 12345;
    const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
    const alphabet = ["a", "b", ",", ",", "\"", "\"", "\n", "\r", "\r\n", " ", ";", "é"];
    let counted = 0;
    for (let n = 0; n < 4000; n += 1) {
      const length = Math.floor(random() * 30);
      let text = "";
      for (let k = 0; k < length; k += 1) text += alphabet[Math.floor(random() * alphabet.length)];
      const count = earlyCount(utf8(text));
      if (count === undefined) continue;
      counted += 1;
      expect({ text, ...count }).toEqual({ text, ...parsed(text) });
    }
    // Most texts are regular enough to be counted early.
    expect(counted).toBeGreaterThan(1500);
  });

  it("takes the separator the parse settles on, from the file's first part only", () => {
    // Semicolons on the first lines, commas later: the parse guesses from its first slice.
    const lines = ["a;b;c"];
    for (let i = 0; i < 20000; i += 1) lines.push(i < 10 ? `${i};"x,y";z` : `${i},"p;q",r,s,t`);
    const text = lines.join("\n");
    expect(earlyCount(utf8(text))).toEqual({ rows: 20001, columns: 3 });
    expect(parsed(text)).toEqual({ rows: 20001, columns: 3 });
    expect(countCsvBytes(utf8("a,b;c\n"), 0x3b)).toEqual({ rows: 1, columns: 2 });
  });
});

describe("the app's count shown with a file's first rows", () => {
  const options = { zoom: 1, theme: "light" as const };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("asks with the separator of the head and shows the count when it comes", async () => {
    const container = document.createElement("div");
    const asked: [string, string][] = [];
    let answer: (count: { rows: number; columns: number } | null) => void = () => {};
    const remove = mountCsvHead(container, "/w/t.csv", "a;b;c\n1;2;3\n4;5", options, (path, delimiter) => {
      asked.push([path, delimiter]);
      return new Promise((resolve) => (answer = resolve));
    })!;
    expect(asked).toEqual([]);
    // Asked once the first rows are on their way to the screen (a frame and a turn later).
    await vi.waitFor(() => expect(asked).toEqual([["/w/t.csv", ";"]]), { timeout: 10_000 });
    const status = container.querySelector(".cv-sheet-status")!;
    expect(status.textContent).toBe("reading…");
    answer({ rows: 50_000, columns: 3 });
    await vi.waitFor(() => expect(status.textContent).toBe(`${(50_000).toLocaleString()} rows × 3 columns`), { timeout: 10_000 });
    // The view that takes over finds the count, once.
    expect(takeKnownCount("/w/t.csv")).toEqual({ rows: 50_000, columns: 3 });
    expect(takeKnownCount("/w/t.csv")).toBeUndefined();
    remove();
  });

  it.each([
    ["no count", async () => null],
    ["a failed count", async () => Promise.reject(new Error("Failed to read file"))],
  ])("keeps reading with %s", async (_name, answer) => {
    const container = document.createElement("div");
    let asked = false;
    mountCsvHead(container, "/w/u.csv", "a,b\n1,2\n3,4", options, () => {
      asked = true;
      return answer();
    });
    await vi.waitFor(() => expect(asked).toBe(true), { timeout: 10_000 });
    await settle();
    expect(container.querySelector(".cv-sheet-status")!.textContent).toBe("reading…");
    expect(takeKnownCount("/w/u.csv")).toBeUndefined();
  });
});
