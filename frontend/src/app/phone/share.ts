import { errorText, type WindowRow } from "../../base/native";
import { t } from "../../base/i18n";
import { isMainLabel } from "../../base/windowRules";
import { setShareInboxError } from "../../base/shareInboxStatus";
import type { FrameSettings } from "../../base/settings";
import { handOff, type HandoffDeps, type HandoffOutcome } from "./handoff";
import { RESULTS_INTERVAL_MS, RESULTS_REQUEST, resultsFeed, type Workspace } from "./results";

// The main window's side of the shared folder beyond jobs: the share inbox that announces files
// the phone dropped there, and the request files this desktop keeps filled for the phone (its
// recent pings every 8 s, the recordings of its workspaces every 60 s, the from-desktop listing
// every 30 s). Every main window runs the publishers (each write happens only when the content
// changed); one window acts on a share.

export const PING_INTERVAL_MS = 8_000;
export const FROM_DESKTOP_INTERVAL_MS = 30_000;

export interface ShareReceived {
  path: string;
  filename: string;
}

export interface ShareDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): () => void;
  settings: { readonly settings: Readonly<FrameSettings>; subscribe(listener: () => void): () => void };
  label(): string | undefined;
  windows(): Promise<readonly WindowRow[]>;
  notify(text: string, kind: "info" | "error"): void;
  handoff: HandoffDeps;
  // The workspace open in this window first, then the recent list: whose recordings the phone sees.
  workspaces(): readonly Workspace[];
  log(text: string): void;
  every(run: () => void, ms: number): () => void;
}

// The window that handles a share: "main", else the first main window by label, so a capture is
// handled once by one desktop whichever window has the focus.
export function shareWindow(rows: readonly WindowRow[]): string | undefined {
  const mains = rows.map((row) => row.label).filter(isMainLabel);
  if (mains.includes("main")) return "main";
  return mains.sort()[0];
}

const RECORDING = /\.(m4a|mp3|wav|aac|caf|ogg|opus|webm)$/i;
const PHOTO = /\.(jpe?g|png|heic|heif|webp)$/i;

// What a shared file is to the capture hand-off: a recording, a photo to scan, or neither.
export function captureKind(name: string): "recording" | "scan" | undefined {
  if (RECORDING.test(name)) return "recording";
  if (PHOTO.test(name)) return "scan";
  return undefined;
}

const stemOf = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
};
const parentOf = (path: string) => path.slice(0, Math.max(path.lastIndexOf("/"), 0)) || "/";

export interface ShareModule {
  readonly watching: string | undefined;
  settled(): Promise<void>;
  // The last share's hand-off (for tests).
  lastHandoff(): Promise<HandoffOutcome | undefined>;
  // The results round in progress, if any (for tests).
  resultsSettled(): Promise<void>;
  stop(): void;
}

export function installPhoneShare(deps: ShareDeps): ShareModule {
  let watching: string | undefined;
  let timers: (() => void)[] = [];
  let chain: Promise<void> = Promise.resolve();
  let last: Promise<HandoffOutcome | undefined> = Promise.resolve(undefined);
  const folder = () => {
    const s = deps.settings.settings;
    return s.phoneFolderOn && s.phoneFolder.trim() !== "" ? s.phoneFolder.trim() : undefined;
  };
  // Errors of the publishers are the phone's concern: the next round tries again.
  const publish = (cmd: string) => () => {
    const inbox = watching;
    if (inbox) deps.invoke(cmd, { inboxPath: inbox }).catch(() => undefined);
  };
  const feed = resultsFeed({ invoke: deps.invoke, workspaces: deps.workspaces });
  let results: Promise<void> | undefined;
  // Reading the libraries costs a listing per workspace, so it waits until the phone has asked
  // for results, and a round still running is not doubled.
  const publishResults = async (inbox: string) => {
    // Opening it is the cheap test that it is there (the phone creates it; this desktop never does).
    const asked = await deps.invoke("read_file_head", { path: `${inbox.replace(/\/+$/, "")}/${RESULTS_REQUEST}`, bytes: 0 }).then(
      () => true,
      () => false,
    );
    if (!asked) return;
    const recordings = await feed.gather();
    // No library answered: publishing nothing would tell the phone every recording is gone.
    if (!recordings || watching !== inbox) return;
    await deps.invoke("phone_results_publish", { inboxPath: inbox, recordings });
  };
  const resultsRound = () => {
    const inbox = watching;
    if (!inbox || results) return;
    results = publishResults(inbox)
      .catch(() => undefined)
      .finally(() => (results = undefined));
  };
  const stopTimers = () => {
    for (const stop of timers) stop();
    timers = [];
  };

  const apply = async () => {
    const next = folder();
    if (next === watching) return;
    stopTimers();
    const was = watching;
    watching = undefined;
    if (!next) {
      setShareInboxError("");
      if (was) await deps.invoke("share_inbox_stop").catch(() => undefined);
      return;
    }
    try {
      await deps.invoke("share_inbox_watch", { path: next });
      setShareInboxError("");
    } catch (error) {
      const text = errorText(error);
      setShareInboxError(text);
      deps.notify(t("phone.inboxFailed", { error: text }), "error");
    }
    // The request files live in the folder whether or not the inbox could be watched.
    watching = next;
    timers = [
      deps.every(publish("phone_ping_publish"), PING_INTERVAL_MS),
      deps.every(resultsRound, RESULTS_INTERVAL_MS),
      deps.every(publish("phone_from_desktop_publish"), FROM_DESKTOP_INTERVAL_MS),
    ];
  };
  const schedule = () => {
    chain = chain.then(apply);
  };

  const received = async (share: ShareReceived): Promise<HandoffOutcome | undefined> => {
    if (!share || typeof share.path !== "string" || typeof share.filename !== "string") return undefined;
    const rows = await deps.windows().catch(() => [] as WindowRow[]);
    const label = deps.label();
    if (!label || shareWindow(rows) !== label) return undefined;
    deps.notify(t("phone.shareReceived", { name: share.filename }), "info");
    const op = captureKind(share.filename);
    const inbox = watching;
    if (!op || !inbox) return undefined;
    await deps.invoke("phone_sidecar_write", { audioPath: share.path, patch: { status: "received" } }).catch(() => undefined);
    return handOff(
      {
        inboxPath: parentOf(share.path),
        path: share.path,
        stem: stemOf(share.filename),
        op,
        targetWorkspace: "",
        memo: false,
        diarize: false,
        prompt: null,
      },
      deps.handoff,
    ).catch((error) => {
      deps.log(`share ${share.filename}: ${errorText(error)}`);
      return undefined;
    });
  };

  const unlisten = deps.listen<ShareReceived>("share:received", (share) => {
    last = received(share);
  });
  const unsubscribe = deps.settings.subscribe(schedule);
  schedule();

  return {
    get watching() {
      return watching;
    },
    settled: () => chain,
    lastHandoff: () => last,
    resultsSettled: () => results ?? Promise.resolve(),
    stop: () => {
      unlisten();
      unsubscribe();
      stopTimers();
      if (watching) {
        watching = undefined;
        deps.invoke("share_inbox_stop").catch(() => undefined);
      }
    },
  };
}
