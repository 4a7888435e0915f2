// Copy, cut and paste of files. The system clipboard carries at most 200 paths per write; the
// page remembers which paths were cut (the clipboard itself cannot say), and a paste moves the
// files only when every pasted path is one of them.
export const CLIPBOARD_LIMIT = 200;

export class FileClipboard {
  private cutSet = new Set<string>();

  // The paths to write, cut to the limit, and whether some were left out.
  take(paths: readonly string[], cut: boolean): { paths: string[]; truncated: boolean } {
    const taken = paths.slice(0, CLIPBOARD_LIMIT);
    this.cutSet = cut ? new Set(taken) : new Set();
    return { paths: taken, truncated: paths.length > taken.length };
  }

  // How to paste what the clipboard holds. The cut set is forgotten by `pasted`.
  modeFor(pasted: readonly string[]): "move" | "copy" {
    if (pasted.length === 0 || this.cutSet.size === 0) return "copy";
    return pasted.every((p) => this.cutSet.has(p)) ? "move" : "copy";
  }

  pasted(): void {
    this.cutSet = new Set();
  }

  get cutPaths(): ReadonlySet<string> {
    return this.cutSet;
  }
}

export function truncationNotice(total: number): string {
  return `Only the first ${CLIPBOARD_LIMIT} of ${total} items were put on the clipboard`;
}
