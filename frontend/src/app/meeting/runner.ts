import { t } from "../../base/i18n";
import { basename, extensionOf } from "../../base/paths";
import { endpointReady, type Endpoint } from "../../base/chatEndpoint";
import { outcomeOfError, type JobHandle, type JobOutcome } from "../jobStrip";
import type { JobIdSource } from "../jobIds";

// The road of a meeting in this window: a recording becomes minutes (`meeting_transcribe`),
// then, when the person set up a chat endpoint, a summary and a digest of those minutes. One job
// runs at a time per window; its lines and outcome show in the job strip, and the minutes and
// the summary open in tabs as they are written.

export interface TranscribeArgs {
  jobId: number;
  audioPath: string;
  language: string | null;
  quality: string | null;
  diarize: boolean;
  prompt: string | null;
}

export interface ModelArgs {
  transcriptPath: string;
  presetId: string;
  endpoint: string;
  model: string;
  apiKey: string | null;
}

export interface MeetingCalls {
  transcribe(args: TranscribeArgs): Promise<string>;
  summarize(args: ModelArgs): Promise<string>;
  digest(args: ModelArgs): Promise<unknown>;
  cancel(jobId: number): Promise<unknown>;
  // Whether this machine can detect speakers itself (a Python with sherpa-onnx).
  diarizationAvailable(): Promise<boolean>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
}

export interface MeetingPage {
  begin(title: string, cancel: () => void): JobHandle;
  open(path: string): Promise<unknown>;
  notice(text: string): void;
  endpoint(): Endpoint;
  // Lets quitting end the running job first (undefined when none runs).
  ownJob(cancel: (() => Promise<void>) | undefined): void;
  log(text: string): void;
}

export interface MinutesOptions {
  diarize: boolean;
  language?: string;
  quality?: string;
  prompt?: string;
}

export type RunResult = "done" | "busy" | "cancelled" | "failed" | "noEndpoint";

export const TRANSCRIBE_PROGRESS = "video-edit:progress";
export const SUMMARY_PROGRESS = "meeting-summary:progress";
export const DIGEST_PROGRESS = "meeting-digest:progress";

// The recording types the speech tools take (through ffmpeg).
export const RECORDING_EXTENSIONS: readonly string[] = ["m4a", "mp3", "wav", "aac", "flac", "ogg", "oga", "opus", "wma", "aiff", "aif", "caf", "amr", "m4b", "mka"];
export const TRANSCRIPT_EXTENSIONS: readonly string[] = ["md", "txt"];

// Only files of this machine: the native side reads them from its own disk.
const local = (path: string | undefined): path is string => typeof path === "string" && path.startsWith("/");

// The document the minutes item takes: the active one when it is a recording.
export function recordingOf(activePath: string | undefined): string | undefined {
  return local(activePath) && RECORDING_EXTENSIONS.includes(extensionOf(activePath)) ? activePath : undefined;
}

// The document the summary item takes: the active one when it is a Markdown or text transcript.
export function transcriptOf(activePath: string | undefined): string | undefined {
  return local(activePath) && TRANSCRIPT_EXTENSIONS.includes(extensionOf(activePath)) ? activePath : undefined;
}

