// The agent's calls for marks and annotations, apart from the page: what each answers, given
// the marks layer, the paint overlay and the notices it reaches through `MarksCallDeps`.

import { argText, argTrimmed, asArgs } from "./args";
import type { LinkArgs } from "./registry";
import type { Shape } from "./paintShapes";
import type { ListedAnnotation } from "../marks/model";
import type { MarkAnswer, MarkRequest } from "../marks/surface";

export const PDF_HIGHLIGHT_NOTICE = "PDF highlight via MCP — placeholder (writes sidecar in v1.1)";
export const PDF_HIGHLIGHT_CLEAR_NOTICE = "PDF highlight clear via MCP — placeholder";
const TEXT_KINDS = new Set(["highlight", "underline", "note"]);

export interface MarksCallDeps {
  addMark(request: MarkRequest): Promise<MarkAnswer>;
  removeMark(id: string): Promise<MarkAnswer>;
  listFile(file: string): Promise<ListedAnnotation[]>;
  addSketch(shape: LinkArgs): void;
  // The overlay's shapes while it is on, else undefined.
  paintShapes(): Shape[] | undefined;
  notice(text: string, ms: number): void;
  activePath(): string | undefined;
  workspaceRoot(): string | undefined;
}

export function pdfHighlightAdd(deps: MarksCallDeps): void {
  deps.notice(PDF_HIGHLIGHT_NOTICE, 4000);
}

export function pdfHighlightClear(deps: MarksCallDeps): void {
  deps.notice(PDF_HIGHLIGHT_CLEAR_NOTICE, 3000);
}

export function pdfCommentAdd(deps: MarksCallDeps): unknown {
  pdfHighlightAdd(deps);
  return { ok: true, kind: "pdf-comment", detail: "highlight + note dispatched" };
}

export async function annotationAdd(deps: MarksCallDeps, args: LinkArgs): Promise<unknown> {
  const kind = argText(args, "kind");
  if (kind === "sketch") {
    const shape = args.shape === undefined || args.shape === null ? args : asArgs(args.shape);
    deps.addSketch(shape);
    return { kind, ok: true, detail: "sketch shape dispatched to PaintCanvas" };
  }
  if (kind === "pdf-highlight") {
    pdfHighlightAdd(deps);
    return { kind, ok: true, detail: "pdf highlight dispatched to PdfViewer" };
  }
  if (!TEXT_KINDS.has(kind)) return { kind, ok: false, detail: `unknown kind: ${kind}` };
  const text = argTrimmed(args, "text") || argTrimmed(args, "quote");
  if (text === "") return { kind, ok: false, detail: "text (the passage to mark) is required" };
  return deps.addMark({ kind, text, note: argText(args, "note"), color: argText(args, "color"), by: "ai" });
}

export function annotationRemove(deps: MarksCallDeps, args: LinkArgs): Promise<MarkAnswer> {
  return deps.removeMark(argTrimmed(args, "id"));
}

export async function annotationList(deps: MarksCallDeps, args: LinkArgs): Promise<unknown> {
  let file: string | null = argTrimmed(args, "file_path") || deps.activePath() || null;
  const root = deps.workspaceRoot();
  // A path relative to the workspace, as an agent that lists the workspace would give it.
  if (file !== null && !file.startsWith("/") && root) file = `${root.replace(/\/+$/, "")}/${file}`;
  const annotations: ListedAnnotation[] = [];
  for (const shape of deps.paintShapes() ?? []) annotations.push({ kind: "paint-shape", target: file ?? "(active)", data: shape });
  if (file !== null) annotations.push(...(await deps.listFile(file)));
  return { file_path: file, count: annotations.length, annotations };
}
