import { button, el } from "../ui/dom";
import { t, translations } from "../base/i18n";
import { lineText } from "../base/progressLines";
import "./jobStrip.css";

// The strip that follows the page's long media job: what the job is, the phase it is in, its
// latest lines as the native side reports them, notes read from those lines, and how it ended.
// Every job of the page shows here (meeting minutes, video edits), one at a time; lines,
// file names and errors are shown as text only.

export type JobOutcome =
  | { kind: "done" }
  | { kind: "cancelled" }
  // The model endpoint could not be reached; `hint` says how to run a local model instead.
  | { kind: "unreachable"; endpoint: string; hint: string }
  // `action` offers the way out of a failure the person can fix (a tool to install).
  | { kind: "failed"; text: string; action?: JobAction };

export interface JobAction {
  label: string;
  run: () => void;
}

// What one progress line says beyond itself.
export interface LineReading {
  // The line starts a phase ("2/3" of "2/3 · Detecting speakers…").
  phase?: string;
  // A note for the person that stays while the job runs.
  note?: "noSpeakers" | "firstRunModels";
  // How far the speaker phase is: `done` of `total` parts of the recording.
  progress?: { done: number; total: number };
}

// Readers of progress lines; a later kind of job adds its own readings here.
export const lineReaders: ((line: string) => LineReading)[] = [
  (line) => {
    const phase = /^([123])\/3(?!\d)/.exec(line);
    return phase ? { phase: `${phase[1]}/3` } : {};
  },
  // The minutes will carry no speakers: no diarizer, or it failed.
  (line) => (/transcript only|speaker detection unavailable/i.test(line) ? { note: "noSpeakers" } : {}),
  // The first local speaker run fetches its models, which takes a while the person should know of.
  (line) => (line.startsWith("Detecting speakers") && line.includes("downloading") ? { note: "firstRunModels" } : {}),
  // "PROG i n": the local diarizer has done part i of n. Counts that do not make sense are
  // left as plain lines rather than drawn as a bar.
  (line) => {
    const prog = /^PROG\s+(\d{1,9})\s+(\d{1,9})$/.exec(line);
    if (!prog) return {};
    const done = Number(prog[1]);
    const total = Number(prog[2]);
    return total > 0 && done <= total ? { progress: { done, total } } : {};
  },
];

export function readLine(line: string): LineReading {
  const reading: LineReading = {};
  for (const reader of lineReaders) Object.assign(reading, reader(line));
  return reading;
}

const UNREACHABLE = "LLM_UNREACHABLE:";

// How a failed step reads: "cancelled" anywhere is the person's own cancel, an unreachable
// model endpoint comes with its install hint, and anything else is shown as it is.
export function outcomeOfError(text: string): JobOutcome {
  if (text.includes("cancelled")) return { kind: "cancelled" };
  if (text.startsWith(UNREACHABLE)) {
    const rest = text.slice(UNREACHABLE.length).trimStart();
    const dot = rest.indexOf(" · ");
    return dot < 0 ? { kind: "unreachable", endpoint: rest, hint: "" } : { kind: "unreachable", endpoint: rest.slice(0, dot), hint: rest.slice(dot + 3) };
  }
  return { kind: "failed", text };
}

export const LINES_KEPT = 4;
// Older lines stay readable in a scrolling log (a script's whole traceback), up to this many;
// a job that talks for hours keeps its newest ones only.
export const LOG_KEPT = 400;

export interface JobView {
  title: string;
  step: string;
  phase: string | undefined;
  lines: string[];
  // The lines that fell out of `lines`, oldest first.
  log: string[];
  notes: LineReading["note"][];
  // The speaker phase's bar, from its latest "PROG" line; a new step or phase clears it.
  progress: LineReading["progress"];
  // Texts of the job's own that it wants the person to read (a missing endpoint).
  remarks: string[];
  cancellable: boolean;
  cancelling: boolean;
  outcome: JobOutcome | undefined;
}

export interface JobHandle {
  readonly view: Readonly<JobView>;
  step(text: string): void;
  line(text: string): void;
  remark(text: string): void;
  // Whether Cancel stops anything now (a step that cannot be stopped hides it).
  cancellable(on: boolean): void;
  finish(outcome: JobOutcome): void;
}

export const STRIP_ID = "job-strip";

export class JobStrip {
  readonly element: HTMLElement;
  // The log's element lives as long as its job: a new line adds one item instead of drawing
  // the whole log again.
  private current: { view: JobView; cancel: () => void; log: HTMLOListElement } | undefined;
  private readonly listeners = new Set<(view: Readonly<JobView> | undefined) => void>();

  constructor(host: HTMLElement) {
    this.element = el("section", { class: "job-strip", id: STRIP_ID, role: "status", hidden: true, attrs: { "aria-live": "polite" } });
    host.append(this.element);
    translations.subscribe(() => this.render());
  }

  get view(): Readonly<JobView> | undefined {
    return this.current?.view;
  }

