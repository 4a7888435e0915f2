// File names and places the save dialogs of printing and export propose.

export type ExportFormat = "pdf" | "docx" | "md" | "html";

export const FORMAT_FILTERS: Record<ExportFormat, { name: string; extensions: string[] }> = {
  pdf: { name: "PDF", extensions: ["pdf"] },
  docx: { name: "Word document", extensions: ["docx"] },
  md: { name: "Markdown", extensions: ["md"] },
  html: { name: "HTML", extensions: ["html"] },
};

// A document's name: its file name without the last extension ("notes.v2.md" → "notes.v2"),
// the tab's title for a document never saved, "document" when neither says anything.
export function documentName(path: string, title = ""): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  if (name !== "") {
    const dot = name.lastIndexOf(".");
    return dot > 0 ? name.slice(0, dot) : name;
  }
  const fromTitle = title.replace(/[/\\]/g, "-").trim();
  return fromTitle === "" ? "document" : fromTitle;
}

// "{document name}.{format}", beside the document (or in `fallbackFolder` for an unsaved one).
export function exportDefaultPath(path: string, title: string, format: ExportFormat, fallbackFolder: string | undefined): string {
  const file = `${documentName(path, title)}.${format}`;
  if (path.includes("/")) return `${path.slice(0, path.lastIndexOf("/"))}/${file}`;
  if (!fallbackFolder) return file;
  return `${fallbackFolder.replace(/\/+$/, "")}/${file}`;
}

// The chosen path with the format's extension when the person left it off.
export function withExtension(path: string, format: ExportFormat): string {
  return path.toLowerCase().endsWith(`.${format}`) ? path : `${path}.${format}`;
}
