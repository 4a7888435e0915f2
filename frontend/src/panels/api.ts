// What a panel offers the panel frame, and what the frame offers a panel. Every panel
// (src/panels/<Panel>/index.ts) exports a `mount` of this shape; the frame (in app/) finds it,
// loads it as the panel's own chunk and keeps the instance while the panel is open.

export interface PanelHost {
  workspaceRoot: () => string | undefined;
  // The SSH host alias and the folder on it of a window whose workspace lives on a host.
  remoteWorkspace?: () => { alias: string; folder: string } | undefined;
  notice: (text: string) => void;
  close: () => void;
  // The file of the active tab (absolute, or a remote address), and a way to hear it change.
  activePath?: () => string | undefined;
  onActivePathChange?: (listener: () => void) => () => void;
  // Opens a file in a tab of the workbench.
  openPath?: (path: string) => void;
  // Runs one of the page's menu items (another panel, a settings section).
  runMenu?: (id: string) => void;
  // The page's long media jobs: one source of ids and the job strip they show in.
  jobs?: PanelJobs;
}

// How a job a panel started ended, as the job strip shows it.
export type PanelJobOutcome =
  | { kind: "done" }
  | { kind: "cancelled" }
  | { kind: "failed"; text: string; action?: { label: string; run: () => void } };

// One job in the page's job strip.
export interface PanelJob {
  line(text: string): void;
  step(text: string): void;
  finish(outcome: PanelJobOutcome): void;
}

export interface PanelJobs {
  // A job id no other job of the page (or of another window) has.
  nextId(): number;
  // Shows a job in the strip; its Cancel button calls `cancel`.
  begin(title: string, cancel: () => void): PanelJob;
}

export interface PanelInstance {
  destroy(): void;
  focus?(): void;
  // A menu item routed to the open panel (for example splitting the terminal).
  command?(id: string): void;
}

export interface PanelModule {
  mount(container: HTMLElement, host: PanelHost): PanelInstance | Promise<PanelInstance>;
}

// The agent browser's panel: it shows an address in its current tab, starting the browser when
// none runs.
export interface BrowserPanelInstance extends PanelInstance {
  navigate(url: string): Promise<void>;
}
