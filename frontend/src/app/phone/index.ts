import { invoke as nativeInvoke, listen as nativeListen } from "../../ipc";
import { apiKey, endpointReady, loadEndpoint } from "../../base/chatEndpoint";
import { errorText, native } from "../../base/native";
import { logLine } from "../../base/log";
import type { FrameSettings } from "../../base/settings";
import { terminalSessions } from "../../base/terminalSessions";
import {
  memoCount,
  rosterDevice,
  rosterSessions,
  rosterWorkspaceList,
  type DeviceIdentity,
  type TerminalSessionInfo,
} from "./roster";
import { importCaptureResult, type HandoffDeps, type JobResult } from "./handoff";
import { installPhoneShare } from "./share";
import { knownWorkspaces } from "./results";
import { windowLabel } from "../../ipc";

// The main window's side of phone jobs: while the phone folder is on and set, the native watcher
// looks into it and this page answers its announcements (a chat-panel reply goes to the chat of
// the window showing its workspace, held there until the person allows it; every other job is
// processed), and the window publishes this desktop in the folder's device roster.

export const ROSTER_INTERVAL_MS = 30_000;

export interface JobReceived {
  stem: string;
  op: string;
  sourceFile: string;
  targetWorkspace: string;
  workspaceRoot: string;
  text: string;
  requester: string;
  inboxPath: string;
}

export interface PhoneDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): () => void;
  // Hands an event to this page's own listeners (the chat panel's intake).
  deliver(name: string, payload: unknown): void;
  settings: { readonly settings: Readonly<FrameSettings>; subscribe(listener: () => void): () => void };
  // The workspace open in this window, and the recent list.
  root(): string | undefined;
  recent(): readonly { name: string; path: string }[];
  endpoint(): { presetId: string; endpoint: string; model: string; apiKey: string };
  // The speech-to-text settings; null each until speech-to-text has its own.
  speech(): { language: string | null; quality: string | null; prompt: string | null };
  sessions(): readonly TerminalSessionInfo[];
  whisperAvailable(): boolean;
  log(text: string): void;
  now(): number;
  every(run: () => void, ms: number): () => void;
}

export function defaultPhoneDeps(page: {
  root: string | undefined;
  recent: readonly { name: string; path: string }[];
}, settings: PhoneDeps["settings"]): PhoneDeps {
  return {
    invoke: (cmd, args) => nativeInvoke(cmd, args),
    listen: (name, handler) => nativeListen(name, handler),
    deliver: (name, payload) => window.__corvane_emit?.(name, payload),
    settings,
    root: () => page.root,
    recent: () => page.recent,
    endpoint: () => ({ ...loadEndpoint(), apiKey: apiKey() }),
    speech: () => ({ language: null, quality: null, prompt: null }),
    sessions: terminalSessions,
    whisperAvailable: () => false,
    log: (text) => logLine("phone", text),
    now: () => Date.now(),
    every: (run, ms) => {
      const timer = setInterval(run, ms);
      return () => clearInterval(timer);
    },
  };
}

const nullIfEmpty = (value: string | null | undefined) => (value && value.trim() !== "" ? value : null);

export interface PhoneModule {
  // The folder the watcher was started on, while it runs.
  readonly watching: string | undefined;
  // Finished once the last change of the settings has been acted on (for tests).
  settled(): Promise<void>;
  publish(): Promise<void>;
  stop(): void;
}

