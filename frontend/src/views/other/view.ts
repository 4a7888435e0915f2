import type { MountedView, ViewDocument, ViewHost } from "../api";
import { formatSize } from "../plain/format";
import { folderOf } from "../paths";
import { applyZoom, createViewRoot } from "../root";
import { baseView, button, call, canOpenWithSystem, fileName, showInFileManager, systemButton } from "./native";
import "./other.css";

interface ListedFile {
  path: string;
  size: number;
  modified: string;
}

// A file no view of the page shows: its name, size and date, and the ways to the desktop.
export async function mountOther(
  container: HTMLElement,
  doc: ViewDocument,
  host: ViewHost,
  options: { zoom: number; theme: "light" | "dark" },
  message = "no preview — open with the system application",
): Promise<MountedView> {
  const root = createViewRoot(container, "none", options.theme, doc.path);
  root.classList.add("cv-none", "cv-other");
  applyZoom(root, options.zoom);
  root.tabIndex = -1;
  const card = document.createElement("div");
  card.className = "cv-other-card";
  const name = document.createElement("h2");
  name.className = "cv-other-name";
  name.textContent = fileName(doc.path);
  const facts = document.createElement("p");
  facts.className = "cv-other-facts";
  const note = document.createElement("p");
  note.className = "cv-none-message";
  note.textContent = message;
  const actions = document.createElement("div");
  actions.className = "cv-other-actions";
  actions.append(...systemButton(host, doc.path));
  if (canOpenWithSystem(host) && doc.path !== "") {
    actions.append(button("Show in the file manager", () => showInFileManager(host, doc.path)));
  }
  card.append(name, facts, note, actions);
  root.append(card);

  if (doc.path !== "") {
    call<ListedFile[]>("list_files", { path: folderOf(doc.path) })
      .then((files) => {
        const file = files.find((f) => f.path === doc.path);
        if (file) facts.textContent = `${formatSize(file.size)} · ${file.modified}`;
      })
      .catch(() => {});
  }
  return baseView("none", root, () => root);
}
