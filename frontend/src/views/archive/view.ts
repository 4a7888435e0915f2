import type { MountedView, ViewDocument, ViewHost } from "../api";
import { formatSize } from "../plain/format";
import { baseView, button, call, errorText, failure } from "../other/native";
import { folderOf } from "../paths";
import { applyZoom, createViewRoot } from "../root";
import { entryTitle, extractReport, listingRows, refusedEntries, type ArchiveEntry } from "./entries";
import "./archive.css";

// A zip archive: its entries with sizes and folders; an entry opens from a temporary copy in a
// tab of its own; "Extract all" writes the archive into a folder the person chooses.
export async function mountArchive(
  container: HTMLElement,
  doc: ViewDocument,
  host: ViewHost,
  options: { zoom: number; theme: "light" | "dark" },
): Promise<MountedView> {
  const root = createViewRoot(container, "none", options.theme, doc.path);
  root.classList.add("cv-archive");
  root.dataset.document = "archive";
  applyZoom(root, options.zoom);
  const bar = document.createElement("div");
  bar.className = "cv-archive-bar";
  const summary = document.createElement("span");
  summary.className = "cv-archive-summary";
  const status = document.createElement("span");
  status.className = "cv-archive-status";
  status.setAttribute("role", "status");
  const list = document.createElement("div");
  list.className = "cv-archive-list";
  list.tabIndex = 0;
  root.append(bar, list);

  let entries: ArchiveEntry[] = [];

  async function openEntry(entry: ArchiveEntry): Promise<void> {
    try {
      const copy = await call<string>("archive_read_entry", { path: doc.path, entry: entry.name });
      const title = entryTitle(doc.path, entry.name);
      if (host.openCopy) host.openCopy(copy, title);
      else host.openPath(copy);
    } catch (error) {
      status.textContent = `Cannot open ${entry.name}: ${errorText(error)}`;
      host.notice(status.textContent);
    }
  }

  async function extractAll(): Promise<void> {
    let destDir: string | null;
    try {
      destDir = await call<string | null>("plugin:dialog|open", {
        options: { directory: true, multiple: false, title: "Extract into", defaultPath: folderOf(doc.path) },
      });
    } catch (error) {
      status.textContent = errorText(error);
      return;
    }
    if (!destDir) return;
    status.textContent = "Extracting…";
    try {
      const count = await call<number>("archive_extract", { path: doc.path, destDir });
      status.textContent = extractReport(count, destDir, refusedEntries(entries));
      root.dataset.extracted = String(count);
    } catch (error) {
      status.textContent = `Extract failed: ${errorText(error)}`;
    }
    host.notice(status.textContent);
  }

  bar.append(button("Extract all", () => void extractAll(), "cv-archive-extract"), summary, status);

  try {
    entries = await call<ArchiveEntry[]>("archive_list", { path: doc.path });
    const files = entries.filter((e) => !e.is_dir);
    const total = files.reduce((sum, e) => sum + e.size, 0);
    summary.textContent = `${files.length} file${files.length === 1 ? "" : "s"}, ${formatSize(total)}`;
    const table = document.createElement("table");
    table.className = "cv-archive-table";
    const head = table.createTHead().insertRow();
    for (const label of ["Name", "Size"]) head.append(Object.assign(document.createElement("th"), { textContent: label }));
    const body = table.createTBody();
    for (const row of listingRows(entries)) {
      const tr = body.insertRow();
      tr.className = row.entry.is_dir ? "cv-archive-folder" : "cv-archive-file";
      tr.dataset.entry = row.entry.name;
      const name = tr.insertCell();
      name.style.paddingLeft = `${8 + row.depth * 16}px`;
      if (row.entry.is_dir) {
        name.textContent = row.label;
      } else {
        name.append(button(row.label, () => void openEntry(row.entry), "cv-archive-open"));
        name.title = row.entry.name;
      }
      const size = tr.insertCell();
      size.className = "cv-archive-size";
      size.textContent = row.entry.is_dir ? "" : formatSize(row.entry.size);
    }
    list.append(table);
    root.dataset.entries = String(entries.length);
    root.dataset.ready = "true";
  } catch (error) {
    list.replaceChildren(failure(host, doc.path, `Cannot read this archive: ${errorText(error)}`));
    root.dataset.ready = "error";
  }

  return baseView("none", root, () => list);
}
