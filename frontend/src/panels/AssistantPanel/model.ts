import { t } from "../../base/i18n";
import type { TextKey } from "../../base/lang/en";

// What the assistant panel shows and sends: the task records as the app keeps them, their
// schedules in words, and the task a filled-in form becomes.

export type Schedule =
  | { kind: "interval"; everyMins: number }
  | { kind: "daily"; atHour: number; atMin: number }
  | { kind: "weekly"; weekday: number; atHour: number; atMin: number }
  | { kind: "once"; atUnix: number };

export interface RunRecord {
  at: number;
  ok: boolean;
  summary: string;
  wrote?: boolean;
}

export interface AssistantTask {
  id: string;
  title: string;
  prompt: string;
  cwd: string;
  cli: string;
  write: boolean;
  schedule: Schedule;
  enabled: boolean;
  executor: string;
  nodeId: string;
  emailTo?: string;
  lastRun: RunRecord | null;
  nextRun: number | null;
}

export interface PendingSend {
  id: string;
  taskId: string;
  taskTitle: string;
  recipient: string;
  subject: string;
  body: string;
  cli: string;
  cwd: string;
  at: number;
}

export interface CliStatus {
  id: string;
  installed: boolean;
  authed: boolean;
}

// The name of a day of the week (0 is Sunday) in the interface language.
export function weekdayName(day: number): string {
  return Number.isInteger(day) && day >= 0 && day <= 6 ? t(`asst.day${day}` as TextKey) : `day ${day}`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function localTime(unix: number): string {
  const d = new Date(unix * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function scheduleText(s: Schedule): string {
  switch (s.kind) {
    case "interval":
      return t("asst.sched.interval", { mins: Math.max(s.everyMins, 1) });
    case "daily":
      return t("asst.sched.daily", { time: `${two(s.atHour)}:${two(s.atMin)}` });
    case "weekly":
      return t("asst.sched.weekly", { day: weekdayName(s.weekday), time: `${two(s.atHour)}:${two(s.atMin)}` });
    case "once":
      return t("asst.sched.once", { when: localTime(s.atUnix) });
  }
}

export interface TaskForm {
  title: string;
  prompt: string;
  cwd: string;
  cli: string;
  write: boolean;
  kind: Schedule["kind"];
  everyMins: string;
  time: string; // "HH:MM"
  weekday: string;
  onceAt: string; // "YYYY-MM-DDTHH:MM", local
  emailTo: string;
}

// The task a form describes, or the reason it does not describe one yet.
export function taskFromForm(form: TaskForm, id: string): AssistantTask | string {
  const title = form.title.trim();
  if (!title) return t("asst.err.title");
  if (!form.prompt.trim()) return t("asst.err.prompt");
  let schedule: Schedule;
  const clock = /^(\d{1,2}):(\d{2})$/.exec(form.time.trim());
  const hour = clock ? Number(clock[1]) : NaN;
  const minute = clock ? Number(clock[2]) : NaN;
  const clockOk = clock !== null && hour <= 23 && minute <= 59;
  switch (form.kind) {
    case "interval": {
      const mins = Number(form.everyMins);
      if (!Number.isInteger(mins) || mins < 1) return t("asst.err.mins");
      schedule = { kind: "interval", everyMins: mins };
      break;
    }
    case "daily":
      if (!clockOk) return t("asst.err.time");
      schedule = { kind: "daily", atHour: hour, atMin: minute };
      break;
    case "weekly": {
      const day = Number(form.weekday);
      if (!clockOk) return t("asst.err.time");
      if (!Number.isInteger(day) || day < 0 || day > 6) return t("asst.err.day");
      schedule = { kind: "weekly", weekday: day, atHour: hour, atMin: minute };
      break;
    }
    case "once": {
      const when = new Date(form.onceAt);
      if (!form.onceAt || Number.isNaN(when.getTime())) return t("asst.err.when");
      schedule = { kind: "once", atUnix: Math.floor(when.getTime() / 1000) };
      break;
    }
  }
  const task: AssistantTask = {
    id,
    title,
    prompt: form.prompt,
    cwd: form.cwd.trim(),
    cli: form.cli,
    write: form.write,
    schedule,
    enabled: true,
    executor: "local",
    nodeId: "",
    lastRun: null,
    nextRun: null,
  };
  if (form.emailTo.trim()) task.emailTo = form.emailTo.trim();
  return task;
}

// One line per entry of the allow-list text box; blank lines are dropped.
export function allowlistFromText(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

export interface Progress {
  dispatchId: number;
  bytes: number;
  tail: string;
}

export function progressFrom(payload: unknown): Progress | undefined {
  if (typeof payload !== "object" || payload === null) return undefined;
  const p = payload as Record<string, unknown>;
  if (typeof p.dispatchId !== "number") return undefined;
  return {
    dispatchId: p.dispatchId,
    bytes: typeof p.bytes === "number" && p.bytes >= 0 ? p.bytes : 0,
    tail: typeof p.tail === "string" ? p.tail : "",
  };
}

// A random version-4 UUID; crypto.randomUUID is missing outside secure contexts.
export function newTaskId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The phone folder while it is on: the assistant's shared-folder tasks and nodes live there.
export function inboxPathOf(settings: { phoneFolderOn: boolean; phoneFolder: string } | undefined): string | null {
  return settings && settings.phoneFolderOn && settings.phoneFolder !== "" ? settings.phoneFolder : null;
}
