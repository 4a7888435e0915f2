// @vitest-environment node
import { describe, expect, it } from "vitest";
import { openByRanges, parseContentRange, rangeReader, type RangeRead } from "./source";

describe("parseContentRange", () => {
  it.each([
    ["bytes 0-65535/1234567", { begin: 0, end: 65536, total: 1234567 }],
    ["bytes 10-10/11", { begin: 10, end: 11, total: 11 }],
    ["bytes 0-9/*", undefined],
    ["bytes 5-4/10", undefined],
    ["bytes 0-10/10", undefined],
    ["items 0-1/2", undefined],
    [null, undefined],
  ])("%s", (header, expected) => {
    expect(parseContentRange(header)).toEqual(expected);
  });
});

// A file of `size` bytes (byte i holds i % 251) behind a server that honours ranges or not.
function server(size: number, honoursRanges: boolean): { fetcher: typeof fetch; asked: string[] } {
  const file = Uint8Array.from({ length: size }, (_, i) => i % 251);
  const asked: string[] = [];
  const fetcher = (async (_url: string, init?: RequestInit) => {
    const header = new Headers(init?.headers).get("Range") ?? "";
    asked.push(header);
    const match = /bytes=(\d+)-(\d+)/.exec(header);
    if (!honoursRanges || !match) return new Response(file, { status: 200 });
    const begin = Number(match[1]);
    const end = Math.min(size - 1, Number(match[2]));
    return new Response(file.slice(begin, end + 1), {
      status: 206,
      headers: { "Content-Range": `bytes ${begin}-${end}/${size}` },
    });
  }) as typeof fetch;
  return { fetcher, asked };
}

describe("openByRanges", () => {
  it("keeps a large file's length and first chunk and reads later ranges exactly", async () => {
    const { fetcher, asked } = server(300_000, true);
    const read = rangeReader("asset://localhost/w/big.pdf", fetcher);
    const opening = await openByRanges(read, 1024);
    expect("length" in opening && opening.length).toBe(300_000);
    expect("initial" in opening && opening.initial.length).toBe(1024);
    const { bytes } = await read(299_990, 300_000);
    expect([...bytes]).toEqual(Array.from({ length: 10 }, (_, i) => (299_990 + i) % 251));
    expect(asked).toEqual(["bytes=0-1023", "bytes=299990-299999"]);
  });

  it("takes a short file whole", async () => {
    const opening = await openByRanges(rangeReader("asset://localhost/w/a.pdf", server(500, true).fetcher), 1024);
    expect("whole" in opening && opening.whole.length).toBe(500);
  });

  it("takes the whole answer of a server that ignores ranges", async () => {
    const opening = await openByRanges(rangeReader("asset://localhost/w/a.pdf", server(5000, false).fetcher), 1024);
    expect("whole" in opening && opening.whole.length).toBe(5000);
  });

  it("refuses an answer for another range", async () => {
    const read: RangeRead = async () => ({ bytes: new Uint8Array(10), range: { begin: 5, end: 15, total: 100 } });
    await expect(openByRanges(read, 10)).rejects.toThrow(/different range/);
  });

  it("reports a refused address", async () => {
    const fetcher = (async () => new Response("", { status: 403 })) as unknown as typeof fetch;
    await expect(openByRanges(rangeReader("asset://localhost/w/a%20b.pdf", fetcher))).rejects.toThrow("cannot read /w/a b.pdf: 403");
  });
});
