import type { KindForPath, MountView } from "./api";
import { kindForPath as kindByName } from "./kinds";

export type { KindForPath, MountedView, MountView, ViewDocument, ViewHost, ViewKind, ViewMode } from "./api";

export const kindForPath: KindForPath = kindByName;

// Each view, and every library it needs, is its own chunk, fetched the first time a document
// of its kind opens.
export const mountView: MountView = async (container, doc, host, options) => {
  switch (doc.kind) {
    case "markdown":
    case "html":
      return (await import("./document/view")).mountDocument(container, doc, host, options);
    case "image":
      return (await import("./image/view")).mountImage(container, doc, host, options);
    case "text":
    case "code":
    case "csv":
      return (await import("./editor/view")).mountEditor(container, doc, host, options);
    case "head":
      return (await import("./plain/view")).mountHead(container, doc, host, options);
    case "none":
      return (await import("./plain/view")).mountNone(container, doc, host, options);
  }
};
