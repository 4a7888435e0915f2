import type { MountedView, ViewHost, ViewKind } from "../../base/view";
import { hasNativeBridge, invoke } from "../../ipc";
import { applyZoom } from "../root";
import { t } from "../../base/i18n";
import type { LiveTexts } from "../../base/liveTexts";
import type { TextKey } from "../../base/lang/en";

// What the document views built on native commands share: the calls, the buttons that hand a
// file to the desktop, and the parts of a view that do nothing for documents without text.

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

// Whether the page can hand a file to the desktop (a real window, or a host that does it).
export function canOpenWithSystem(host: ViewHost): boolean {
  return host.openWithSystem !== undefined || hasNativeBridge();
}

export function openWithSystem(host: ViewHost, path: string): void {
  if (host.openWithSystem) {
    host.openWithSystem(path);
    return;
  }
  // The app's own command: a local path opens in the default application for its type.
  call("open_external", { url: path }).catch((error) => host.notice(errorText(error)));
}

export function showInFileManager(host: ViewHost, path: string): void {
  call("show_in_finder", { path }).catch((error) => host.notice(errorText(error)));
}

export function button(label: string, onClick: () => void, className = ""): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  if (className) b.className = className;
  b.addEventListener("click", onClick);
  return b;
}

// The "Open with the system application" button, when the page can do it; with `live` its label
// follows the interface language.
export function systemButton(host: ViewHost, path: string, live?: LiveTexts): HTMLButtonElement[] {
  if (!canOpenWithSystem(host) || path === "") return [];
  const b = button(t("view.openWithSystem"), () => openWithSystem(host, path), "cv-system-open");
  live?.text(b, "view.openWithSystem");
  return [b];
}

// A reader's failure: its message (the key's text around the reader's own error) and the way out
// to the system application.
export function failure(host: ViewHost, path: string, live: LiveTexts, key: TextKey, error: unknown): HTMLElement {
  const box = document.createElement("div");
  box.className = "cv-doc-failure";
  const p = document.createElement("p");
  p.className = "cv-view-error";
  const message = live.slotText(p);
  message.set(key, { error: errorText(error) });
  box.append(p, ...systemButton(host, path, live));
  host.notice(message.text);
  return box;
}

// The whole file as bytes, through the page's reader when it has one.
export async function readBytes(host: ViewHost, path: string): Promise<Uint8Array<ArrayBuffer>> {
  const base64 = host.readFileBytes ? await host.readFileBytes(path) : await call<string>("read_file_bytes", { path });
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The parts of a mounted view every document view shares; each view overrides what it has.
export function baseView(kind: ViewKind, root: HTMLElement, scroller: () => HTMLElement): MountedView {
  return {
    kind,
    setText: () => {},
    getText: () => undefined,
    setMode: () => {},
    setZoom: (percent) => void applyZoom(root, percent),
    gotoLine: () => {},
    scrollTo(ratio) {
      const s = scroller();
      s.scrollTop = Math.max(0, Math.min(1, ratio)) * Math.max(0, s.scrollHeight - s.clientHeight);
    },
    command(name) {
      if (name !== "focus") return false;
      scroller().focus();
      return true;
    },
    renderedDocument: () => null,
    undoDepth: () => ({ undo: 0, redo: 0 }),
    destroy: () => root.remove(),
  };
}

// A view's own texts: they follow the interface language until the view is taken down.
export function viewTexts(view: MountedView, live: LiveTexts): MountedView {
  const destroy = view.destroy.bind(view);
  return {
    ...view,
    destroy() {
      live.dispose();
      destroy();
    },
  };
}

export { fileName } from "../paths";
