import { serveCsvRequest, type CsvReply, type CsvRequest, type PartHelper } from "./csvParse";

// A large file is parsed in parts side by side: by this worker and helpers running this same
// script, each on a core of its own.
function makeHelper(): PartHelper {
  const worker = new Worker(self.location.href, { type: "module" });
  let listener: ((reply: CsvReply) => void) | undefined;
  worker.onmessage = (event: MessageEvent<CsvReply>) => listener?.(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    listener?.({ type: "failed", message: event.message || "a helper stopped" });
  };
  return {
    post: (request) => worker.postMessage(request),
    onReply: (next) => (listener = next),
    stop: () => worker.terminate(),
  };
}

const split = {
  parts: Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1)),
  above: 2 * 1024 * 1024,
  makeHelper,
};

// Is sent a CSV file's bytes (or its text) and posts its rows back in packed batches, after the count.
self.onmessage = (event: MessageEvent<CsvRequest>) => {
  void serveCsvRequest(event.data, (reply: CsvReply, transfer?: Transferable[]) => self.postMessage(reply, { transfer: transfer ?? [] }), split);
};
