import { serveCsvRequest, type CsvReply, type CsvRequest } from "./csvParse";

// Reads (or is sent) a CSV file's text and posts its rows back in packed batches, then a summary.
self.onmessage = (event: MessageEvent<CsvRequest>) => {
  void serveCsvRequest(event.data, (reply: CsvReply, transfer?: Transferable[]) => self.postMessage(reply, { transfer: transfer ?? [] }));
};
