import { describe, expect, it } from "vitest";
import { countCsvBytes } from "./csvCount";
import { earlyCount, parseCsv } from "./csvParse";

const utf8 = (text: string) => new TextEncoder().encode(text);

// What the parse itself counts: the figures the early count must give whenever it gives any.
function parsed(text: string): { rows: number; columns: number } {
  const { rows, columns } = parseCsv(text, () => undefined);
  return { rows, columns };
}

describe("counting a CSV file's rows from its bytes", () => {
  it.each([
    ["an empty file", ""],
    ["a byte-order mark alone", "\ufeff"],
    ["one line break", "\n"],
    ["one Windows line break", "\r\n"],
    ["two line breaks", "\n\n"],
    ["one row, no line break", "a,b,c"],
    ["one row ending in a break", "a,b,c\n"],
    ["a separator at the very end", "a,\nb"],
    ["an empty last line", "a\nb\n\n"],
    ["every kind of line ending", "a,b\r\nc,d\re,f\ng,h"],
    ["quoted line breaks of every kind", "id,note\n1,\"one\r\ntwo\rthree\nfour\"\n2,x\n"],
    ["doubled quotes, one at a cell's end", "\"a \"\"b\"\"\",\"\"\"\",c\n"],
    ["a quote inside an unquoted cell", "ab\"c,d\ne\"f\n"],
    ["a quoted cell at the file's end", "a,\"b\nc\""],
    ["ragged rows", "a\nb,c,d\ne,f\n"],
    ["a byte-order mark before a quoted first cell", "\ufeff\"x\ny\",z\n"],
    ["two byte-order marks", "\ufeff\ufeff\"x\ny\",z\n"],
    ["semicolons", "a;b;c\n1;\"2;3\";4\n5;6;7\n"],
    ["tabs", "a\tb\n\"c\td\"\te\n"],
    ["text beyond ASCII", "é,ü\n\"日本\n語\",😀\n"],
  ])("counts %s as the parser does", (_name, text) => {
    const count = earlyCount(utf8(text));
    expect(count).toEqual(parsed(text));
  });

  it.each([
    ["a quote left open", "a,\"b\nc\n"],
    ["a quote closed before other text", "\"a\"b,c\nd\n"],
    ["a quote closed before spaces", "\"a\"  ,b\nc\n"],
  ])("gives no count for %s, which waits for the parse", (_name, text) => {
    expect(earlyCount(utf8(text))).toBeUndefined();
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
