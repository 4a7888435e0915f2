import { invoke, listen } from "../../ipc";
import { t } from "../../base/i18n";
import { logLine } from "../../base/log";
import { frame } from "../../base/page";
import { joinPath } from "../../base/paths";
import { endpointWithKey, loadEndpoint } from "../../base/chatEndpoint";
import { openDialog as nativeOpenDialog, type OpenDialogOptions } from "../../base/shellPlugins";
import type { NoticeAction, NoticeStore } from "../../base/notices";
import type { TabStore } from "../../base/tabs";
import { JobStrip } from "../jobStrip";
import { nextJobId, type JobIdSource } from "../jobIds";
import type { MenuRouter } from "../menuRouter";
import { MeetingRunner, RECORDING_EXTENSIONS, recordingOf, transcriptOf, type MeetingCalls, type ModelArgs, type TranscribeArgs } from "./runner";

// The meeting jobs of the main window: the two Edit ▸ Video Edit items, the road of a meeting
// after a recording labelled "meeting", and the "Make minutes" action on other memos' notices.

export const MINUTES_ITEM = "audio_meeting_minutes";
export const SUMMARY_ITEM = "audio_meeting_summary";
export const MEETING_LABEL = "meeting";
// Where the recorder puts memos of the workspace, and so where a chooser starts.
const MEMO_FOLDER = ".corvane-voice";

export const nativeMeetingCalls: MeetingCalls = {
  transcribe: (args: TranscribeArgs) => invoke<string>("meeting_transcribe", { ...args }),
  summarize: (args: ModelArgs) => invoke<string>("meeting_summarize", { ...args }),
  digest: (args: ModelArgs) => invoke<unknown>("meeting_digest", { ...args }),
  cancel: (jobId: number) => invoke<null>("video_edit_cancel", { jobId }),
  diarizationAvailable: () => invoke<boolean>("diarization_available"),
  listen: (name, handler) => listen<unknown>(name, handler),
};

export interface MeetingHost {
  root: string | undefined;
  readonly tabs: Pick<TabStore, "active">;
  readonly notices: Pick<NoticeStore, "show" | "error">;
  readonly router: Pick<MenuRouter, "register">;
  readonly layout: { readonly overlay: HTMLElement };
  openFile(path: string): Promise<unknown>;
}

export interface MeetingWiring {
  calls: MeetingCalls;
  ids: JobIdSource;
  openDialog: (options: OpenDialogOptions) => Promise<string[]>;
  // The page's job strip, when the page made one for all its jobs.
  strip: JobStrip;
}

// A memo the page recorder saved: its path and, where known, the label it was recorded under.
export interface SavedMemo {
  path: string;
  label: string | undefined;
}

export interface MeetingJobs {
  runner: MeetingRunner;
  strip: JobStrip;
  // What follows a saved memo: the road of a meeting starts by itself ("started"), any other
  // memo's notice offers the minutes.
  afterMemo(memo: SavedMemo): "started" | NoticeAction;
}

export function installMeetingJobs(wb: MeetingHost, wiring: Partial<MeetingWiring> = {}): MeetingJobs {
  const calls = wiring.calls ?? nativeMeetingCalls;
  const chooser = wiring.openDialog ?? nativeOpenDialog;
  const strip = wiring.strip ?? new JobStrip(wb.layout.overlay);
  let ownCancel: (() => Promise<void>) | undefined;
  const runner = new MeetingRunner(
    calls,
    {
      begin: (title, cancel) => strip.begin(title, cancel),
      open: (path) => wb.openFile(path),
      notice: (text) => wb.notices.show(text),
      endpoint: () => endpointWithKey(loadEndpoint()),
      ownJob: (cancel) => {
        const f = frame();
        if (!f) return;
        // Let go only of this runner's own cancel: another job of the page may have set its own.
        if (cancel) f.cancelOwnJob = ownCancel = cancel;
        else if (f.cancelOwnJob === ownCancel) f.cancelOwnJob = undefined;
      },
      log: (text) => logLine("meeting", text),
    },
    wiring.ids ?? nextJobId,
  );
  const memoFolder = () => (wb.root && wb.root.startsWith("/") ? joinPath(wb.root, MEMO_FOLDER) : undefined);

  wb.router.register(MINUTES_ITEM, async () => {
    let path = recordingOf(wb.tabs.active?.path);
    if (!path) {
      [path] = await chooser({
        title: t("meeting.chooseRecording"),
        defaultPath: memoFolder(),
        filters: [{ name: t("meeting.recordings"), extensions: [...RECORDING_EXTENSIONS] }],
      });
    }
    if (path) await runner.makeMinutes(path, { diarize: true });
  });
  wb.router.register(SUMMARY_ITEM, async () => {
    let path = transcriptOf(wb.tabs.active?.path);
    if (!path) {
      [path] = await chooser({
        title: t("meeting.chooseTranscript"),
        defaultPath: memoFolder(),
        // Minutes first: they are what a summary is normally made of.
        filters: [
          { name: t("meeting.minutesFiles"), extensions: ["minutes.md"] },
          { name: t("meeting.textFiles"), extensions: ["md", "txt"] },
        ],
      });
    }
    if (path) await runner.summarize(path);
  });

  return {
    runner,
    strip,
    afterMemo: (memo) => {
      if (memo.label === MEETING_LABEL) {
        void runner.makeMinutes(memo.path, { diarize: true });
        return "started";
      }
      return { label: t("meeting.makeMinutes"), run: () => void runner.makeMinutes(memo.path, { diarize: true }) };
    },
  };
}
