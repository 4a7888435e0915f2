import type { PanelHost, PanelInstance } from "../api";
import { mount as mountBrowser } from "../BrowserAgentPanel/index";

// This machine's own agent browser beside the home desktop's relayed one. It is the browser
// panel's view, not a second one: in a window whose workspace is the home desktop's ("live:"),
// it follows whichever browser session is active here, as the detached browser window does.

export function localRoot(root: string | undefined): string | undefined {
  return root === undefined || root.startsWith("live:") ? undefined : root;
}

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  return mountBrowser(container, { ...host, workspaceRoot: () => localRoot(host.workspaceRoot()) });
}
