import { describe, expect, it } from "vitest";
import { settle } from "../../base/textsTesting";
import { fakeHost, fakeNative, panelMounter, type Answers } from "../testing";
import { mountStageLight } from "./panel";
import { clockOf, framePreviewOf, pointAt, secondsOf, stageRequest } from "./model";

// The stage-light panel against a native side this test answers, and its rules.

const mount = panelMounter();

const FRAME = "data:image/jpeg;base64,/9j/AA==";

function setup(answers: Answers) {
  const { calls, deps } = fakeNative(answers);
  const { host, strip } = fakeHost({ active: "/v/talk.mp4", jobId: 8001 });
  const { container } = mount((c) => mountStageLight(c, host, deps));
  const q = <E extends Element>(selector: string) => container.querySelector<E>(selector)!;
  return { calls, strip, q, status: () => q("#stage-status").textContent };
}

// A click on the frame as it is drawn (the simulated page lays nothing out).
function clickFrame(image: HTMLImageElement, x: number, y: number, width = 640, height = 360) {
  Object.defineProperty(image, "clientWidth", { configurable: true, value: width });
  Object.defineProperty(image, "clientHeight", { configurable: true, value: height });
  const event = new MouseEvent("click", { bubbles: true });
  Object.defineProperty(event, "offsetX", { value: x });
  Object.defineProperty(event, "offsetY", { value: y });
  image.dispatchEvent(event);
}

describe("the stage-light rules", () => {
  it("turns clicks, times and choices into the request", () => {
    expect(pointAt(320, 90, 640, 360)).toEqual({ x: 0.5, y: 0.25 });
    expect(pointAt(-5, 400, 640, 360)).toEqual({ x: 0, y: 1 });
    expect(pointAt(1, 1, 0, 360)).toBeUndefined();
    const cases: [string, number | undefined][] = [["2.5", 2.5], [" 0 ", 0], ["-1", undefined], ["", undefined], ["x", undefined]];
    for (const [text, value] of cases) expect(secondsOf(text)).toBe(value);
    const choice = { cut: 2, intensity: 0.6, warm: false, radius: 0.01, points: [{ x: 0.1, y: 0.2 }], findSubject: false };
    expect(stageRequest("/v/a.mp4", "/v", choice)).toEqual({
      source_path: "/v/a.mp4", cut_secs: 2, intensity: 0.6, warm: false, auto_spot: null, spots: [{ x: 0.1, y: 0.2, r: 0.05 }], cwd: "/v",
    });
    expect(stageRequest("/v/a.mp4", "/v", { ...choice, findSubject: true })).toMatchObject({ auto_spot: true, spots: null });
    expect(stageRequest("/v/a.mp4", "/v", { ...choice, points: [] })).toMatchObject({ auto_spot: null, spots: null });
    expect(framePreviewOf({ url: FRAME, duration: 3.2 })).toEqual({ url: FRAME, duration: 3.2 });
    expect(framePreviewOf({ url: "javascript:alert(1)", duration: 3 })).toBeUndefined();
    expect(framePreviewOf({ url: FRAME, duration: "3" })).toEqual({ url: FRAME, duration: 0 });
    expect(clockOf(65.25)).toBe("1:05.3");
  });
});

describe("the stage-light panel", () => {
  it("shows the frame, places lights by click and runs the grade", async () => {
    const page = setup({ video_frame_data_url: () => ({ url: FRAME, duration: 12.5 }), stage_mood: () => "/v/stage-1.mp4" });
    await settle();
    expect(page.calls[0]).toEqual({ cmd: "video_frame_data_url", args: { sourcePath: "/v/talk.mp4", atSecs: 0 } });
    const image = page.q<HTMLImageElement>("#stage-image");
    expect(image.getAttribute("src")).toBe(FRAME);
    expect(page.q<HTMLInputElement>("#stage-time").max).toBe("12.5");
    clickFrame(image, 160, 180);
    clickFrame(image, 480, 90);
    expect(page.q(".stage-dots").children.length).toBe(2);
    const slider = page.q<HTMLInputElement>("#stage-time");
    slider.value = "4";
    slider.dispatchEvent(new Event("change"));
    await settle();
    expect(page.calls[1]).toEqual({ cmd: "video_frame_data_url", args: { sourcePath: "/v/talk.mp4", atSecs: 4 } });
    page.q<HTMLButtonElement>("#stage-cut-here").click();
    page.q<HTMLButtonElement>("#stage-run").click();
    await settle();
    expect(page.calls[2]).toEqual({
      cmd: "stage_mood",
      args: {
        jobId: 8001,
        req: { source_path: "/v/talk.mp4", cut_secs: 4, intensity: 0.6, warm: true, auto_spot: null,
               spots: [{ x: 0.25, y: 0.5, r: 0.26 }, { x: 0.75, y: 0.25, r: 0.26 }], cwd: "/v" },
      },
    });
    expect(page.status()).toBe("Written → /v/stage-1.mp4");
  });

  it("finds the subject instead of placed lights, and is stopped by Cancel", async () => {
    let fail: ((e: unknown) => void) | undefined;
    const page = setup({
      video_frame_data_url: () => ({ url: FRAME, duration: 3 }),
      stage_mood: () => new Promise((_r, reject) => (fail = reject)),
      video_gen_cancel: () => {
        fail?.(new Error("cancelled"));
        return null;
      },
    });
    await settle();
    clickFrame(page.q<HTMLImageElement>("#stage-image"), 10, 10);
    const find = page.q<HTMLInputElement>("#stage-find");
    find.checked = true;
    find.dispatchEvent(new Event("change"));
    page.q<HTMLButtonElement>("#stage-run").click();
    await settle();
    expect(page.calls[1]?.args?.req).toMatchObject({ auto_spot: true, spots: null });
    page.q<HTMLButtonElement>("#stage-cancel").click();
    await settle();
    expect(page.calls[2]).toEqual({ cmd: "video_gen_cancel", args: { jobId: 8001 } });
    expect(page.strip[0]?.outcome).toEqual({ kind: "cancelled" });
    expect(page.status()).toBe("Cancelled");
  });

  it("refuses a start time that is not a number, and shows frame errors as text", async () => {
    const page = setup({ video_frame_data_url: () => Promise.reject(new Error("source video not found: /v/<i>talk</i>.mp4")) });
    await settle();
    expect(page.status()).toBe("source video not found: /v/<i>talk</i>.mp4");
    const cut = page.q<HTMLInputElement>("#stage-cut");
    cut.value = "soon";
    page.q<HTMLButtonElement>("#stage-run").click();
    await settle();
    expect(page.calls.some((c) => c.cmd === "stage_mood")).toBe(false);
    expect(page.status()).toBe("The start time must be a number of seconds, 0 or more.");
  });
});
