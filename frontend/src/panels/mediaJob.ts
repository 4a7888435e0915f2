import { t } from "../base/i18n";
import type { TextKey } from "../base/lang/en";
import type { LiveSlot } from "../base/liveTexts";
import type { PanelHost, PanelJob } from "./api";

// A long media job of a video panel (a compose, a silence clean-up, a script render): its id
// from the page's one source, its lines from the shared progress event, its Cancel through the
// shared cancel command, and its end in the page's job strip. A written file opens in a tab.

export const PROGRESS_EVENT = "video-edit:progress";
export const CANCEL_COMMAND = "video_edit_cancel";
// The local encodes of video generation (background removal, stage light) stop through this one.
export const GEN_CANCEL_COMMAND = "video_gen_cancel";
export const TOOLS_SETTINGS_ID = "open_tools_settings";

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// A progress event: its line when it belongs to this job (every job of the process sends on
// the same event).
export function lineFor(jobId: number, payload: unknown): string | undefined {
  if (!isObject(payload) || payload.jobId !== jobId || typeof payload.line !== "string" || payload.line === "") return undefined;
  return payload.line;
}

// How a job's error reads: "cancelled" anywhere is the person's own cancel; a missing outside
// tool comes with the way to the settings' Tools section; anything else is shown as it is.
export type JobEnd = { kind: "cancelled" } | { kind: "failed"; text: string; tools: boolean };

const TOOL_MISSING = [/^AI edit needs MoviePy/, /^Auto-Editor is not installed/, /^python3 not found/, /^ffmpeg not found/];

export function jobEndOf(text: string): JobEnd {
  if (text.includes("cancelled")) return { kind: "cancelled" };
  return { kind: "failed", text, tools: TOOL_MISSING.some((pattern) => pattern.test(text)) };
}

export interface MediaJobCalls {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
  errorText(error: unknown): string;
  // The command that stops this kind of job (the editing jobs' own when not given).
  cancelCommand?: string;
  // Lets quitting stop the running job first (undefined when none runs).
  ownJob?(cancel: (() => Promise<void>) | undefined): void;
}

// What the panel shows of its own job besides the strip.
export interface JobReport {
  line(text: string): void;
  done(output: string | undefined): void;
  cancelled(): void;
  failed(text: string, tools: boolean): void;
}

export type JobResult = "done" | "cancelled" | "failed" | "unavailable";

export async function runMediaJob(
  host: PanelHost,
  calls: MediaJobCalls,
  title: string,
  start: (jobId: number) => Promise<unknown>,
  report: JobReport,
  // A job whose answer is not a file to look at (a transcript the panel reads itself).
  options: { open?: boolean } = {},
): Promise<JobResult> {
  const jobs = host.jobs;
  if (!jobs) {
    host.notice(t("vjob.unavailable"));
    return "unavailable";
  }
  const jobId = jobs.nextId();
  const cancel = async () => {
    try {
      await calls.invoke(calls.cancelCommand ?? CANCEL_COMMAND, { jobId });
    } catch (error) {
      report.line(calls.errorText(error));
    }
  };
  const job: PanelJob = jobs.begin(title, () => void cancel());
  calls.ownJob?.(cancel);
  // Listening before the job starts: its first line may come before the call returns.
  const off = calls.listen(PROGRESS_EVENT, (payload) => {
    const line = lineFor(jobId, payload);
    if (line === undefined) return;
    job.line(line);
    report.line(line);
  });
  try {
    const output = await start(jobId);
    job.finish({ kind: "done" });
    const path = typeof output === "string" && output !== "" ? output : undefined;
    report.done(path);
    if (path && options.open !== false) host.openPath?.(path);
    return "done";
  } catch (error) {
    const end = jobEndOf(calls.errorText(error));
    if (end.kind === "cancelled") {
      job.finish({ kind: "cancelled" });
      report.cancelled();
      return "cancelled";
    }
    const runMenu = host.runMenu;
    const action = end.tools && runMenu ? { label: t("vjob.openTools"), run: () => runMenu(TOOLS_SETTINGS_ID) } : undefined;
    job.finish(action ? { kind: "failed", text: end.text, action } : { kind: "failed", text: end.text });
    report.failed(end.text, action !== undefined);
    return "failed";
  } finally {
    off();
    calls.ownJob?.(undefined);
  }
}

// The texts a panel's status line shows at the end of one of its local encodes.
export interface EncodeTexts {
  written: TextKey;
  done: TextKey;
  cancelled: TextKey;
}

export interface EncodeRun {
  title: string;
  start: (jobId: number) => Promise<unknown>;
  status: LiveSlot;
  // Shown only when the encode failed for want of an outside tool.
  toolsButton: HTMLElement;
  texts: EncodeTexts;
  // The files the panel's own runs wrote: the panel does not follow the tab they open in.
  ownOutputs: Set<string>;
  // The running encode's Cancel for the panel's own button (undefined when none runs).
  setCancel(cancel: (() => Promise<void>) | undefined): void;
}

// A local encode of video generation (background removal, stage light) run from a panel with its
// own status line: stopped through the generation cancel, its lines and errors shown as the
// program's own text, the way to the Tools settings offered when a tool is missing.
export function runGenEncode(host: PanelHost, deps: MediaJobCalls, run: EncodeRun): Promise<JobResult> {
  const calls: MediaJobCalls = {
    ...deps,
    cancelCommand: GEN_CANCEL_COMMAND,
    ownJob: (cancel) => {
      run.setCancel(cancel);
      deps.ownJob?.(cancel);
    },
  };
  return runMediaJob(host, calls, run.title, run.start, {
    line: (text) => run.status.raw(text),
    done: (output) => {
      if (output) run.ownOutputs.add(output);
      if (output) run.status.set(run.texts.written, { path: output });
      else run.status.set(run.texts.done);
    },
    cancelled: () => run.status.set(run.texts.cancelled),
    failed: (text, tools) => {
      run.status.raw(text);
      run.toolsButton.hidden = !tools;
    },
  });
}