export function installPhone(deps: PhoneDeps): PhoneModule {
  let watching: string | undefined;
  let stopTimer: (() => void) | undefined;
  let identity: Promise<DeviceIdentity> | undefined;
  let chain: Promise<void> = Promise.resolve();
  const folder = () => {
    const s = deps.settings.settings;
    return s.phoneFolderOn && s.phoneFolder.trim() !== "" ? s.phoneFolder.trim() : undefined;
  };

  // Asked once per page: looking for the agent CLIs starts programs, and they are seldom
  // installed or removed while a window is open.
  let cliInstalled: Promise<boolean> | undefined;
  const vision = async (): Promise<boolean> => {
    if (endpointReady(deps.endpoint())) return true;
    cliInstalled ??= deps
      .invoke<{ id: string; installed: boolean }[]>("dispatch_available_clis")
      .then((clis) => Array.isArray(clis) && clis.some((c) => c.installed === true))
      .catch(() => false);
    return cliInstalled;
  };

  const workspaces = async () =>
    Promise.all(
      rosterWorkspaceList(deps.recent()).map(async (w) => {
        let count = 0;
        try {
          const files = await deps.invoke<{ name: string }[]>("list_files", { path: `${w.path.replace(/\/+$/, "")}/.corvane-voice` });
          count = memoCount(files.map((f) => f.name));
        } catch {
          count = 0;
        }
        return { ...w, count };
      }),
    );

  const publish = async () => {
    const inbox = watching;
    if (!inbox) return;
    try {
      identity ??= deps.invoke<DeviceIdentity>("device_identity");
      const device = rosterDevice(await identity, deps.settings.settings, { whisper: deps.whisperAvailable(), vision: await vision() }, deps.now());
      await deps.invoke("phone_roster_publish", {
        inboxPath: inbox,
        device,
        workspaces: await workspaces(),
        sessions: rosterSessions(deps.sessions(), deps.root()),
      });
    } catch (error) {
      identity = undefined;
      deps.log(`roster: ${errorText(error)}`);
    }
  };

  const apply = async () => {
    const next = folder();
    if (next === watching) return;
    stopTimer?.();
    stopTimer = undefined;
    watching = undefined;
    try {
      if (next) {
        await deps.invoke("phone_job_watch", { inboxPath: next });
        watching = next;
        stopTimer = deps.every(() => void publish(), ROSTER_INTERVAL_MS);
        await publish();
      } else {
        await deps.invoke("phone_job_watch_stop");
      }
    } catch (error) {
      deps.log(`watch: ${errorText(error)}`);
    }
  };
  const schedule = () => {
    chain = chain.then(apply);
  };

  const received = async (job: JobReceived) => {
    if (!job || typeof job !== "object" || typeof job.stem !== "string" || job.stem === "") return;
    if (job.op === "chatpanel_reply") {
      if (deps.root() === undefined || deps.root() !== job.workspaceRoot) return;
      const text = typeof job.text === "string" ? job.text.trim() : "";
      // Anyone who can write into the shared folder can write this text: the chat holds it
      // until the person allows it.
      if (text !== "")
        deps.deliver("corvane:chatpanel-incoming", {
          role: "user",
          content: text,
          workspaceRoot: job.workspaceRoot,
          id: job.stem,
          ts: deps.now(),
          trusted: false,
        });
      try {
        await deps.invoke("phone_job_update", {
          inboxPath: job.inboxPath,
          stem: job.stem,
          patch: { status: "done", commandResult: text !== "" ? "delivered to session" : "empty reply ignored" },
        });
      } catch (error) {
        deps.log(`reply ${job.stem}: ${errorText(error)}`);
      }
      return;
    }
    if (typeof job.inboxPath !== "string" || job.inboxPath === "") return;
    const endpoint = deps.endpoint();
    const speech = deps.speech();
    try {
      await deps.invoke("phone_job_process", {
        inboxPath: job.inboxPath,
        stem: job.stem,
        language: speech.language,
        quality: speech.quality,
        prompt: nullIfEmpty(speech.prompt?.trim()),
        presetId: nullIfEmpty(endpoint.presetId),
        endpoint: nullIfEmpty(endpoint.endpoint),
        model: nullIfEmpty(endpoint.model),
        apiKey: nullIfEmpty(endpoint.apiKey),
      });
    } catch (error) {
      deps.log(`job ${job.stem}: ${errorText(error)}`);
    }
  };

  const unlisten = deps.listen<JobReceived>("job:received", (job) => void received(job));
  const unsubscribe = deps.settings.subscribe(schedule);
  schedule();

  return {
    get watching() {
      return watching;
    },
    settled: () => chain,
    publish,
    stop: () => {
      unlisten();
      unsubscribe();
      stopTimer?.();
      stopTimer = undefined;
      if (watching) {
        watching = undefined;
        deps.invoke("phone_job_watch_stop").catch(() => undefined);
      }
    },
  };
}

// The page's composition: phone jobs for this window while its frame lives, and the results a
// node delivers to this desktop over the live channel imported beside their captures.
export function installPhonePage(
  page: {
    root: string | undefined;
    recent: readonly { name: string; path: string }[];
    notices: { show(text: string, options?: { kind?: "info" | "error" }): number };
  },
  settings: PhoneDeps["settings"],
): () => void {
  const deps = defaultPhoneDeps(page, settings);
  const phone = installPhone(deps);
  const handoff: HandoffDeps = {
    invoke: deps.invoke,
    settings: () => settings.settings,
    defaultWorkspace: () => page.root,
    wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    log: deps.log,
  };
  const unlisten = deps.listen<JobResult>("capture:result", (payload) => {
    importCaptureResult(payload, handoff).catch((error) => deps.log(`capture result: ${errorText(error)}`));
  });
  const share = installPhoneShare({
    invoke: deps.invoke,
    listen: deps.listen,
    settings,
    label: windowLabel,
    windows: () => native.listWindows(),
    notify: (text, kind) => void page.notices.show(text, { kind }),
    handoff,
    workspaces: () => knownWorkspaces(page.root, page.recent),
    log: deps.log,
    every: deps.every,
  });
  const stop = () => {
    unlisten();
    share.stop();
    phone.stop();
  };
  window.addEventListener("pagehide", stop, { once: true });
  return stop;
}
