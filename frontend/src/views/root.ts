import type { ViewKind } from "./api";
import "./views.css";
import { clampZoom } from "./zoom";

// The element every view draws into: it carries the kind, the theme and the zoom
// (`--cv-zoom`, a factor) for the view's style sheet.
export function createViewRoot(container: HTMLElement, kind: ViewKind, theme: "light" | "dark"): HTMLDivElement {
  const root = document.createElement("div");
  root.className = "cv-view";
  root.dataset.kind = kind;
  root.dataset.theme = theme;
  container.append(root);
  return root;
}

// Applies a zoom to the root and answers the clamped percent.
export function applyZoom(root: HTMLElement, percent: number): number {
  const zoom = clampZoom(percent);
  root.dataset.zoom = String(zoom);
  root.style.setProperty("--cv-zoom", String(zoom / 100));
  return zoom;
}
