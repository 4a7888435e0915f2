// How a PDF's bytes reach pdf.js. A workspace file comes over the app's local-file address in
// ranges (a large document shows its first page without being read whole); a file that address
// does not serve (outside the workspace, in a dot-folder) is read whole through the native
// side.

export interface ByteRange {
  begin: number;
  // Exclusive.
  end: number;
  total: number;
}

// "bytes 0-65535/1234567" → {begin: 0, end: 65536, total: 1234567}; undefined when the header
// is missing, malformed or names an unknown total ("*").
export function parseContentRange(header: string | null): ByteRange | undefined {
  if (!header) return undefined;
  const match = /^\s*bytes\s+(\d+)-(\d+)\/(\d+)\s*$/i.exec(header);
  if (!match) return undefined;
  const begin = Number(match[1]);
  const last = Number(match[2]);
  const total = Number(match[3]);
  if (last < begin || last >= total) return undefined;
  return { begin, end: last + 1, total };
}

export const FIRST_CHUNK = 1 << 16;

export type RangeRead = (begin: number, end: number) => Promise<{ bytes: Uint8Array; range?: ByteRange }>;

// One ranged GET of an address; the answer's range when the server honoured the request.
export function rangeReader(url: string, fetcher: typeof fetch = fetch): RangeRead {
  return async (begin, end) => {
    const response = await fetcher(url, { headers: { Range: `bytes=${begin}-${end - 1}` } });
    if (!response.ok) throw new Error(`cannot read ${decodeURIComponent(new URL(url).pathname)}: ${response.status}`);
    const bytes = new Uint8Array(await response.arrayBuffer());
    const range = response.status === 206 ? parseContentRange(response.headers.get("Content-Range")) : undefined;
    return { bytes, range };
  };
}

// The first chunk decides: the whole file (a short file, or a server that ignored the range)
// or the file's length and its first bytes, the rest to be read in ranges.
export type Opening = { whole: Uint8Array } | { length: number; initial: Uint8Array };

export async function openByRanges(read: RangeRead, chunk = FIRST_CHUNK): Promise<Opening> {
  const { bytes, range } = await read(0, chunk);
  if (!range) return { whole: bytes };
  if (range.begin !== 0 || bytes.length !== range.end - range.begin) throw new Error("the file answered a different range than was asked");
  if (range.end >= range.total) return { whole: bytes };
  return { length: range.total, initial: bytes };
}
