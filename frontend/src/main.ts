import "./main.css";
import { installFileActions } from "./app/fileActions";
import { logLine } from "./base/log";
import { t } from "./base/i18n";
import { installPrintExport } from "./app/export/install";
import { installProjectRender } from "./app/export/render";
import { installMenuActions } from "./app/menuActions";
import { errorText, native } from "./base/native";
import { installBrowserPanel } from "./app/browserPanel";
import { installMapPanel } from "./app/mapPanel";
import { installRecordingsPanel } from "./app/recordingsPanel";
import { installVideoQueue } from "./app/videoQueue";
import { installPhoneConnect } from "./app/phoneConnect";
import { installLiveConnection } from "./app/live";
import { installVoiceRecorder } from "./app/voice";
import { installMeetingJobs } from "./app/meeting";
import { runMicGuardian } from "./app/voice/guardian";
import { installOutsideTools, OPEN_TOOLS_ID } from "./app/outsideTools";
import { installDependencyNotice } from "./app/dependencyNotice";
import { installUpdateNotice } from "./app/updateNotice";
import { installWorkspaceTools } from "./app/workspaceTools";
import { installProfileDialogs } from "./app/profileDialogs";
import { installBootstrapBanner } from "./app/bootstrap";
import { PanelFrame } from "./app/panelFrame";
import { JobStrip } from "./app/jobStrip";
import { nextJobId } from "./app/jobIds";
import { defaultRegistry } from "./app/panels";
import { isLocalRecent } from "./base/recent";
import { installViewApi } from "./base/viewApi";
import { Workbench } from "./app/workbench";
import { installFrame, type Frame } from "./app/frame";
import { installLink } from "./link";
import { installPhonePage } from "./app/phone";
import { installLiveEvents } from "./app/liveEvents";
import { changeAnnotations, replacePageInk } from "./marks";
import { invoke, listen } from "./ipc";

// The window loads its page again with this mark after the page's web process ended.
const RECOVERED = "recovered";

// Whether this load brings the page back after it stopped; the mark leaves the address, so a
// later reload is an ordinary one.
function takeRecoveredMark(): boolean {
  const params = new URLSearchParams(location.search);
  if (!params.has(RECOVERED)) return false;
  params.delete(RECOVERED);
  const query = params.toString();
  history.replaceState(history.state, "", `${location.pathname}${query ? `?${query}` : ""}${location.hash}`);
  return true;
}

// The main window's page. It marks its root element `data-ready` once it has decided what to
// show (a workspace, or the start page) and opened what was queued for it.
async function start(): Promise<void> {
  const recovered = takeRecoveredMark();
  const app = document.getElementById("app")!;
  const wb = new Workbench(app);
  installFileActions(wb);
  installMenuActions(wb);
  installPrintExport(wb);
  installProjectRender(wb);
  // One job strip for the page: the meeting jobs and the video panels show their jobs in it.
  const strip = new JobStrip(wb.layout.overlay);
  const panels = new PanelFrame(wb, defaultRegistry(), { nextId: nextJobId, begin: (title, cancel) => strip.begin(title, cancel) });
  installBrowserPanel(wb, panels);
  installMapPanel(wb, panels);
  installRecordingsPanel(wb, panels);
  installVideoQueue(wb, panels);
  installPhoneConnect(wb, panels);
  installLiveConnection(wb, panels);
  const meetings = installMeetingJobs(wb, { strip });
  installVoiceRecorder(wb, { afterSave: meetings.afterMemo });
  installOutsideTools(wb, panels);
  installDependencyNotice(wb.notices, { showLog: () => void wb.router.run(OPEN_TOOLS_ID) });
  const tools = installWorkspaceTools(wb);
  installProfileDialogs(wb);
  installBootstrapBanner(wb);
  installViewApi(wb);
  // What a paired device does to this desktop, shown in this window.
  installLiveEvents(wb, {
    listen: (name, handler) => listen<unknown>(name, handler),
    allowWrites: (root) => invoke("live_writable_set", { wsPath: root, enabled: true }),
    replacePageInk,
    changeAnnotations,
  });
  wb.mounted();
  installUpdateNotice(wb);
  // The agent link listens while the view is mounted.
  window.addEventListener("pagehide", installLink(), { once: true });
  let frame: Frame | undefined;
  try {
    frame = await installFrame(wb);
    frame.micGuardian = () => runMicGuardian();
    installPhonePage(wb, frame.settings);
  } catch (error) {
    logLine("frame", errorText(error));
  }
  try {
    await wb.loadRecent();
    const first = recovered ? await reopenHeldWorkspace(wb) : await chooseWorkspace(wb, frame);
    // Longer than most notices: the person has just seen the window go blank.
    if (recovered) wb.notices.show(t("page.recovered"), { lifetimeMs: 15_000 });
    // The tools' claims are wanted early, but the window shows before they arrive.
    void tools.start();
    await frame?.afterStart(first).catch((error) => logLine("frame", errorText(error)));
    // Paths the desktop asked to open before this page listened.
    await wb.drainOpenPaths();
  } catch (error) {
    logLine("start", errorText(error));
  } finally {
    // A start that failed before afterStart still lets the arrangement be saved from now on.
    frame?.startDone();
    app.dataset.ready = "true";
  }
}

// The page came back after it stopped: the workspace its window still holds opens again, with
// the tabs its record keeps. Never the first window's start: the other windows are there.
async function reopenHeldWorkspace(wb: Workbench): Promise<false> {
  let held: string | null | undefined;
  try {
    held = (await native.listWindows()).find((row) => row.label === wb.label)?.workspace_path;
  } catch (error) {
    logLine("start", `list_corvane_windows: ${errorText(error)}`);
  }
  if (held) await wb.openWorkspace(held);
  return false;
}

// Answers whether this is a window the app opened by itself (the first "main"), not on request.
async function chooseWorkspace(wb: Workbench, frame: Frame | undefined): Promise<boolean> {
  let queued: string | null = null;
  if (wb.label) {
    try {
      queued = await native.takeNewWindowWorkspace(wb.label);
    } catch (error) {
      logLine("start", `take_new_window_workspace: ${errorText(error)}`);
    }
  }
  if (queued !== null) {
    // A window opened on request: it shows once it knows what it holds. A workspace that is gone
    // or held by another window leaves it empty, with the reason among its notices.
    if (queued !== "") await wb.openWorkspace(queued);
    const stack = frame?.settings.settings.windowAutoStack ?? false;
    await native.revealNewWindow(stack).catch((error) => logLine("start", `reveal_new_window: ${errorText(error)}`));
    return false;
  }
  const asked = new URLSearchParams(location.search).get("workspace");
  if (asked) {
    await wb.openWorkspace(asked);
    return false;
  }
  // The first window reopens the last workspace, when its folder answers quickly.
  const last = wb.recent.find(isLocalRecent);
  if (wb.label === "main" && last && (await native.probePathFast(last.path).catch(() => false)))
    await wb.openWorkspace(last.path, { quiet: true });
  return true;
}

void start();
