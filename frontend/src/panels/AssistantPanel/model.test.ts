// @vitest-environment node
import { describe, expect, it } from "vitest";
import { allowlistFromText, inboxPathOf, progressFrom, scheduleText, taskFromForm, type TaskForm } from "./model";

const form = (over: Partial<TaskForm> = {}): TaskForm => ({
  title: " Daily digest ",
  prompt: "Summarise yesterday's changes",
  cwd: " /home/me/notes ",
  cli: "claude",
  write: false,
  kind: "daily",
  everyMins: "60",
  time: "07:05",
  weekday: "1",
  onceAt: "",
  emailTo: "",
  ...over,
});

describe("taskFromForm", () => {
  it("builds the task record the app stores", () => {
    const task = taskFromForm(form({ emailTo: "  me@example.com " }), "id-1");
    expect(task).toEqual({
      id: "id-1",
      title: "Daily digest",
      prompt: "Summarise yesterday's changes",
      cwd: "/home/me/notes",
      cli: "claude",
      write: false,
      schedule: { kind: "daily", atHour: 7, atMin: 5 },
      enabled: true,
      executor: "local",
      nodeId: "",
      emailTo: "me@example.com",
      lastRun: null,
      nextRun: null,
    });
    expect(taskFromForm(form(), "x")).not.toHaveProperty("emailTo");
  });

  it("refuses what the schedule cannot hold", () => {
    expect(taskFromForm(form({ title: "  " }), "x")).toBe("A task needs a title.");
    expect(taskFromForm(form({ time: "24:00" }), "x")).toBe("The time must be HH:MM.");
    expect(taskFromForm(form({ kind: "interval", everyMins: "0" }), "x")).toMatch(/at least 1/);
    expect(taskFromForm(form({ kind: "interval", everyMins: "1.5" }), "x")).toMatch(/whole number/);
    expect(taskFromForm(form({ kind: "once", onceAt: "" }), "x")).toBe("Choose when the task runs.");
  });

  it("reads a one-time instant as local time", () => {
    const task = taskFromForm(form({ kind: "once", onceAt: "2030-01-02T03:04" }), "x");
    expect(typeof task).toBe("object");
    if (typeof task === "object")
      expect(task.schedule).toEqual({ kind: "once", atUnix: Math.floor(new Date(2030, 0, 2, 3, 4).getTime() / 1000) });
  });
});

describe("panel helpers", () => {
  it("words schedules", () => {
    expect(scheduleText({ kind: "interval", everyMins: 0 })).toBe("every 1 min");
    expect(scheduleText({ kind: "weekly", weekday: 0, atHour: 9, atMin: 5 })).toBe("Sundays at 09:05");
  });

  it("keeps non-blank allow-list lines, trimmed", () => {
    expect(allowlistFromText(" a@b.c \n\n  \n@corp.example")).toEqual(["a@b.c", "@corp.example"]);
  });

  it("reads progress events leniently", () => {
    expect(progressFrom({ dispatchId: 3, bytes: -1, tail: 5 })).toEqual({ dispatchId: 3, bytes: 0, tail: "" });
    expect(progressFrom({ bytes: 3 })).toBeUndefined();
  });
});

describe("inboxPathOf", () => {
  it("is the phone folder only while it is on and set", () => {
    expect(inboxPathOf({ phoneFolderOn: true, phoneFolder: "/cloud/in" })).toBe("/cloud/in");
    expect(inboxPathOf({ phoneFolderOn: false, phoneFolder: "/cloud/in" })).toBeNull();
    expect(inboxPathOf({ phoneFolderOn: true, phoneFolder: "" })).toBeNull();
    expect(inboxPathOf(undefined)).toBeNull();
  });
});
