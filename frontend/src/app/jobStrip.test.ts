import { afterEach, describe, expect, it } from "vitest";
import { translations } from "../base/i18n";
import { lineText } from "../base/progressLines";
import { JobStrip, LINES_KEPT, LOG_KEPT, readLine } from "./jobStrip";

describe("what a progress line says", () => {
  it.each([
    ["2/3 · Detecting speakers…", { phase: "2/3" }],
    ["Detecting speakers…", {}],
    ["Detecting speakers · downloading models (first run)…", { note: "firstRunModels" }],
    ["Still downloading: Detecting speakers", {}],
    ["detecting speakers · downloading", {}],
    ["PROG 2 3", { progress: { done: 2, total: 3 } }],
    ["PROG 39 40", { progress: { done: 39, total: 40 } }],
    ["PROG 0 1", { progress: { done: 0, total: 1 } }],
    ["PROG 4 3", {}],
    ["PROG 1 0", {}],
    ["PROG 1", {}],
    ["PROG 1 2 3", {}],
    ["PROG -1 3", {}],
    ["PROGRESS 1 2", {}],
    ["xPROG 1 2", {}],
    ["SPEAKERS 2", {}],
    ["Speaker detection unavailable (diarizer exited 1) — transcript only.", { note: "noSpeakers" }],
  ])("%j reads as %j", (line, reading) => {
    expect(readLine(line)).toEqual(reading);
  });
});

describe("the strip's lines", () => {
  const strip = () => {
    const host = document.createElement("div");
    document.body.append(host);
    return new JobStrip(host);
  };
  const texts = (root: Element, selector: string) => [...root.querySelectorAll(selector)].map((n) => n.textContent);

  it.each([
    [3, [], ["l1", "l2", "l3"]],
    [4, [], ["l1", "l2", "l3", "l4"]],
    [6, ["l1", "l2"], ["l3", "l4", "l5", "l6"]],
  ])("%i lines: the older ones scroll in the log, the newest stay in view", (count, log, shown) => {
    const s = strip();
    const job = s.begin("Render", () => undefined);
    for (let i = 1; i <= count; i++) job.line(`l${i}`);
    expect(texts(s.element, ".job-strip-log li")).toEqual(log);
    expect(texts(s.element, ".job-strip-lines li")).toEqual(shown);
  });

  it("keeps only the newest lines of a job that talks for long", () => {
    const s = strip();
    const job = s.begin("Render", () => undefined);
    for (let i = 1; i <= LOG_KEPT + LINES_KEPT + 10; i++) job.line(`l${i}`);
    expect(s.view!.log.length).toBe(LOG_KEPT);
    expect(s.view!.log[0]).toBe("l11");
    expect(texts(s.element, ".job-strip-log li")).toEqual(s.view!.log);
    expect(s.view!.lines.at(-1)).toBe(`l${LOG_KEPT + LINES_KEPT + 10}`);
  });

  it("a failure the person can fix comes with its button; the texts stay text", () => {
    const s = strip();
    const job = s.begin("Render", () => undefined);
    let ran = 0;
    job.line("<b>frame</b>");
    job.finish({ kind: "failed", text: "AI edit needs <i>MoviePy</i>", action: { label: "Open Settings ▸ Tools", run: () => ran++ } });
    expect(s.element.querySelectorAll("b, i").length).toBe(0);
    const action = s.element.querySelector<HTMLButtonElement>("#job-strip-action")!;
    expect(action.textContent).toBe("Open Settings ▸ Tools");
    action.click();
    expect(ran).toBe(1);
    job.finish({ kind: "done" });
    expect(s.element.dataset.state).toBe("failed");
  });
});

describe("the native side's own lines in the interface language", () => {
  afterEach(async () => void (await translations.use("en")));

  it("shows the table's text for the lines it knows, with their reasons, and any other line as it came", async () => {
    await translations.use("ko");
    const cases: [string, string][] = [
      ["1/3 · Transcribing audio…", "1/3 · 오디오 전사 중…"],
      ["3/3 · Writing minutes…", "3/3 · 회의록 작성 중…"],
      ["Speaker detection unavailable (no diarizer) — transcript only.", "화자 감지를 쓸 수 없습니다 (no diarizer) — 전사만 합니다."],
      ["WHISPER_TOTAL 42", "WHISPER_TOTAL 42"],
    ];
    expect(cases.map(([line]) => lineText(line))).toEqual(cases.map(([, text]) => text));
    await translations.use("en");
    expect(lineText("Included transcription minutes are used up — transcribing on this Mac.")).toBe(
      "Included transcription minutes are used up — transcribing on this machine.",
    );
  });

  it("draws the translated line while the reading still follows the native one", async () => {
    await translations.use("ja");
    const host = document.createElement("div");
    document.body.append(host);
    const s = new JobStrip(host);
    const job = s.begin("Minutes", () => undefined);
    job.line("2/3 · Detecting speakers…");
    expect(s.view!.phase).toBe("2/3");
    expect(s.view!.lines).toEqual(["2/3 · Detecting speakers…"]);
    expect([...s.element.querySelectorAll(".job-strip-lines li")].map((n) => n.textContent)).toEqual(["2/3 · 話者を検出中…"]);
  });
});
