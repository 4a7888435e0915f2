// A CSV file's bytes read by the page from the workspace's file server or the local-file
// address, never through the app's command channel. Kept apart from the parser, so the read
// starts before the parser's code is loaded.

// Larger files are not read whole by the app at all.
export const MAX_FETCH_BYTES = 512 * 1024 * 1024;

// The first part of a file read from the local-file address, and the size of the others, read
// side by side: the address hands a large file over faster in several ranges at once than in one.
export const FIRST_PART = 1 << 20;
export const NEXT_PART = 1536 * 1024;

function contentRangeTotal(response: Response): number | undefined {
  const match = /^bytes 0-\d+\/(\d+)$/.exec(response.headers.get("Content-Range") ?? "");
  return match ? Number(match[1]) : undefined;
}

// The whole file; its first part says how long it is (a server that ignores the range sends it
// all at once).
export async function fetchInParts(
  url: string,
  fetcher: typeof fetch = fetch,
  sizes = { first: FIRST_PART, next: NEXT_PART },
): Promise<{ bytes: Uint8Array } | { refused: string; tooLarge?: true }> {
  const first = await fetcher(url, { headers: { Range: `bytes=0-${sizes.first - 1}` } });
  if (!first.ok) return { refused: `${url} answered ${first.status}` };
  const ranged = first.status === 206;
  const total = ranged ? contentRangeTotal(first) : undefined;
  // A whole answer says its length in its header, before any of it is read.
  const whole = ranged ? undefined : Number(first.headers.get("Content-Length") ?? NaN);
  if ((total ?? whole ?? 0) > MAX_FETCH_BYTES) {
    void first.body?.cancel();
    return { refused: "too large", tooLarge: true };
  }
  const head = new Uint8Array(await first.arrayBuffer());
  if (total === undefined || head.length >= total) return { bytes: head };
  if (head.length !== Math.min(sizes.first, total)) return { refused: "the address answered a different range" };
  const bytes = new Uint8Array(total);
  bytes.set(head);
  const parts: Promise<void>[] = [];
  for (let begin = head.length; begin < total; begin += sizes.next) {
    const end = Math.min(total, begin + sizes.next);
    parts.push((async () => {
      const response = await fetcher(url, { headers: { Range: `bytes=${begin}-${end - 1}` } });
      const part = new Uint8Array(await response.arrayBuffer());
      // The file changed size meanwhile, or the range was not honoured: its parts do not fit.
      if (response.status !== 206 || part.length !== end - begin) throw new Error("the file changed while it was read");
      bytes.set(part, begin);
    })());
  }
  await Promise.all(parts);
  return { bytes };
}

// The bytes from the first of `urls` that serves the file: an address that does not answer (a
// file server gone), refuses the file or fails on the way leaves it to the next one.
export async function readCsvBytes(
  urls: readonly string[],
  fetcher: typeof fetch = fetch,
  sizes?: { first: number; next: number },
): Promise<{ bytes: Uint8Array } | { refused: string }> {
  let reason = "no address to read the file from";
  for (const url of urls) {
    try {
      const read = await fetchInParts(url, fetcher, sizes);
      if ("bytes" in read) return read;
      reason = read.refused;
      if (read.tooLarge) break;
    } catch (error) {
      reason = error instanceof Error ? error.message : String(error);
    }
  }
  return { refused: reason };
}
