import { invoke, listen } from "../ipc";

// The native side's video generation, as the providers list, the generation panel and the queue
// tray call it. Texts that come from there (provider and model names, notes, prices, progress
// lines, errors, file names) are shown as they come.

export interface VideoModel {
  id: string;
  name: string;
  note: string;
  price: string;
  modes: string[];
}

export interface VideoProviderInfo {
  id: string;
  name: string;
  kind: string;
  value_rank: number;
  pricing: string;
  key_url: string;
  key_hint: string;
  has_mcp: boolean;
  connected: boolean;
  models: VideoModel[];
}

export interface VideoGenRequest {
  provider: string;
  model: string;
  prompt: string;
  resolution: string | null;
  duration: string | null;
  aspect_ratio: string | null;
  generate_audio: boolean | null;
  image_path: string | null;
  image_paths: string[] | null;
  cwd: string;
}

export type JobStatus = "queued" | "running" | "done" | "failed" | "cancelled" | "interrupted";

export interface QueueJob {
  id: number;
  label: string;
  provider: string;
  status: JobStatus | string;
  output: string | null;
  error: string | null;
  price: string;
  req: VideoGenRequest | null;
  handle: unknown;
}

export const QUEUE_UPDATE = "video-queue:update";
export const PROGRESS = "video-edit:progress";

export const videoGen = {
  providers: () => invoke<VideoProviderInfo[]>("video_providers_status"),
  connect: (provider: string, apiKey: string) => invoke<boolean>("video_provider_connect", { provider, apiKey }),
  enqueue: (label: string, price: string, req: VideoGenRequest) => invoke<number>("video_queue_enqueue", { label, price, req }),
  status: () => invoke<QueueJob[]>("video_queue_status"),
  clearDone: () => invoke<null>("video_queue_clear_done"),
  cancel: (jobId: number) => invoke<null>("video_queue_cancel", { jobId }),
  resume: (cwd: string) => invoke<null>("video_queue_resume", { cwd }),
  onUpdate: (handler: (jobs: QueueJob[]) => void) => listen<QueueJob[]>(QUEUE_UPDATE, handler),
  onProgress: (handler: (p: { jobId: number; line: string }) => void) => listen<{ jobId: number; line: string }>(PROGRESS, handler),
};

// Which of the request's settings each provider reads; the others are not offered for it.
export type Setting = "duration" | "aspect_ratio" | "resolution" | "generate_audio";
export const PROVIDER_SETTINGS: Record<string, readonly Setting[]> = {
  fal: ["duration", "aspect_ratio", "resolution", "generate_audio"],
  runway: ["duration"],
  minimax: ["duration", "resolution"],
  luma: ["duration", "aspect_ratio", "resolution"],
  kling: ["duration", "aspect_ratio"],
  veo: ["aspect_ratio", "resolution"],
};

// Jobs that still wait or run: what the status line counts.
export function activeJobs(jobs: readonly QueueJob[]): number {
  return jobs.filter((j) => j.status === "queued" || j.status === "running").length;
}

export function fileName(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return at >= 0 ? path.slice(at + 1) : path;
}

// The newest progress line of each job, kept by the main page whether or not the tray is open,
// so a tray opened later (a restart's resumed jobs, say) shows where each job stands. The
// oldest entries go once it holds more jobs than the queue keeps.
const KEPT_LINES = 200;
const newestLines = new Map<number, string>();

export function keepProgressLines(): () => void {
  return videoGen.onProgress(({ jobId, line }) => {
    newestLines.delete(jobId);
    newestLines.set(jobId, line);
    while (newestLines.size > KEPT_LINES) newestLines.delete(newestLines.keys().next().value as number);
  });
}

export function progressLines(): Map<number, string> {
  return new Map(newestLines);
}
