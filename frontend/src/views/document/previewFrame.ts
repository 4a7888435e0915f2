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
    const original = link.dataset.href ?? link.getAttribute("href") ?? "";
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
  // The document (ours, freshly loaded) is ready for finishing touches.
  onReady(doc: Document): void;
  // The person (or we) scrolled the frame.
  onScroll(): void;
}

export class PreviewFrame {
  readonly element: HTMLIFrameElement;
  private html = "";
  private ready = false;
  private pendingScroll = 0;
  private lastScroll = 0;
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
    this.pendingScroll = keepScroll ? this.scrollTop : 0;
    this.html = html;
    this.strayLoads = 0;
    this.reload();
  }

  // The frame's document while it shows ours.
  document(): Document | null {
    if (!this.ready) return null;
    try {
      return this.element.contentDocument;
    } catch {
      return null;
    }
  }

  get scrollTop(): number {
    return this.ready ? (this.element.contentWindow?.scrollY ?? 0) : this.pendingScroll;
  }

  set scrollTop(value: number) {
    if (!this.ready) {
      this.pendingScroll = value;
      return;
    }
    this.element.contentWindow?.scrollTo(0, value);
    // Read back, so that our own scrolling is not reported as the person's.
    this.lastScroll = this.scrollTop;
  }

  get scrollRange(): number {
    const doc = this.document();
    if (!doc) return 0;
    return Math.max(0, doc.documentElement.scrollHeight - (this.element.contentWindow?.innerHeight ?? 0));
  }

  destroy(): void {
    this.destroyed = true;
    cancelAnimationFrame(this.polling);
    this.element.remove();
  }

  private reload(): void {
    this.ready = false;
    this.element.srcdoc = this.html;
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
      this.pendingScroll = this.lastScroll;
      this.reload();
      this.handlers.onLink(link);
      return;
    }
    if (address !== "about:srcdoc") {
      // Not ours (a drawing's link, a navigation we did not foresee): put the document back,
      // unless it keeps leaving.
      this.strayLoads += 1;
      if (this.strayLoads <= 3) {
        this.pendingScroll = this.lastScroll;
        this.reload();
      }
      return;
    }
    const doc = this.element.contentDocument;
    if (!doc) return;
    this.ready = true;
    rewriteLinks(doc);
    this.handlers.onReady(doc);
    this.scrollTop = this.pendingScroll;
  }

  private poll(): void {
    this.polling = requestAnimationFrame(() => {
      if (this.destroyed) return;
      if (this.ready) {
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
