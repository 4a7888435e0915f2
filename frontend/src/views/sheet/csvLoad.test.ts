import { describe, expect, it, vi } from "vitest";
import { adoptCsvLoad, CsvReadRefused, readCsvText, startCsvJob } from "./csvLoad";
import { decodeCsvBytes, parseAndPost, parseCsv, serveCsvRequest, type CsvReply, type CsvRequest } from "./csvParse";
import { dropRows, packRows, packedRowCount, RowStore } from "./csvRows";
import { Grid } from "./grid";

// A worker that runs the real request handling on the page, answering asynchronously as a
// worker does; `fetcher` stands for the local-file address.
class PageWorker {
  onmessage: ((event: MessageEvent<CsvReply>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  terminated = false;
  constructor(private readonly fetcher: typeof fetch) {}
  postMessage(request: CsvRequest): void {
    setTimeout(() => {
      void serveCsvRequest(request, (reply) => {
        if (!this.terminated) this.onmessage?.({ data: reply } as MessageEvent<CsvReply>);
      }, this.fetcher);
    }, 0);
  }
  terminate(): void {
    this.terminated = true;
  }
}

function served(body: Uint8Array | string, status = 200): typeof fetch {
  const init: BodyInit = typeof body === "string" ? body : body.slice().buffer;
  return (async () => new Response(status === 200 ? init : null, { status })) as unknown as typeof fetch;
}

function rowsOf(replies: CsvReply[]): string[][] {
  const store = new RowStore();
  for (const reply of replies) if (reply.type === "rows") store.appendPacked(reply.rows);
  return Array.from({ length: store.length }, (_, r) => store.row(r));
}

async function serve(request: CsvRequest, fetcher: typeof fetch): Promise<CsvReply[]> {
  const replies: CsvReply[] = [];
  await serveCsvRequest(request, (reply) => {
    if (reply.type !== "stage") replies.push(reply);
  }, fetcher);
  return replies;
}

const utf8 = (text: string) => new TextEncoder().encode(text);

describe("packed rows", () => {
  const rows = [["id", "note"], ["1", ""], [], ["2", "two\nlines", "extra"], ["é", "😀"]];

  it("read back cell for cell, ragged rows empty past their end", () => {
    const store = new RowStore();
    store.appendPacked(packRows(rows));
    expect(store.length).toBe(5);
    expect(store.columns).toBe(3);
    expect(Array.from({ length: 5 }, (_, r) => store.row(r))).toEqual(rows);
    expect(store.cell(0, 2)).toBe("");
    expect(store.cell(2, 0)).toBe("");
    expect(store.cell(5, 0)).toBe("");
    expect(store.cell(-1, 0)).toBe("");
  });

  it("find each row across plain and packed batches, in any order of reading", () => {
    const store = new RowStore();
    const batches: string[][][] = [];
    for (let b = 0; b < 6; b += 1) batches.push(Array.from({ length: 3 + b }, (_, i) => [`${b}-${i}`, `x${i}`]));
    batches.forEach((batch, b) => (b % 2 ? store.appendRows(batch) : store.appendPacked(packRows(batch))));
    const all = batches.flat();
    expect(store.length).toBe(all.length);
    // Backwards, then jumping about, so no lookup can lean on the one before.
    for (let r = all.length - 1; r >= 0; r -= 1) expect(store.row(r)).toEqual(all[r]);
    for (const r of [20, 0, 32, 7, 7, 31, 3]) expect(store.cell(r, 0)).toBe(all[r][0]);
  });

  it("drop leading rows without losing the cells of the rest", () => {
    const packed = packRows(rows);
    for (let n = 0; n <= rows.length + 1; n += 1) {
      const rest = dropRows(packed, n);
      expect(packedRowCount(rest)).toBe(Math.max(0, rows.length - n));
      const store = new RowStore();
      store.appendPacked(rest);
      expect(Array.from({ length: store.length }, (_, r) => store.row(r))).toEqual(rows.slice(n));
    }
  });

  it("paint only the rows in view, from a grid of 50,000 rows", () => {
    const parent = document.createElement("div");
    document.body.append(parent);
    const grid = new Grid(parent);
    const rows = Array.from({ length: 50_000 }, (_, i) => [String(i), `name ${i}`]);
    for (let i = 0; i < rows.length; i += 5000) grid.appendPacked(packRows(rows.slice(i, i + 5000)));
    grid.scrollToRow(42_000);
    const painted = [...parent.querySelectorAll<HTMLElement>(".cv-grid-cell")].map((cell) => Number(cell.dataset.row));
    expect(painted.length).toBeGreaterThan(0);
    expect(painted.length).toBeLessThan(400);
    expect(painted).toContain(42_000);
    const cell = parent.querySelector<HTMLElement>('.cv-grid-cell[data-row="42000"][data-col="1"]');
    expect(cell?.textContent).toBe("name 42000");
    grid.select({ r: 41_999, c: 0 }, { r: 42_000, c: 1 });
    expect(grid.selectionText()).toBe("41999\tname 41999\n42000\tname 42000");
    grid.destroy();
  });
});

describe("decoding a CSV file's bytes as the app's own read does", () => {
  it.each([
    ["plain UTF-8", utf8("a,é\n"), "a,é\n"],
    ["a UTF-8 byte-order mark dropped", Uint8Array.of(0xef, 0xbb, 0xbf, 0x61, 0x2c, 0x62), "a,b"],
    ["UTF-16 little-endian with its mark", Uint8Array.of(0xff, 0xfe, 0x61, 0, 0x2c, 0, 0x62, 0), "a,b"],
    ["UTF-16 big-endian with its mark", Uint8Array.of(0xfe, 0xff, 0, 0x61, 0, 0x2c, 0, 0x62), "a,b"],
    ["an empty file", new Uint8Array(0), ""],
  ])("%s", (_name, bytes, text) => expect(decodeCsvBytes(bytes)).toEqual({ text }));

  it.each([
    ["a NUL byte early on (a binary file)", utf8("a,b\n\0c")],
    ["invalid UTF-8 (the read would put U+FFFD in)", Uint8Array.of(0x61, 0x2c, 0xe9, 0x0a)],
    ["UTF-16 cut after an odd byte", Uint8Array.of(0xff, 0xfe, 0x61, 0, 0x62)],
    ["UTF-16 with a lone surrogate", Uint8Array.of(0xff, 0xfe, 0x00, 0xd8, 0x61, 0x00)],
  ])("leaves %s to the app's read", (_name, bytes) => expect(decodeCsvBytes(bytes)).toHaveProperty("refused"));
});

describe("the CSV worker's requests", () => {
  // Quoted cells whose line breaks (of both kinds) fall on every side of the parser's slices.
  const quoted = (count: number) => {
    const lines = ["id,note,n"];
    for (let i = 0; i < count; i += 1) lines.push(i % 4 === 0 ? `${i},"multi\r\nline, ""${i}""\nend",${i}` : `${i},plain ${i},${i}`);
    return lines.join("\r\n") + "\r\n";
  };

  it("opens a file: its text first, then every row, then the count", async () => {
    const text = quoted(3000);
    const replies = await serve({ type: "open", url: "asset://localhost/w/t.csv" }, served(utf8(text)));
    expect(replies[0]).toEqual({ type: "text", text });
    const done = replies[replies.length - 1];
    expect(done.type).toBe("done");
    const rows = rowsOf(replies);
    expect(rows.length).toBe(3001);
    expect(done.type === "done" && done.summary.rows).toBe(3001);
    expect(rows[1]).toEqual(["0", "multi\nline, \"0\"\nend", "0"]);
    expect(rows[3000]).toEqual(["2999", "plain 2999", "2999"]);
  });

  it("gives the same rows whatever the slices the parser takes, quoted line breaks cut or not", () => {
    const text = quoted(400);
    const expected: string[][] = [];
    parseCsv(text, (batch) => expected.push(...batch.rows));
    for (const chunkSize of [7, 64, 1000, 1 << 20]) {
      const replies: CsvReply[] = [];
      parseAndPost(text, 0, (reply) => replies.push(reply), chunkSize);
      expect(replies.filter((r) => r.type === "rows").length).toBeGreaterThan(chunkSize < 1000 ? 10 : 0);
      expect(rowsOf(replies)).toEqual(expected);
      expect(expected[400]).toEqual(["399", "plain 399", "399"]);
    }
  });

  it.each([
    ["the address refuses the file", served("", 403)],
    ["the file is gone", served("", 404)],
    ["the address cannot be reached", (async () => Promise.reject(new TypeError("Load failed"))) as unknown as typeof fetch],
    ["the bytes are not plain text", served(Uint8Array.of(0x61, 0x2c, 0xff, 0x0a))],
  ])("refuses, sending no rows, when %s", async (_name, fetcher) => {
    const replies = await serve({ type: "open", url: "asset://localhost/w/.hidden/t.csv" }, fetcher);
    expect(replies.map((r) => r.type)).toEqual(["refused"]);
  });
});

describe("reading a CSV file through its worker", () => {
  const path = "/home/me/ws/data.csv";
  const text = "a,b\n1,\"x\ny\"\n2,z\n";

  it("hands the text to the tab and the rows to the view mounted with that text", async () => {
    const worker = new PageWorker(served(utf8(text)));
    const read = await readCsvText(path, "asset://localhost/home/me/ws/data.csv", { makeWorker: () => worker as unknown as Worker });
    expect(read).toBe(text);
    // A different text (edited, or read again) is not this parse's.
    expect(adoptCsvLoad(path, "a,b\n")).toBeUndefined();
    const adopted = adoptCsvLoad(path, read)!;
    expect(adopted).toBeDefined();
    // Taken once only.
    expect(adoptCsvLoad(path, read)).toBeUndefined();
    const replies: CsvReply[] = [];
    await new Promise<void>((resolve) => adopted.listen((reply) => {
      replies.push(reply);
      if (reply.type === "done") resolve();
    }));
    expect(rowsOf(replies)).toEqual([["a", "b"], ["1", "x\ny"], ["2", "z"]]);
    expect(worker.terminated).toBe(true);
  });

  it("rejects, and keeps nothing for a view, when the worker refuses the file", async () => {
    const worker = new PageWorker(served("", 403));
    await expect(readCsvText(path, "asset://localhost/x", { makeWorker: () => worker as unknown as Worker })).rejects.toBeInstanceOf(CsvReadRefused);
    expect(worker.terminated).toBe(true);
    expect(adoptCsvLoad(path, "")).toBeUndefined();
  });

  it("rejects at once where no worker can be made", async () => {
    const makeWorker = () => {
      throw new Error("no workers here");
    };
    await expect(readCsvText(path, "asset://localhost/x", { makeWorker })).rejects.toBeInstanceOf(CsvReadRefused);
  });

  it("parses a text on the page where no worker can be made, or where the worker never starts", async () => {
    const silent = { postMessage() {}, terminate: vi.fn(), onmessage: null, onerror: null };
    const makers = [
      () => {
        throw new Error("no workers here");
      },
      () => silent as unknown as Worker,
    ];
    for (const makeWorker of makers) {
      const replies: CsvReply[] = [];
      await new Promise<void>((resolve) => {
        startCsvJob({ type: "parse", text, skip: 1 }, (reply) => {
          replies.push(reply);
          if (reply.type === "done") resolve();
        }, { makeWorker, startTimeoutMs: 20 });
      });
      expect(rowsOf(replies)).toEqual([["1", "x\ny"], ["2", "z"]]);
      const done = replies.find((r) => r.type === "done");
      expect(done?.type === "done" && done.summary.rows).toBe(3);
    }
    expect(silent.terminate).toHaveBeenCalled();
  });
});