  subscribe(listener: (view: Readonly<JobView> | undefined) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Shows a new job in place of whatever the strip showed.
  begin(title: string, cancel: () => void): JobHandle {
    const view: JobView = { title, step: "", phase: undefined, progress: undefined, lines: [], log: [], notes: [], remarks: [], cancellable: true, cancelling: false, outcome: undefined };
    const entry = { view, cancel, log: el("ol", { class: "job-strip-log" }) };
    this.current = entry;
    const live = () => this.current === entry && view.outcome === undefined;
    const changed = () => {
      if (this.current === entry) this.render();
    };
    entry.cancel = () => {
      if (!live() || !view.cancellable || view.cancelling) return;
      view.cancelling = true;
      changed();
      cancel();
    };
    this.render();
    return {
      view,
      step: (text) => {
        view.step = text;
        view.phase = undefined;
        view.progress = undefined;
        changed();
      },
      line: (text) => {
        if (view.outcome !== undefined) return;
        const reading = readLine(text);
        if (reading.phase) {
          view.phase = reading.phase;
          view.progress = undefined;
        }
        if (reading.progress) view.progress = reading.progress;
        if (reading.note && !view.notes.includes(reading.note)) view.notes.push(reading.note);
        const lines = [...view.lines, text];
        if (lines.length > LINES_KEPT) {
          const older = lines.splice(0, lines.length - LINES_KEPT);
          view.log.push(...older);
          entry.log.append(...older.map((line) => el("li", null, lineText(line))));
          const over = view.log.length - LOG_KEPT;
          if (over > 0) {
            view.log.splice(0, over);
            for (let i = 0; i < over; i++) entry.log.firstElementChild?.remove();
          }
        }
        view.lines = lines;
        changed();
      },
      remark: (text) => {
        view.remarks.push(text);
        changed();
      },
      cancellable: (on) => {
        view.cancellable = on;
        changed();
      },
      finish: (outcome) => {
        if (view.outcome !== undefined) return;
        view.outcome = outcome;
        changed();
      },
    };
  }

  cancel(): void {
    this.current?.cancel();
  }

  close(): void {
    if (this.current && this.current.view.outcome === undefined) return;
    this.current = undefined;
    this.render();
  }

  private render(): void {
    const view = this.current?.view;
    for (const listener of [...this.listeners]) listener(view);
    this.element.hidden = !view;
    if (!view) {
      this.element.replaceChildren();
      return;
    }
    const state = view.outcome?.kind ?? (view.cancelling ? "cancelling" : "running");
    this.element.dataset.state = state;
    this.element.dataset.phase = view.phase ?? "";
    const head = el(
      "div",
      { class: "job-strip-head" },
      el("span", { class: "job-strip-title" }, view.title),
      view.step ? el("span", { class: "job-strip-step" }, view.step) : null,
      view.phase ? el("span", { class: "job-strip-phase" }, view.phase) : null,
      el("span", { class: "job-strip-state" }, stateText(view)),
      el("span", { class: "job-strip-spacer" }),
      view.outcome === undefined && view.cancellable
        ? cancelButton(view.cancelling, () => this.cancel())
        : null,
      view.outcome !== undefined ? button("×", () => this.close(), { class: "job-strip-close", id: "job-strip-close", title: t("common.close") }) : null,
    );
    const notes = view.notes.map((note) => el("p", { class: "job-strip-note", dataset: { note: note ?? "" } }, noteText(note)));
    const remarks = view.remarks.map((text) => el("p", { class: "job-strip-remark" }, text));
    const lines = el("ol", { class: "job-strip-lines" }, ...view.lines.map((line) => el("li", null, lineText(line))));
    const log = view.log.length > 0 ? this.current!.log : null;
    const progress = view.progress && view.outcome === undefined ? progressNode(view.progress) : null;
    this.element.replaceChildren(head, ...(progress ? [progress] : []), ...(log ? [log] : []), lines, ...notes, ...remarks, ...outcomeNodes(view.outcome));
    // The log follows its newest line, as a terminal does.
    if (log) log.scrollTop = log.scrollHeight;
  }
}

function noteText(note: LineReading["note"]): string {
  switch (note) {
    case "noSpeakers":
      return t("job.noSpeakers");
    case "firstRunModels":
      return t("job.firstRunModels");
    default:
      return "";
  }
}

function progressNode({ done, total }: { done: number; total: number }): HTMLElement {
  const label = t("job.speakerProgress", { done, total });
  return el(
    "div",
    { class: "job-strip-progress" },
    el("progress", { title: label, attrs: { max: total, value: done, "aria-label": label } }),
    el("span", { class: "job-strip-progress-label" }, label),
  );
}

function cancelButton(cancelling: boolean, run: () => void): HTMLButtonElement {
  const node = button(t("job.cancel"), run, { class: "job-strip-cancel", id: "job-strip-cancel" });
  node.disabled = cancelling;
  return node;
}

function stateText(view: Readonly<JobView>): string {
  switch (view.outcome?.kind) {
    case undefined:
      return view.cancelling ? t("job.cancelling") : t("job.running");
    case "done":
      return t("job.done");
    case "cancelled":
      return t("job.cancelled");
    case "unreachable":
    case "failed":
      return t("job.failed");
  }
}

function outcomeNodes(outcome: JobOutcome | undefined): HTMLElement[] {
  if (outcome?.kind === "unreachable") {
    const nodes = [el("p", { class: "job-strip-error" }, t("job.unreachable", { endpoint: outcome.endpoint }))];
    if (outcome.hint) nodes.push(el("p", { class: "job-strip-hint" }, outcome.hint));
    return nodes;
  }
  if (outcome?.kind === "failed") {
    const nodes: HTMLElement[] = [el("p", { class: "job-strip-error" }, outcome.text)];
    if (outcome.action) nodes.push(button(outcome.action.label, outcome.action.run, { class: "job-strip-action", id: "job-strip-action" }));
    return nodes;
  }
  return [];
}
