// The frame a rendered document lives in. It is sandboxed without scripts but same-origin, so
// the page can read and capture what it shows while nothing in it runs.
//
// A document without scripts gets no event listeners either, ours included: the engine calls
// no script for events inside such a frame. So the frame is watched from outside:
// - links are rewritten to lead to a blank page whose address carries the original link; the
//   frame's `load` event (which fires on our own element) tells us where the person went, and
//   the document is put back;
// - the scroll position is read once per animation frame while the frame is shown.

const trapPrefix = "about:blank#cv-link=";

// Sets the links of a rendered document up for the watcher above; the original stays in
// `data-href` for whoever reads the document. Links within the page become fragment links of
// the frame's own address, so they scroll without leaving it (a `<base>` would otherwise send
// them to the file server).
export function rewriteLinks(doc: Document): void {
  for (const link of doc.querySelectorAll<HTMLAnchorElement | HTMLAreaElement>("a[href], area[href]")) {
    const original = link.getAttribute("href") ?? "";
    if (original.startsWith(trapPrefix) || (original.startsWith("about:srcdoc#") && link.dataset.href !== undefined))
      continue;
    link.dataset.href = original;
    if (original.startsWith("#") && original.length > 1) {
      link.setAttribute("href", `about:srcdoc${original}`);
    } else {
      link.setAttribute("href", trapPrefix + encodeURIComponent(original));
    }
    link.setAttribute("target", "_self");
  }
}

// The original link of a trapped address, or undefined for any other address.
export function trappedLink(address: string): string | undefined {
  if (!address.startsWith(trapPrefix)) return undefined;
  try {
    return decodeURIComponent(address.slice(trapPrefix.length));
  } catch {
    return undefined;
  }
}

export interface PreviewFrameHandlers {
  // A link was followed; its href as the document wrote it.
  onLink(href: string): void;
  // The document (ours, freshly parsed) is ready for finishing touches.
  onReady(doc: Document): void;
  // The person (or we) scrolled the frame.
  onScroll(): void;
}

// Where to scroll a document that is still on its way: the last request wins.
type PendingScroll = { offset: number } | { ratio: number } | { apply: (doc: Document) => void };

export class PreviewFrame {
  readonly element: HTMLIFrameElement;
  private html = "";
  // The document we last finished; null while a new one is on its way.
  private current: Document | null = null;
  private finished: Document | null = null;
  private pending: PendingScroll = { offset: 0 };
  private lastScroll = 0;
  // The offset we restored when the document was parsed, and where that left the frame: its
  // pictures arrive later and can make it taller, so the offset is set again once they have,
  // unless the reader has moved since.
  private restored: { offset: number; at: number } | undefined;
  private strayLoads = 0;
  private polling = 0;
  private destroyed = false;

  constructor(parent: HTMLElement, private readonly handlers: PreviewFrameHandlers) {
    this.element = document.createElement("iframe");
    this.element.className = "cv-preview-frame";
    // Same origin so the page can read it; no allow-scripts, so nothing in it runs, and with
    // that no forms, pop-ups or navigation of anything but itself.
    this.element.setAttribute("sandbox", "allow-same-origin");
    this.element.setAttribute("referrerpolicy", "no-referrer");
    this.element.addEventListener("load", () => this.loaded());
    parent.append(this.element);
    this.poll();
  }

  // Shows a document; `keepScroll` stays where the reader was (a re-render after an edit).
  show(html: string, keepScroll: boolean): void {
    this.pending = { offset: keepScroll ? this.scrollTop : 0 };
    this.html = html;
    this.strayLoads = 0;
    this.reload();
  }

  // The frame's document while it shows ours.
  document(): Document | null {
    return this.current;
  }

  get scrollTop(): number {
    if (this.current) return this.element.contentWindow?.scrollY ?? 0;
    return "offset" in this.pending ? this.pending.offset : 0;
  }

  set scrollTop(value: number) {
    if (!this.current) {
      this.pending = { offset: value };
      return;
    }
    this.element.contentWindow?.scrollTo(0, value);
    // Read back, so that our own scrolling is not reported as the person's.
    this.lastScroll = this.scrollTop;
  }

  get scrollRange(): number {
    if (!this.current) return 0;
    return Math.max(0, this.current.documentElement.scrollHeight - (this.element.contentWindow?.innerHeight ?? 0));
  }

  // Scrolls to a share of the height, now or once the document is there.
  scrollToRatio(ratio: number): void {
    if (this.current) this.scrollTop = ratio * this.scrollRange;
    else this.pending = { ratio };
  }

  // Scrolls by `apply` (to a line, say), now or once the document is there.
  scrollWith(apply: (doc: Document) => void): void {
    if (this.current) apply(this.current);
    else this.pending = { apply };
  }

  destroy(): void {
    this.destroyed = true;
    cancelAnimationFrame(this.polling);
    this.element.remove();
  }

  private reload(): void {
    this.current = null;
    this.element.srcdoc = this.html;
  }

  // Ours once parsed: the frame's document at our address that we have not finished yet (the
  // previous document stays in the frame for a moment after a new one is asked for).
  private parsedDocument(): Document | null {
    let doc: Document | null = null;
    try {
      doc = this.element.contentDocument;
    } catch {
      return null;
    }
    if (!doc || doc === this.finished || doc.readyState === "loading") return null;
    return doc.location.href.split("#")[0] === "about:srcdoc" ? doc : null;
  }

  private finish(doc: Document): void {
    this.finished = doc;
    this.current = doc;
    rewriteLinks(doc);
    this.handlers.onReady(doc);
    const pending = this.pending;
    this.pending = { offset: 0 };
    if ("ratio" in pending) this.scrollToRatio(pending.ratio);
    else if ("apply" in pending) pending.apply(doc);
    else this.scrollTop = pending.offset;
    this.restored = "offset" in pending && pending.offset > 0 ? { offset: pending.offset, at: this.scrollTop } : undefined;
  }

  private loaded(): void {
    if (this.destroyed || this.html === "") return;
    let address = "";
    try {
      address = this.element.contentWindow?.location.href ?? "";
    } catch {
      // Another origin: the document navigated somewhere on its own.
    }
    const link = trappedLink(address);
    if (link !== undefined) {
      this.pending = { offset: this.lastScroll };
      this.reload();
      this.handlers.onLink(link);
      return;
    }
    if (address.split("#")[0] !== "about:srcdoc") {
      // Not ours (a drawing's link, a navigation we did not foresee): put the document back,
      // unless it keeps leaving.
      this.strayLoads += 1;
      if (this.strayLoads <= 3) {
        this.pending = { offset: this.lastScroll };
        this.reload();
      }
      return;
    }
    const doc = this.parsedDocument();
    if (doc) this.finish(doc);
    if (this.restored && this.current && this.scrollTop === this.restored.at) this.scrollTop = this.restored.offset;
    this.restored = undefined;
  }

  // Once per animation frame: finish a document as soon as it is parsed (its pictures may
  // take longer), and report scrolling.
  private poll(): void {
    this.polling = requestAnimationFrame(() => {
      if (this.destroyed) return;
      if (!this.current && this.html !== "") {
        const doc = this.parsedDocument();
        if (doc) this.finish(doc);
      }
      if (this.current) {
        const now = this.scrollTop;
        if (now !== this.lastScroll) {
          this.lastScroll = now;
          this.handlers.onScroll();
        }
      }
      this.poll();
    });
  }
}
