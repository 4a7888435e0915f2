import { describe, expect, it } from "vitest";
import { handOff, importCaptureResult, JOB_READS, resultFileName, type Capture, type HandoffDeps } from "./handoff";

const capture: Capture = {
  inboxPath: "/inbox",
  path: "/inbox/cap.m4a",
  stem: "cap",
  op: "recording",
  targetWorkspace: "/w/proj",
  memo: false,
  diarize: true,
  prompt: null,
};

// The native side as a table of answers (a function answers per call; an Error is thrown).
function setup(answers: Record<string, unknown>, mode = "auto") {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let waits = 0;
  const deps: HandoffDeps = {
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      let answer = answers[cmd];
      if (typeof answer === "function") answer = (answer as (a: Record<string, unknown>) => unknown)(args);
      if (answer instanceof Error) throw answer;
      return (answer ?? null) as T;
    },
    settings: () => ({ computeMode: mode, designatedNode: true }),
    defaultWorkspace: () => "/w/default",
    wait: async () => void waits++,
    log: () => undefined,
  };
  return { deps, calls, names: () => calls.map((c) => c.cmd), waits: () => waits };
}

describe("resultFileName", () => {
  it.each([
    ["page.jpg", "scan", "page.scan.md"],
    ["page", "scan", "page.scan.md"],
    ["talk.m4a", "recording", "talk.minutes.md"],
    ["talk.M4A", "recording", "talk.minutes.md"],
    ["talk.wav", "recording", "talk.wav.minutes.md"],
  ])("%s (%s) gets %s", (name, op, expected) => expect(resultFileName(name, op)).toBe(expected));
});

describe("handOff", () => {
  it("backs off when another desktop wins the claim, and counts a failed claim as won", async () => {
    const lost = setup({ phone_claim_capture: false });
    expect(await handOff(capture, lost.deps)).toBe("not ours");
    expect(lost.names()).toEqual(["phone_claim_capture"]);
    expect(lost.calls[0].args).toEqual({ inboxPath: "/inbox", stem: "cap", designated: true });

    const failed = setup({ phone_claim_capture: new Error("disk full") }, "local");
    expect(await handOff(capture, failed.deps)).toBe("local");
    expect(failed.names()).toEqual(["phone_claim_capture", "phone_release_claim"]);
  });

  it("offloads over the live channel first and releases the claim", async () => {
    const t = setup({ phone_claim_capture: true, phone_try_live_offload: true, phone_sidecar_write: new Error("no sidecar commands") });
    expect(await handOff(capture, t.deps)).toBe("offloaded");
    expect(t.calls[1].args).toEqual({
      inboxPath: "/inbox",
      stem: "cap",
      op: "recording",
      audioPath: "/inbox/cap.m4a",
      targetWorkspace: "/w/proj",
      mode: "auto",
      memo: false,
      diarize: true,
      prompt: null,
    });
    expect(t.names()).toEqual(["phone_claim_capture", "phone_try_live_offload", "phone_sidecar_write", "phone_release_claim"]);
  });

  it("falls back to a job file for the roster's desktop and imports its result beside the capture", async () => {
    let reads = 0;
    const t = setup({
      phone_claim_capture: true,
      phone_try_live_offload: new Error("live upload request failed: timeout"),
      phone_resolve_compute: "big-desk",
      phone_job_read: () => (++reads < 3 ? (reads === 1 ? new Error("job not found") : { status: "processing" }) : { status: "done", minutesText: "# Minutes", summaryText: "" }),
      probe_path_fast: true,
      copy_files_to_dir: ["/w/proj/cap.m4a"],
      create_text_file: "/w/proj/cap.minutes.md",
    });
    expect(await handOff(capture, t.deps)).toBe("done");
    expect(t.calls.find((c) => c.cmd === "phone_resolve_compute")?.args).toEqual({ inboxPath: "/inbox", mode: "auto", needVision: false });
    expect(t.calls.find((c) => c.cmd === "phone_job_create")?.args).toEqual({
      inboxPath: "/inbox",
      stem: "cap",
      op: "recording",
      sourceFile: "/inbox/cap.m4a",
      targetWorkspace: "/w/proj",
      hub: "big-desk",
    });
    expect(t.waits()).toBe(3);
    expect(t.calls.find((c) => c.cmd === "create_text_file")?.args).toEqual({ parentDir: "/w/proj", name: "cap.minutes.md", content: "# Minutes" });
    const sidecars = t.calls.filter((c) => c.cmd === "phone_sidecar_write").map((c) => c.args.patch);
    expect(sidecars).toEqual([{ status: "offloaded", hub: "big-desk" }, { status: "done", summary: "# Minutes" }]);
    expect(t.names().slice(-2)).toEqual(["phone_job_remove", "phone_release_claim"]);
  });

  it("reports the hub's error and times out after the last read", async () => {
    const failed = setup({ phone_claim_capture: true, phone_try_live_offload: false, phone_resolve_compute: "b", phone_job_read: { status: "error", error: "x".repeat(300) } });
    expect(await handOff({ ...capture, op: "scan" }, failed.deps)).toBe("error");
    const patch = failed.calls.filter((c) => c.cmd === "phone_sidecar_write").at(-1)?.args.patch as { error: string };
    expect(patch.error).toHaveLength(180);
    expect(patch.error.startsWith("offload: xxx")).toBe(true);
    expect(failed.calls.find((c) => c.cmd === "phone_resolve_compute")?.args.needVision).toBe(true);

    const slow = setup({ phone_claim_capture: true, phone_try_live_offload: false, phone_resolve_compute: "b", phone_job_read: { status: "processing" } });
    expect(await handOff(capture, slow.deps)).toBe("timeout");
    expect(slow.waits()).toBe(JOB_READS);
    expect(slow.names()).not.toContain("phone_job_remove");
    expect(slow.calls.filter((c) => c.cmd === "phone_sidecar_write").at(-1)?.args.patch).toEqual({ status: "error", error: "offload timed out" });
  });

  it("computes here when no desktop is chosen or the mode is local", async () => {
    const none = setup({ phone_claim_capture: true, phone_try_live_offload: false, phone_resolve_compute: null });
    expect(await handOff(capture, none.deps)).toBe("local");
    expect(none.names()).not.toContain("phone_job_create");
    const local = setup({ phone_claim_capture: true }, "local");
    expect(await handOff(capture, local.deps)).toBe("local");
    expect(local.names()).toEqual(["phone_claim_capture", "phone_release_claim"]);
  });
});

describe("importCaptureResult", () => {
  it("imports a node's scan into the default workspace when the target is gone", async () => {
    const t = setup({ probe_path_fast: false, copy_files_to_dir: ["/w/default/page.jpg"], create_text_file: "/w/default/page.scan.md" });
    const written = await importCaptureResult({ op: "scan", requesterAudio: "/inbox/page.jpg", targetWorkspace: "/gone", scanText: "Text" }, t.deps);
    expect(written).toBe("/w/default/page.scan.md");
    expect(t.calls.find((c) => c.cmd === "copy_files_to_dir")?.args).toEqual({ sourcePaths: ["/inbox/page.jpg"], destDir: "/w/default" });
    expect(t.calls.find((c) => c.cmd === "create_text_file")?.args).toEqual({ parentDir: "/w/default", name: "page.scan.md", content: "Text" });
  });
});
