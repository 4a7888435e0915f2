import { describe, expect, it } from "vitest";
import { ProgressBar, charCount, confirmPositions, confirmed, escapeHtml, megabytes, printPage, relayCredential, type RelayProgress } from "./relay";
import type { Timers } from "./timers";

class FakeTimers implements Timers {
  time = 0;
  private queue: { at: number; fn: () => void; id: number }[] = [];
  private next = 1;
  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.queue.push({ at: this.time + ms, fn, id });
    return id;
  }
  clearTimeout(handle: unknown): void {
    this.queue = this.queue.filter((q) => q.id !== handle);
  }
  now(): number {
    return this.time;
  }
  advance(ms: number): void {
    this.time += ms;
    const due = this.queue.filter((q) => q.at <= this.time);
    this.queue = this.queue.filter((q) => q.at > this.time);
    for (const q of due) q.fn();
  }
}

const event = (sentBytes: number, totalBytes: number, part: number, parts: number, kind = "backup", ws = "w1"): RelayProgress => ({
  ws, kind, sentBytes, totalBytes, part, parts,
});

describe("relay helpers", () => {
  it("shows sizes in megabytes with one decimal", () => {
    const cases: [number, string][] = [
      [0, "0.0"],
      [1048576, "1.0"],
      [1572864, "1.5"],
      [209715200 + 28, "200.0"],
      [104857, "0.1"],
    ];
    for (const [bytes, shown] of cases) expect(megabytes(bytes)).toBe(shown);
  });

  it("asks back four different words and accepts them typed loosely", () => {
    let seed = 7;
    const random = () => ((seed = (seed * 48271) % 2147483647) / 2147483647);
    for (let round = 0; round < 50; round++) {
      const positions = confirmPositions(12, 4, random);
      expect(positions).toHaveLength(4);
      expect(new Set(positions).size).toBe(4);
      expect([...positions].sort((a, b) => a - b)).toEqual(positions);
      for (const p of positions) expect(p >= 0 && p < 12).toBe(true);
    }
    const words = "legal winner thank year wave sausage worth useful legal winner thank yellow".split(" ");
    const cases: [string[], boolean][] = [
      [["winner", "year", "worth", "yellow"], true],
      [[" Winner ", "YEAR", "worth", "yellow"], true],
      [["winner", "year", "worth", "thank"], false],
      [["winner", "year", "worth"], false],
    ];
    for (const [typed, ok] of cases) expect(confirmed(words, [1, 3, 6, 11], typed)).toBe(ok);
  });

  it("escapes every text of the printed page", () => {
    expect(escapeHtml(`<b a="x">&'`)).toBe("&lt;b a=&quot;x&quot;&gt;&amp;&#39;");
    const html = printPage({ product: "Corvane <Pro>", title: "T&T", explanation: "<script>x()</script>", date: "1/2/2026", lang: "en" }, "abandon about");
    expect(html).not.toContain("<script>");
    expect(html).toContain("&lt;script&gt;");
    expect(html).toContain("<li>1. abandon</li><li>2. about</li>");
    expect(html).toContain("Corvane &lt;Pro&gt;");
  });

  it("counts characters, not bytes or UTF-16 units", () => {
    const cases: [string, number][] = [
      ["", 0],
      ["abc", 3],
      ["é".repeat(4000), 4000],
      ["한".repeat(10), 10],
      ["😀😀", 2],
    ];
    for (const [text, n] of cases) expect(charCount(text)).toBe(n);
  });

  it("keeps the credential in memory, trimmed", () => {
    relayCredential.set("  tok-1 \n");
    expect(relayCredential.get()).toBe("tok-1");
    relayCredential.set("");
    expect(relayCredential.get()).toBe("");
  });
});

describe("the upload bar", () => {
  it("shows while an upload runs and hides 1.2 s after the last byte", () => {
    const timers = new FakeTimers();
    const drawn: (number | undefined)[] = [];
    const bar = new ProgressBar(() => "w1", "backup", (p) => drawn.push(p), timers);
    bar.take(event(0, 100, 0, 3));
    bar.take(event(40, 100, 1, 3));
    bar.take(event(40, 100, 1, 3, "sidecar"));
    bar.take(event(40, 100, 1, 3, "backup", "other"));
    bar.take(event(100, 100, 3, 3));
    expect(drawn).toEqual([0, 40, 100]);
    timers.advance(1199);
    expect(bar.shown).toBe(100);
    timers.advance(1);
    expect(bar.shown).toBeUndefined();
    expect(drawn.at(-1)).toBeUndefined();
  });

  it("an empty upload ends only with its second event, and a new upload keeps the bar", () => {
    const timers = new FakeTimers();
    const drawn: (number | undefined)[] = [];
    const bar = new ProgressBar(() => undefined, "backup", (p) => drawn.push(p), timers);
    bar.take(event(0, 0, 0, 1));
    timers.advance(5000);
    expect(bar.shown).toBe(0);
    bar.take(event(0, 0, 1, 1));
    timers.advance(600);
    bar.take(event(0, 10, 0, 1, "backup", "any"));
    timers.advance(2000);
    expect(bar.shown).toBe(0);
  });
});
