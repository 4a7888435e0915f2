import { errorText } from "../../base/native";

// A capture the phone dropped into the shared folder, handed on: this desktop first claims it
// against the other desktops that see the same folder; unless the compute mode keeps all work
// here, it then tries a live upload to another desktop and, failing that, a job file for a
// desktop of the roster, whose result it reads back and imports beside its own copy of the
// capture. The capture's sidecar follows the steps for the phone; failures of those writes are
// ignored (the sidecar may not be there at all).

export interface Capture {
  inboxPath: string;
  // The capture's full path, its file name without extension, and what it is.
  path: string;
  stem: string;
  op: "scan" | "recording";
  targetWorkspace: string;
  memo: boolean;
  diarize: boolean;
  prompt: string | null;
}

export interface HandoffDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  settings(): { computeMode: string; designatedNode: boolean };
  // The workspace results go to when the capture's target folder does not exist.
  defaultWorkspace(): string | undefined;
  wait(ms: number): Promise<void>;
  log(text: string): void;
}

export const JOB_READS = 180;
export const JOB_READ_INTERVAL_MS = 10_000;

// "not ours": another desktop takes it; "local": this desktop computes it; "offloaded": it went
// to another desktop over the live channel; "done", "error", "timeout": the job file's outcome.
export type HandoffOutcome = "not ours" | "local" | "offloaded" | "done" | "error" | "timeout";

export interface JobResult {
  op?: unknown;
  stem?: unknown;
  targetWorkspace?: unknown;
  requesterAudio?: unknown;
  scanText?: unknown;
  minutesText?: unknown;
  summaryText?: unknown;
  status?: unknown;
  error?: unknown;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

// The name of the result file beside an imported capture.
export function resultFileName(importedName: string, op: string): string {
  if (op === "scan") {
    const dot = importedName.lastIndexOf(".");
    return `${dot > 0 ? importedName.slice(0, dot) : importedName}.scan.md`;
  }
  return importedName.toLowerCase().endsWith(".m4a") ? `${importedName.slice(0, -4)}.minutes.md` : `${importedName}.minutes.md`;
}

// Imports this desktop's copy of the capture into the target workspace (or the default one)
// and writes the result text beside it; answers the written file, or nothing.
export async function importResult(deps: HandoffDeps, sourcePath: string, result: JobResult): Promise<string | undefined> {
  const op = text(result.op) === "scan" ? "scan" : "recording";
  const body = op === "scan" ? text(result.scanText) : text(result.minutesText);
  let target = text(result.targetWorkspace);
  if (target === "" || !(await deps.invoke<boolean>("probe_path_fast", { path: target }).catch(() => false))) target = deps.defaultWorkspace() ?? "";
  if (target === "" || sourcePath === "") return undefined;
  const [imported] = await deps.invoke<string[]>("copy_files_to_dir", { sourcePaths: [sourcePath], destDir: target });
  if (!imported) return undefined;
  const name = imported.slice(imported.lastIndexOf("/") + 1);
  return deps.invoke<string>("create_text_file", { parentDir: target, name: resultFileName(name, op), content: body });
}

const sidecar = (deps: HandoffDeps, capture: Capture, patch: Record<string, unknown>) =>
  deps.invoke("phone_sidecar_write", { audioPath: capture.path, patch }).catch(() => undefined);

export async function handOff(capture: Capture, deps: HandoffDeps): Promise<HandoffOutcome> {
  const settings = deps.settings();
  // A failed claim counts as won: a capture nobody takes is worse than one taken twice.
  const claimed = await deps
    .invoke<boolean>("phone_claim_capture", { inboxPath: capture.inboxPath, stem: capture.stem, designated: settings.designatedNode })
    .catch(() => true);
  if (claimed === false) return "not ours";
  try {
    if (settings.computeMode === "local") return "local";
    const offloaded = await deps
      .invoke<boolean>("phone_try_live_offload", {
        inboxPath: capture.inboxPath,
        stem: capture.stem,
        op: capture.op,
        audioPath: capture.path,
        targetWorkspace: capture.targetWorkspace,
        mode: settings.computeMode,
        memo: capture.memo,
        diarize: capture.diarize,
        prompt: capture.prompt,
      })
      .catch((error) => {
        deps.log(`live offload: ${errorText(error)}`);
        return false;
      });
    if (offloaded === true) {
      await sidecar(deps, capture, { status: "offloaded" });
      return "offloaded";
    }
    const hub = await deps
      .invoke<string | null>("phone_resolve_compute", { inboxPath: capture.inboxPath, mode: settings.computeMode, needVision: capture.op === "scan" })
      .catch(() => null);
    if (typeof hub !== "string" || hub === "") return "local";
    await deps.invoke("phone_job_create", {
      inboxPath: capture.inboxPath,
      stem: capture.stem,
      op: capture.op,
      sourceFile: capture.path,
      targetWorkspace: capture.targetWorkspace,
      hub,
    });
    await sidecar(deps, capture, { status: "offloaded", hub });
    return await follow(capture, deps);
  } finally {
    await deps.invoke("phone_release_claim", { inboxPath: capture.inboxPath, stem: capture.stem }).catch(() => undefined);
  }
}

async function follow(capture: Capture, deps: HandoffDeps): Promise<HandoffOutcome> {
  for (let i = 0; i < JOB_READS; i++) {
    await deps.wait(JOB_READ_INTERVAL_MS);
    let job: JobResult;
    try {
      job = await deps.invoke<JobResult>("phone_job_read", { inboxPath: capture.inboxPath, stem: capture.stem });
    } catch {
      continue;
    }
    if (job?.status === "done") {
      try {
        await importResult(deps, capture.path, { ...job, op: capture.op, targetWorkspace: capture.targetWorkspace });
      } catch (error) {
        deps.log(`import ${capture.stem}: ${errorText(error)}`);
      }
      const summary = capture.op === "scan" ? text(job.scanText) : text(job.summaryText) || [...text(job.minutesText)].slice(0, 500).join("");
      await sidecar(deps, capture, { status: "done", summary });
      await deps.invoke("phone_job_remove", { inboxPath: capture.inboxPath, stem: capture.stem }).catch(() => undefined);
      return "done";
    }
    if (job?.status === "error") {
      const reason = [...`offload: ${text(job.error) || "hub failed"}`].slice(0, 180).join("");
      await sidecar(deps, capture, { status: "error", error: reason });
      await deps.invoke("phone_job_remove", { inboxPath: capture.inboxPath, stem: capture.stem }).catch(() => undefined);
      return "error";
    }
  }
  await sidecar(deps, capture, { status: "error", error: "offload timed out" });
  return "timeout";
}

// A result that a node delivered over the live channel ("capture:result"): imported the same way.
export async function importCaptureResult(payload: JobResult, deps: HandoffDeps): Promise<string | undefined> {
  return importResult(deps, text(payload.requesterAudio), payload);
}
