import { describe, expect, it } from "vitest";
import { settle } from "../../base/textsTesting";
import { fakeHost, fakeNative, panelMounter, type Answers } from "../testing";
import { mountRemoveBg } from "./panel";
import { colourDigits, readyToRun, removeBgRequest } from "./model";

// The background panel against a native side this test answers, and its request rules.

const mount = panelMounter();

function setup(answers: Answers, chosen: string | undefined = "/v/back.png") {
  const { calls, deps, emit } = fakeNative(answers);
  const { host, opened, strip } = fakeHost({ active: "/v/talk.mp4", jobId: 7001 });
  const { container } = mount((c) => mountRemoveBg(c, host, { ...deps, chooseImage: async () => chosen }));
  const q = <E extends Element>(selector: string) => container.querySelector<E>(selector)!;
  const pick = (selector: string, value: string) => {
    const node = q<HTMLSelectElement | HTMLInputElement>(selector);
    node.value = value;
    node.dispatchEvent(new Event(node instanceof HTMLSelectElement ? "change" : "input"));
  };
  return { calls, opened, strip, emit, q, pick, status: () => q("#rbg-status").textContent };
}

describe("the background panel's request", () => {
  it("sends only what the chosen background uses", () => {
    const base = { subject: "foreground" as const, colour: "#FF0000", image: "/v/b.png" };
    expect(removeBgRequest("/v/a.mp4", "/v", { ...base, background: "color" })).toEqual({
      source_path: "/v/a.mp4", subject: "foreground", background: "color", color: "FF0000", image_path: null, cwd: "/v",
    });
    expect(removeBgRequest("/v/a.mp4", "/v", { ...base, background: "image" })).toMatchObject({ color: null, image_path: "/v/b.png" });
    expect(removeBgRequest("/v/a.mp4", "/v", { ...base, subject: "people", background: "transparent" })).toMatchObject({
      subject: "people", color: null, image_path: null,
    });
    expect(colourDigits("#101018")).toBe("101018");
    expect(colourDigits("abcdef")).toBe("abcdef");
    expect(readyToRun({ ...base, background: "image", image: undefined })).toBe(false);
    expect(readyToRun({ ...base, background: "color", image: undefined })).toBe(true);
  });
});

describe("the background panel", () => {
  it("runs the removal with the picked colour and opens the result", async () => {
    let finish: ((v: unknown) => void) | undefined;
    const page = setup({ video_remove_bg: () => new Promise((resolve) => (finish = resolve)) });
    await settle();
    expect(page.q("h3").textContent).toBe("talk.mp4");
    page.pick("#rbg-colour", "#ff0000");
    page.q<HTMLButtonElement>("#rbg-run").click();
    await settle();
    expect(page.calls).toEqual([
      { cmd: "video_remove_bg", args: { jobId: 7001, req: { source_path: "/v/talk.mp4", subject: "foreground", background: "color", color: "ff0000", image_path: null, cwd: "/v" } } },
    ]);
    expect(page.q<HTMLButtonElement>("#rbg-cancel").hidden).toBe(false);
    page.emit({ jobId: 7001, line: "<b>대기열 1번…</b>" });
    page.emit({ jobId: 9, line: "another job's" });
    expect(page.status()).toBe("<b>대기열 1번…</b>");
    expect(page.q("#rbg-status").children.length).toBe(0);
    finish?.("/v/nobg-1.mp4");
    await settle();
    expect(page.opened).toEqual(["/v/nobg-1.mp4"]);
    expect(page.strip[0]?.outcome).toEqual({ kind: "done" });
    expect(page.q<HTMLButtonElement>("#rbg-cancel").hidden).toBe(true);
  });

  it("stops its run through the generation jobs' cancel", async () => {
    let fail: ((e: unknown) => void) | undefined;
    const page = setup({
      video_remove_bg: () => new Promise((_r, reject) => (fail = reject)),
      video_gen_cancel: () => {
        fail?.(new Error("cancelled"));
        return null;
      },
    });
    await settle();
    page.pick("#rbg-background", "transparent");
    page.q<HTMLButtonElement>("#rbg-run").click();
    await settle();
    page.q<HTMLButtonElement>("#rbg-cancel").click();
    await settle();
    expect(page.calls.map((c) => c.cmd)).toEqual(["video_remove_bg", "video_gen_cancel"]);
    expect(page.calls[1]?.args).toEqual({ jobId: 7001 });
    expect(page.strip[0]?.outcome).toEqual({ kind: "cancelled" });
    expect(page.status()).toBe("Cancelled");
  });

  it("asks for an image before an image background can run", async () => {
    const page = setup({ video_remove_bg: () => "/v/nobg-2.mp4" });
    await settle();
    page.pick("#rbg-background", "image");
    expect(page.q<HTMLButtonElement>("#rbg-run").disabled).toBe(true);
    expect(page.q(".rbg-colour-row").hasAttribute("hidden")).toBe(true);
    page.q<HTMLButtonElement>("#rbg-choose").click();
    await settle();
    expect(page.q("#rbg-image-name").textContent).toBe("back.png");
    page.q<HTMLButtonElement>("#rbg-run").click();
    await settle();
    expect(page.calls[0]?.args?.req).toMatchObject({ background: "image", image_path: "/v/back.png", color: null });
  });

  it("shows the native side's error as it comes", async () => {
    const page = setup({ video_remove_bg: () => Promise.reject(new Error("fal is not connected — add your API key in Settings → AI.")) });
    await settle();
    page.q<HTMLButtonElement>("#rbg-run").click();
    await settle();
    expect(page.status()).toBe("fal is not connected — add your API key in Settings → AI.");
    expect(page.strip[0]?.outcome).toMatchObject({ kind: "failed" });
  });
});
