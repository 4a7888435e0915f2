import { decodeCsvBytes } from "./csvBytes";
import { readCsvBytes } from "./csvFetch";
import type { CsvReply, CsvRequest } from "./csvParse";

// CSV parsing off the page: a worker is sent a file's bytes (or a text) and sends its count and
// its rows back in packed batches, so a large file never holds up the page. The page reads the
// bytes itself from the workspace's file server or the local-file address, never through the
// app's command channel: a worker's own read would pass every byte through the page's thread
// all the same, and more slowly.

export type CsvListener = (reply: CsvReply) => void;

export interface CsvJobOptions {
  makeWorker?: () => Worker;
  // How the page parses a text itself where no worker can be made (the parser is loaded only then).
  parseHere?: (text: string, skip: number, post: CsvListener) => Promise<void>;
  // How long a worker may stay silent before it is taken for one that never started.
  startTimeoutMs?: number;
}

export interface CsvReadOptions extends CsvJobOptions {
  // The file is read only once this settles (another read that must come first).
  startAfter?: Promise<unknown>;
  fetcher?: typeof fetch;
}

function defaultWorker(): Worker {
  return new Worker(new URL("./csvWorker.ts", import.meta.url), { type: "module" });
}

async function defaultParseHere(text: string, skip: number, post: CsvListener): Promise<void> {
  const { parseAndPost } = await import("./csvParse");
  parseAndPost(text, skip, post);
}

// Starts one request in a worker; answers how to stop it. The worker is made at once (its
// start-up takes a while) and given the request when it is there; a request that never comes
// (undefined) lets it go. Where no worker can be made or the worker never starts, a text is parsed
// here instead (the first batch at once, the rest after the page had a chance to paint it) and a
// file's bytes are refused, for the app's own read.
export function startCsvJob(
  request: CsvRequest | Promise<CsvRequest | undefined>,
  onReply: CsvListener,
  options: CsvJobOptions = {},
): () => void {
  let stopped = false;
  let worker: Worker | undefined;
  try {
    worker = (options.makeWorker ?? defaultWorker)();
  } catch {
    worker = undefined;
  }
  const deliver = (reply: CsvReply) => {
    if (reply.type === "stage") {
      // The worker's steps as marks of the page, for whoever measures where the time goes.
      performance.mark?.(`corvane:csv-worker-${reply.name}`, { startTime: Math.max(0, reply.at - performance.timeOrigin) });
      return;
    }
    if (!stopped) onReply(reply);
  };
  const instead = () => {
    // A file's bytes (a request still to come) are refused at once, so nothing waits for them.
    if (request instanceof Promise || request.type !== "parse") {
      // Never from inside the call that starts the job (its caller has no way to stop it yet),
      // but before anything else is done for it.
      queueMicrotask(() => deliver({ type: "refused", reason: "no worker to read the file" }));
      return;
    }
    const replies: CsvReply[] = [];
    void (options.parseHere ?? defaultParseHere)(request.text, request.skip, (reply) => replies.push(reply)).then(
      () => setTimeout(() => replies.forEach(deliver), 0),
      (error: unknown) => deliver({ type: "failed", message: error instanceof Error ? error.message : String(error) }),
    );
  };
  if (!worker) {
    instead();
    return () => {
      stopped = true;
    };
  }
  let heard = false;
  let fellBack = false;
  const fallBack = () => {
    if (heard || fellBack || stopped) return;
    fellBack = true;
    worker?.terminate();
    instead();
  };
  // A worker that never starts (a script the engine would not load) gives no word at all.
  let watchdog: ReturnType<typeof setTimeout> | undefined;
  worker.onmessage = (event: MessageEvent<CsvReply>) => {
    if (fellBack) return;
    heard = true;
    clearTimeout(watchdog);
    const reply = event.data;
    // Its work done, the worker and what it holds go.
    if (reply.type === "complete" || reply.type === "failed" || reply.type === "refused") worker?.terminate();
    deliver(reply);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    clearTimeout(watchdog);
    if (!heard) fallBack();
    else deliver({ type: "failed", message: event.message || "the parser stopped" });
  };
  const started = worker;
  void Promise.resolve(request).then((given) => {
    if (stopped || fellBack) return;
    if (!given) {
      started.terminate();
      return;
    }
    watchdog = setTimeout(fallBack, options.startTimeoutMs ?? 10_000);
    // Bytes are handed over, not copied.
    started.postMessage(given, given.type === "read" ? [given.bytes] : []);
  });
  return () => {
    stopped = true;
    clearTimeout(watchdog);
    worker?.terminate();
  };
}

