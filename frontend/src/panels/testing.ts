import { afterEach } from "vitest";
import type { PanelHost, PanelInstance, PanelJobOutcome } from "./api";

// What the checks of the panels share: a native side answered from a table, a host with a job
// strip, and panels mounted in the document and taken down after each test.

export type Answers = Record<string, (args: Record<string, unknown> | undefined) => unknown>;

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

// The native side: each command answered from `answers` (one not there fails), every call kept,
// and the one progress listener kept so that the test can send it events.
export function fakeNative(answers: Answers) {
  const calls: Call[] = [];
  let emit: ((payload: unknown) => void) | undefined;
  return {
    calls,
    emit: (payload: unknown) => emit?.(payload),
    sent: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    deps: {
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const answer = answers[cmd];
        if (!answer) throw new Error(`no ${cmd}`);
        return answer(args);
      },
      listen: (_name: string, handler: (payload: unknown) => void) => {
        emit = handler;
        return () => (emit = undefined);
      },
      errorText: (error: unknown) => (error instanceof Error ? error.message : String(error)),
    },
  };
}

export interface StripEntry {
  title?: string;
  lines: string[];
  outcome?: PanelJobOutcome;
}

export interface HostOptions {
  // The file in front; `activate` puts another one there.
  active: string | undefined;
  // The id the strip hands out; with `counting`, plus the number of jobs begun so far.
  jobId: number;
  counting?: boolean;
  // Whether the strip keeps each job's title.
  titles?: boolean;
  runMenu?: (id: string) => void;
}

// A host whose job strip keeps what each job showed and whose opened files are kept.
export function fakeHost(options: HostOptions) {
  const opened: string[] = [];
  const strip: StripEntry[] = [];
  let path = options.active;
  const listeners = new Set<() => void>();
  const host: PanelHost = {
    workspaceRoot: () => "/v",
    notice: () => undefined,
    close: () => undefined,
    activePath: () => path,
    onActivePathChange: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    openPath: (p) => opened.push(p),
    ...(options.runMenu ? { runMenu: options.runMenu } : {}),
    jobs: {
      nextId: () => options.jobId + (options.counting ? strip.length : 0),
      begin: (title) => {
        const entry: StripEntry = options.titles ? { title, lines: [] } : { lines: [] };
        strip.push(entry);
        return { line: (text) => entry.lines.push(text), step: () => undefined, finish: (o) => (entry.outcome = o) };
      },
    },
  };
  return {
    host,
    opened,
    strip,
    activate: (p: string) => {
      path = p;
      for (const l of listeners) l();
    },
  };
}

// Mounts panels in a container of the document; every one of them is taken down after each test
// of the file that called this.
export function panelMounter(): (mount: (container: HTMLElement) => PanelInstance) => { container: HTMLElement; panel: PanelInstance } {
  const mounted: PanelInstance[] = [];
  afterEach(() => {
    for (const panel of mounted.splice(0)) panel.destroy();
    document.body.replaceChildren();
  });
  return (mount) => {
    const container = document.createElement("div");
    document.body.append(container);
    const panel = mount(container);
    mounted.push(panel);
    return { container, panel };
  };
}
