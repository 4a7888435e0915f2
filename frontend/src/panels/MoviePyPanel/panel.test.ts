import { describe, expect, it } from "vitest";
import { settle } from "../../base/textsTesting";
import { fakeHost, fakeNative, panelMounter, type Answers } from "../testing";
import { mountMoviePy } from "./panel";
import { TEMPLATE } from "./model";

// The script panel against a native side this test answers.

const mount = panelMounter();

function setup(answers: Answers, active = "/v/talk.mp4") {
  const { calls, deps, emit } = fakeNative(answers);
  const { host, opened, strip, activate } = fakeHost({ active, jobId: 5000 });
  const { container } = mount((c) => mountMoviePy(c, host, deps));
  return {
    calls,
    opened,
    strip,
    emit,
    area: () => container.querySelector<HTMLTextAreaElement>(".moviepy-script")!,
    run: () => container.querySelector<HTMLButtonElement>("#moviepy-run")!,
    status: () => container.querySelector(".moviepy-status")!.textContent,
    activate,
  };
}

describe("the MoviePy script panel", () => {
  it("starts from the script beside the video, and from the template when there is none", async () => {
    const page = setup({ read_file: (args) => (args?.path === "/v/talk_movie.py" ? "print('mine')\n" : Promise.reject(new Error("No such file"))) });
    await settle();
    expect(page.calls[0]).toEqual({ cmd: "read_file", args: { path: "/v/talk_movie.py" } });
    expect(page.area().value).toBe("print('mine')\n");
    page.activate("/v/other.mov");
    await settle();
    expect(page.area().value).toBe(TEMPLATE);
  });

  it("keeps a script the person changed when another video comes to the front", async () => {
    const page = setup({ read_file: () => "a = 1\n" });
    await settle();
    page.area().value = "a = 2\n";
    page.activate("/v/other.mov");
    await settle();
    expect(page.area().value).toBe("a = 2\n");
    expect(page.calls.length).toBe(1);
  });

  it("runs the script as a job: the traceback line by line, the error as it is", async () => {
    let fail!: (error: Error) => void;
    const page = setup({ read_file: () => "raise SystemExit(1)\n", moviepy_render: () => new Promise((_, reject) => (fail = reject)) });
    await settle();
    page.run().click();
    await settle();
    expect(page.calls[1]).toEqual({ cmd: "moviepy_render", args: { jobId: 5000, req: { input_path: "/v/talk.mp4", script: "raise SystemExit(1)\n" } } });
    expect(page.run().disabled).toBe(true);
    for (const line of ["Traceback (most recent call last):", 'File "/v/talk_movie.py", line 1, in <module>', "ValueError: boom"])
      page.emit({ jobId: 5000, line });
    fail(new Error("moviepy script exited 1"));
    await settle();
    expect(page.strip[0]).toEqual({
      lines: ["Traceback (most recent call last):", 'File "/v/talk_movie.py", line 1, in <module>', "ValueError: boom"],
      outcome: { kind: "failed", text: "moviepy script exited 1" },
    });
    expect(page.status()).toBe("moviepy script exited 1");
    expect(page.run().disabled).toBe(false);
    expect(page.opened).toEqual([]);
  });

  it("opens the written video", async () => {
    const page = setup({ read_file: () => "x\n", moviepy_render: () => "/v/talk_movie.mp4" });
    await settle();
    page.run().click();
    await settle();
    expect(page.opened).toEqual(["/v/talk_movie.mp4"]);
    page.activate("/v/talk_movie.mp4");
    await settle();
    expect(page.status()).toBe("Written → /v/talk_movie.mp4");
    expect(page.calls.filter((c) => c.cmd === "read_file").length).toBe(1);
  });
});
