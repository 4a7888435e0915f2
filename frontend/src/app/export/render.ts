import { invoke, listen } from "../../ipc";
import { errorText } from "../../base/native";
import { t } from "../../base/i18n";
import { basename, dirname, extensionOf } from "../../base/paths";
import type { NoticeStore } from "../../base/notices";
import { CANCEL_COMMAND, PROGRESS_EVENT, lineFor } from "../../panels/mediaJob";
import type { Workbench } from "../workbench";
import { nextJobId } from "../jobIds";

// "Render MP4" in the file tree's context menu: an HTML file's folder is rendered as a
// HyperFrames project, the folder above a Revideo project's src/project.ts(x) as a Revideo
// project. The render's lines follow in one notice (the newest replacing the last) with a
// Cancel action, and the written video opens in a tab.

export type RenderTarget = { kind: "hyperframes" | "revideo"; dir: string };

export function renderTargetOf(path: string): RenderTarget | undefined {
  const name = basename(path);
  const ext = extensionOf(path);
  if (ext === "html" || ext === "htm") return { kind: "hyperframes", dir: dirname(path) };
  if ((name === "project.ts" || name === "project.tsx") && basename(dirname(path)) === "src") {
    const dir = dirname(dirname(path));
    if (dir !== "") return { kind: "revideo", dir };
  }
  return undefined;
}

// The command and its arguments: the HyperFrames render takes its folder inside a request, the
// Revideo render takes it directly.
export function renderCall(target: RenderTarget, jobId: number): [string, Record<string, unknown>] {
  return target.kind === "hyperframes" ? ["hyperframes_render", { jobId, req: { dir: target.dir } }] : ["revideo_render", { jobId, dir: target.dir }];
}

export interface RenderDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
  errorText(error: unknown): string;
  nextId(): number;
  notices: NoticeStore;
  open(path: string): void;
}

const DONE_LIFETIME_MS = 8000;
const FAILED_LIFETIME_MS = 20000;

export async function renderProject(target: RenderTarget, deps: RenderDeps): Promise<"done" | "cancelled" | "failed"> {
  const name = basename(target.dir);
  const jobId = deps.nextId();
  const { notices } = deps;
  const cancel = { label: t("render.cancel"), run: () => void deps.invoke(CANCEL_COMMAND, { jobId }).catch(() => undefined) };
  const id = notices.show(t("render.started", { name }), { keep: true, action: cancel });
  // The person may close the notice while the render runs; its end then gets a notice of its own.
  const end = (text: string, kind: "info" | "error", lifetimeMs: number) => {
    if (!notices.update(id, { text, kind, action: null }, lifetimeMs)) notices.show(text, { kind, lifetimeMs });
  };
  const off = deps.listen(PROGRESS_EVENT, (payload) => {
    const line = lineFor(jobId, payload);
    if (line !== undefined) notices.update(id, { text: t("render.line", { name, line }) });
  });
  try {
    const [cmd, args] = renderCall(target, jobId);
    const output = await deps.invoke(cmd, args);
    const path = typeof output === "string" && output !== "" ? output : undefined;
    end(t("render.done", { name: path ? basename(path) : name }), "info", DONE_LIFETIME_MS);
    if (path) deps.open(path);
    return "done";
  } catch (error) {
    const text = deps.errorText(error);
    if (text.includes("cancelled")) {
      end(t("render.cancelled", { name }), "info", DONE_LIFETIME_MS);
      return "cancelled";
    }
    end(t("render.failed", { name, error: text }), "error", FAILED_LIFETIME_MS);
    return "failed";
  } finally {
    off();
  }
}

export function installProjectRender(wb: Workbench): void {
  wb.fileMenuExtras.push(async (targets) => {
    const [one] = targets;
    // The renders run on this machine: a workspace on another one has no project of theirs here.
    if (targets.length !== 1 || one.file_type === "folder" || wb.remote || !one.path.startsWith("/")) return [];
    const target = renderTargetOf(one.path);
    if (!target) return [];
    return [
      {
        label: t("render.menu"),
        run: () =>
          void renderProject(target, {
            invoke: (cmd, args) => invoke(cmd, args),
            listen: (event, handler) => listen(event, handler),
            errorText,
            nextId: nextJobId,
            notices: wb.notices,
            open: (path) => void wb.openFile(path),
          }),
      },
    ];
  });
}
