import { acceptSidecar, sidecarText, type ItemsOf, type SidecarKind } from "./sidecar";

export interface SidecarDeps {
  read(kind: SidecarKind, videoPath: string): Promise<string>;
  write(kind: SidecarKind, videoPath: string, text: string): Promise<void>;
  writer(): string | null;
  now(): Date;
  warn(text: string): void;
}

export type SidecarState =
  | { state: "saved" }
  | { state: "pending" }
  // The last write failed: the items stay in the page, the next change tries again.
  | { state: "failed"; error: string }
  // The file on disk is not ours to read: kept until the person allows replacing it.
  | { state: "blocked"; warning: string };

// One sidecar of one video: loads it, keeps the page's items, and writes them a short while
// after the last change.
export class SidecarStore<K extends SidecarKind> {
  items: ItemsOf[K][] = [];
  status: SidecarState = { state: "saved" };
  private timer: ReturnType<typeof setTimeout> | undefined;
  private writing: Promise<void> = Promise.resolve();

  constructor(
    readonly kind: K,
    private readonly videoPath: string,
    private readonly deps: SidecarDeps,
    private readonly onStatus: (status: SidecarState) => void = () => {},
    private readonly delayMs = 400,
  ) {}

  async load(): Promise<ItemsOf[K][]> {
    let text: string;
    try {
      text = await this.deps.read(this.kind, this.videoPath);
    } catch (error) {
      // Unreadable: nothing to show, and nothing we know of to protect either.
      this.deps.warn(`[sidecar] read ${this.kind}: ${error instanceof Error ? error.message : String(error)}`);
      this.items = [];
      return this.items;
    }
    const accepted = acceptSidecar(text, this.kind);
    if (accepted.ok) {
      this.items = accepted.items;
    } else {
      this.deps.warn(accepted.warning);
      this.items = [];
      this.setStatus({ state: "blocked", warning: accepted.warning });
    }
    return this.items;
  }

  set(items: ItemsOf[K][]): void {
    this.items = items;
    if (this.status.state === "blocked") {
      this.onStatus(this.status);
      return;
    }
    this.setStatus({ state: "pending" });
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.delayMs);
  }

  // The person chose to replace a file that was not ours to read.
  allowOverwrite(): void {
    if (this.status.state !== "blocked") return;
    this.setStatus({ state: "pending" });
    void this.flush();
  }

  // Writes now what is pending (closing the view does not lose the last change).
  flush(): Promise<void> {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (this.status.state !== "pending") return this.writing;
    const text = sidecarText(this.kind, this.items, {
      videoPath: this.videoPath,
      writer: this.deps.writer(),
      now: this.deps.now(),
    });
    this.writing = this.writing.then(async () => {
      try {
        await this.deps.write(this.kind, this.videoPath, text);
        if (this.status.state === "pending" && this.timer === undefined) this.setStatus({ state: "saved" });
      } catch (error) {
        this.setStatus({ state: "failed", error: error instanceof Error ? error.message : String(error) });
      }
    });
    return this.writing;
  }

  private setStatus(status: SidecarState): void {
    this.status = status;
    this.onStatus(status);
  }
}
