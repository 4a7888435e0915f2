// The bootstrap banner of an opened workspace: the install steps its dependencies need and the
// outside tools its profiles miss. Its code loads when a workspace opens whose banner the person
// has not dismissed; a dismissal is remembered per workspace root.

export function dismissedKey(root: string): string {
  return `corvane.bootstrap-dismissed:${root}`;
}

export function isDismissed(root: string): boolean {
  try {
    return localStorage.getItem(dismissedKey(root)) !== null;
  } catch {
    return false;
  }
}

function rememberDismissed(root: string): void {
  try {
    localStorage.setItem(dismissedKey(root), "1");
  } catch {
    // Without storage the banner still goes away for now.
  }
}

export interface BannerPage {
  onWorkspaceOpened: ((root: string) => void)[];
  onWorkspaceClosed: ((root: string) => void)[];
  layout: { changedBar: HTMLElement };
  readonly root: string | undefined;
}

export function installBootstrapBanner(wb: BannerPage): void {
  let shown: { remove(): void } | undefined;
  let opened = 0;
  wb.onWorkspaceOpened.push((root) => {
    const mine = ++opened;
    // A remote workspace's folders are not on this machine, so there is nothing to plan here.
    if (root.startsWith("remote:") || root.startsWith("live:") || isDismissed(root)) return;
    void import("./banner").then(async ({ showBootstrapBanner }) => {
      // A workspace closed (or another opened) while the code loaded has no banner to show.
      if (mine !== opened || wb.root !== root) return;
      shown = await showBootstrapBanner(wb.layout.changedBar, root, {
        stillOpen: () => mine === opened && wb.root === root,
        dismiss: () => rememberDismissed(root),
      });
    }, (error: unknown) => console.error("[bootstrap] banner code did not load:", error));
  });
  wb.onWorkspaceClosed.push(() => {
    opened++;
    shown?.remove();
    shown = undefined;
  });
}