// A file whose text was read by a worker that goes on parsing it, until the view that shows
// the text takes its rows over.
interface PendingLoad {
  text: string;
  buffered: CsvReply[];
  listener?: CsvListener;
  stop: () => void;
  expiry: ReturnType<typeof setTimeout>;
}

const pending = new Map<string, PendingLoad>();

// A load no view took over (its tab closed while the file was read) is let go after this.
const UNCLAIMED_MS = 30_000;

// The error of a read the worker left to the app's own read.
export class CsvReadRefused extends Error {}

// The text of a CSV file read by the page from the first of `urls` that serves it (the
// workspace's file server, the local-file address) and decoded here, while a worker counts and
// parses a copy of its bytes: the view mounted with this very text takes its rows over
// (`adoptCsvLoad`). Rejects with CsvReadRefused when none serves the file or its bytes are not
// plain text; the caller then reads the file the usual way.
export function readCsvText(path: string, urls: string[], options: CsvReadOptions = {}): Promise<string> {
  return new Promise((resolve, reject) => {
    let entry: PendingLoad | undefined;
    let settled = false;
    const early: CsvReply[] = [];
    let giveRequest: (request: CsvRequest | undefined) => void = () => {};
    const request = new Promise<CsvRequest | undefined>((give) => (giveRequest = give));
    const stop = startCsvJob(request, (reply) => {
      // Once the text is the tab's, a worker that gave up is the view's to deal with.
      if (reply.type === "refused" && !entry) refuse(reply.reason);
      else if (!entry) early.push(reply);
      else if (entry.listener) entry.listener(reply);
      else entry.buffered.push(reply);
    }, options);
    function refuse(reason: string): void {
      performance.mark?.("corvane:csv-read-refused");
      giveRequest(undefined);
      stop();
      if (entry && pending.get(path) === entry) {
        clearTimeout(entry.expiry);
        pending.delete(path);
      }
      if (!settled) reject(new CsvReadRefused(reason));
      settled = true;
    }
    void (async () => {
      await options.startAfter?.catch(() => undefined);
      if (settled) return;
      performance.mark?.("corvane:csv-fetch-start");
      const read = await readCsvBytes(urls, options.fetcher);
      if ("refused" in read) return refuse(read.refused);
      performance.mark?.("corvane:csv-fetched");
      if (settled) return;
      // The worker counts and parses a copy while the tab's text is decoded here; bytes the
      // app's read would decode differently are left to that read (the worker refuses them too).
      const copy = read.bytes.slice().buffer;
      giveRequest({ type: "read", bytes: copy });
      // The worker is handed its copy (a step already queued) before the decoding here begins.
      await request;
      const decoded = decodeCsvBytes(read.bytes);
      if ("refused" in decoded) return refuse(decoded.refused);
      if (settled) return;
      performance.mark?.("corvane:csv-text");
      const previous = pending.get(path);
      if (previous) {
        clearTimeout(previous.expiry);
        previous.stop();
      }
      const load: PendingLoad = {
        text: decoded.text,
        buffered: early,
        stop,
        expiry: setTimeout(() => {
          if (pending.get(path) === load) pending.delete(path);
          stop();
        }, UNCLAIMED_MS),
      };
      entry = load;
      pending.set(path, load);
      settled = true;
      resolve(decoded.text);
    })().catch((error: unknown) => refuse(error instanceof Error ? error.message : String(error)));
  });
}

export interface AdoptedLoad {
  // Replays what came so far, then passes on what comes.
  listen(listener: CsvListener): void;
  stop(): void;
}

// The running parse of `path` when it was read as exactly `text`; undefined otherwise (the text
// came from elsewhere, was edited, or the file was read again).
export function adoptCsvLoad(path: string, text: string): AdoptedLoad | undefined {
  const entry = pending.get(path);
  if (!entry || entry.text !== text) return undefined;
  pending.delete(path);
  clearTimeout(entry.expiry);
  return {
    listen(listener) {
      entry.listener = listener;
      for (const reply of entry.buffered.splice(0)) listener(reply);
    },
    stop: entry.stop,
  };
}
