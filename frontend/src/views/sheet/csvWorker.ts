import { parseCsv } from "./csvParse";

// Parses the CSV text it is sent and posts the rows back in batches, then a summary.
self.onmessage = (event: MessageEvent<{ text: string; skip?: number }>) => {
  try {
    const summary = parseCsv(event.data.text, (batch) => self.postMessage({ type: "rows", rows: batch.rows }), undefined,
      event.data.skip ?? 0);
    self.postMessage({ type: "done", summary });
  } catch (error) {
    self.postMessage({ type: "failed", message: error instanceof Error ? error.message : String(error) });
  }
};