function lineOf(payload: unknown): { jobId?: unknown; line?: unknown } {
  return typeof payload === "object" && payload !== null ? (payload as { jobId?: unknown; line?: unknown }) : {};
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class MeetingRunner {
  private running: { jobId: number | undefined; cancelled: boolean; transcribing: boolean } | undefined;

  constructor(
    private readonly calls: MeetingCalls,
    private readonly page: MeetingPage,
    private readonly ids: JobIdSource,
  ) {}

  get busy(): boolean {
    return this.running !== undefined;
  }

  // Minutes of a recording, then its summary and digest when an endpoint is set.
  async makeMinutes(audioPath: string, options: MinutesOptions): Promise<RunResult> {
    if (this.running) {
      this.page.notice(t("meeting.busy"));
      return "busy";
    }
    const jobId = this.ids();
    const run = { jobId: jobId as number | undefined, cancelled: false, transcribing: true };
    this.running = run;
    const job = this.page.begin(t("meeting.minutesOf", { name: basename(audioPath) }), () => void this.cancel());
    this.page.ownJob(() => this.cancel());
    try {
      job.step(t("meeting.step.minutes"));
      // Asked beside the job, not before it: the speakers may come from a service that needs no
      // local diarizer, so the job runs either way and its own lines tell how it went.
      if (options.diarize) void this.sayWhenNoDiarizer(job);
      let minutes: string;
      const off = this.calls.listen(TRANSCRIBE_PROGRESS, (payload) => {
        const { jobId: id, line } = lineOf(payload);
        if (id === jobId && typeof line === "string") job.line(line);
      });
      try {
        minutes = await this.calls.transcribe({
          jobId,
          audioPath,
          language: options.language ?? null,
          quality: options.quality ?? null,
          diarize: options.diarize,
          prompt: options.prompt ?? null,
        });
      } catch (error) {
        return this.end(job, outcomeOfError(messageOf(error)));
      } finally {
        off();
        run.transcribing = false;
      }
      // A cancel that came as the minutes were written ends the road here; the file stays.
      if (run.cancelled) return this.end(job, { kind: "cancelled" });
      await this.openQuietly(minutes);
      return await this.afterMinutes(job, run, minutes, true);
    } finally {
      this.running = undefined;
      this.page.ownJob(undefined);
    }
  }

  // A summary of a transcript the person chose (the minutes of a recording, or any text).
  async summarize(transcriptPath: string): Promise<RunResult> {
    if (this.running) {
      this.page.notice(t("meeting.busy"));
      return "busy";
    }
    if (!endpointReady(this.page.endpoint())) {
      this.page.notice(t("meeting.needsEndpoint"));
      return "noEndpoint";
    }
    const run = { jobId: undefined, cancelled: false, transcribing: false };
    this.running = run;
    const job = this.page.begin(t("meeting.summaryOf", { name: basename(transcriptPath) }), () => void this.cancel());
    this.page.ownJob(() => this.cancel());
    try {
      return await this.afterMinutes(job, run, transcriptPath, false);
    } finally {
      this.running = undefined;
      this.page.ownJob(undefined);
    }
  }

  // Cancels the running job. A transcription stops at once through the app's job registry; a
  // model request cannot be stopped there, so the job ends after it without going further.
  async cancel(): Promise<void> {
    const run = this.running;
    if (!run || run.cancelled) return;
    run.cancelled = true;
    if (run.transcribing && run.jobId !== undefined) {
      try {
        await this.calls.cancel(run.jobId);
      } catch (error) {
        this.page.log(`video_edit_cancel: ${messageOf(error)}`);
      }
    }
  }

  private async sayWhenNoDiarizer(job: JobHandle): Promise<void> {
    let available: boolean;
    try {
      available = await this.calls.diarizationAvailable();
    } catch (error) {
      this.page.log(`diarization_available: ${messageOf(error)}`);
      return;
    }
    if (available === false && job.view.outcome === undefined) job.remark(t("meeting.diarizationMissing"));
  }

  private async afterMinutes(job: JobHandle, run: { cancelled: boolean }, transcript: string, withDigest: boolean): Promise<RunResult> {
    const endpoint = this.page.endpoint();
    if (!endpointReady(endpoint)) {
      // The minutes stand alone; the person learns why nothing else follows.
      job.remark(t("meeting.needsEndpoint"));
      return this.end(job, { kind: "done" });
    }
    const args: ModelArgs = {
      transcriptPath: transcript,
      presetId: endpoint.presetId,
      endpoint: endpoint.endpoint,
      model: endpoint.model,
      apiKey: endpoint.apiKey === "" ? null : endpoint.apiKey,
    };
    job.step(t("meeting.step.summary"));
    job.cancellable(withDigest);
    let summary: string;
    try {
      summary = await this.withLines(job, SUMMARY_PROGRESS, () => this.calls.summarize(args));
    } catch (error) {
      return this.end(job, outcomeOfError(messageOf(error)));
    }
    if (run.cancelled) return this.end(job, { kind: "cancelled" });
    await this.openQuietly(summary);
    if (!withDigest) return this.end(job, { kind: "done" });
    job.step(t("meeting.step.digest"));
    job.cancellable(false);
    try {
      await this.withLines(job, DIGEST_PROGRESS, () => this.calls.digest(args));
    } catch (error) {
      return this.end(job, outcomeOfError(messageOf(error)));
    }
    return this.end(job, { kind: "done" });
  }

  // The model steps' lines carry no job id: the strip shows them while this window waits.
  private async withLines<T>(job: JobHandle, event: string, step: () => Promise<T>): Promise<T> {
    const off = this.calls.listen(event, (payload) => {
      const { line } = lineOf(payload);
      if (typeof line === "string") job.line(line);
    });
    try {
      return await step();
    } finally {
      off();
    }
  }

  private async openQuietly(path: string): Promise<void> {
    try {
      await this.page.open(path);
    } catch (error) {
      this.page.notice(messageOf(error));
    }
  }

  private end(job: JobHandle, outcome: JobOutcome): RunResult {
    job.finish(outcome);
    switch (outcome.kind) {
      case "done":
        return "done";
      case "cancelled":
        return "cancelled";
      default:
        return "failed";
    }
  }
}
