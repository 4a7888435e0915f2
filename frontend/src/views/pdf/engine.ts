import * as pdfjs from "pdfjs-dist";
import type { PDFDocumentLoadingTask, PDFDocumentProxy } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { documentOptions } from "./resources";
import { openByRanges, rangeReader } from "./source";

// pdf.js and its worker, loaded once with the PDF view's chunk. The worker is a module of its
// own ("/assets/pdf.worker.min-<hash>.mjs").

// This WebKit cannot iterate a ReadableStream with `for await`; pdf.js does in a few places.
function completeStreams(): void {
  const proto = ReadableStream.prototype as ReadableStream & { [Symbol.asyncIterator]?: unknown };
  if (typeof proto[Symbol.asyncIterator] === "function") return;
  Object.defineProperty(proto, Symbol.asyncIterator, {
    configurable: true,
    writable: true,
    value: async function* (this: ReadableStream) {
      const reader = this.getReader();
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) return;
          yield value;
        }
      } finally {
        reader.releaseLock();
      }
    },
  });
}

completeStreams();
pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;
// The viewer components find the library through this global.
(globalThis as { pdfjsLib?: unknown }).pdfjsLib = pdfjs;

export { pdfjs };

export type PdfSource = { url: string } | { data: Uint8Array };

// One worker serves every document of the page: starting one means loading and compiling its
// whole script again. Destroying a document leaves a worker it was given running.
let sharedWorker: InstanceType<typeof pdfjs.PDFWorker> | undefined;
function worker(): InstanceType<typeof pdfjs.PDFWorker> {
  if (!sharedWorker || sharedWorker.destroyed) sharedWorker = new pdfjs.PDFWorker();
  return sharedWorker;
}

// Opens a document from an address that answers ranges (the local-file address) or from its
// bytes. `onPassword` asks the person; it answers undefined when they gave up.
export async function openPdf(
  source: PdfSource,
  onPassword?: (retry: boolean) => Promise<string | undefined>,
): Promise<{ task: PDFDocumentLoadingTask; document: PDFDocumentProxy }> {
  const options = { ...documentOptions(location.href), worker: worker() };
  let task: PDFDocumentLoadingTask;
  if ("data" in source) {
    task = pdfjs.getDocument({ ...options, data: source.data });
  } else {
    const read = rangeReader(source.url);
    const opening = await openByRanges(read);
    if ("whole" in opening) {
      task = pdfjs.getDocument({ ...options, data: opening.whole });
    } else {
      const transport = new pdfjs.PDFDataRangeTransport(opening.length, opening.initial);
      transport.requestDataRange = (begin: number, end: number) => {
        read(begin, end).then(
          ({ bytes }) => transport.onDataRange(begin, bytes),
          (error: unknown) => console.warn(`pdf range ${begin}-${end}: ${String(error)}`),
        );
      };
      task = pdfjs.getDocument({ ...options, range: transport, rangeChunkSize: 1 << 16, disableAutoFetch: true });
    }
  }
  if (onPassword) {
    task.onPassword = (update: (password: string) => void, reason: number) => {
      void onPassword(reason === pdfjs.PasswordResponses.INCORRECT_PASSWORD).then((password) => {
        if (password === undefined) void task.destroy();
        else update(password);
      });
    };
  }
  const document = await task.promise;
  return { task, document };
}
