// What a document view offers the page, and what the page offers a view. Every view (Markdown,
// HTML, picture, text/code, file head) is mounted through `mountView` into an element the tab
// frame owns; the tab frame never looks inside a view, and a view never reaches the tab store
// or the command bridge except through its host.

// How a file is shown. "code" and "text" open in the editor; "markdown" and "html" have a
// preview and a source; "head" is the first bytes of a file too large to edit; "none" is a file
// without a preview ("no preview — open with the system application").
// "pdf" is a PDF document; "deck" a slide deck shown through its converted PDF; "preview" the
// live preview of a project folder; "d2" a D2 diagram, read as text and shown drawn.
export type ViewKind = "markdown" | "html" | "image" | "text" | "code" | "csv" | "head" | "none" | "pdf" | "deck" | "preview" | "d2";

// Which side of a Markdown/HTML document a pane shows.
export type ViewMode = "preview" | "source" | "split";

export interface ViewDocument {
  // Absolute path of the file on disk; empty for an unsaved "Untitled" tab.
  path: string;
  kind: ViewKind;
  // The file's text (editor and preview kinds, and "head"); undefined for pictures and "none".
  text?: string;
  // For "head": how many bytes were shown and the file's size.
  headBytes?: number;
  fileSize?: number;
  // The workspace this document belongs to (absolute), or "" for a file outside any workspace.
  workspaceRoot: string;
  // Base address of the workspace's file server ("http://127.0.0.1:PORT/"), when it runs; HTML
  // documents resolve their relative addresses through it.
  fileServerBase?: string;
  // A temporary copy shown for reading (an archive entry): no view lets it be edited.
  readOnly?: boolean;
}

// What a view may ask of the page.
export interface ViewHost {
  // The text changed in the editor (the page marks the tab modified and keeps the text).
  onTextChange(text: string): void;
  // A link to a workspace file was followed (absolute path, optional 1-based line).
  openPath(path: string, line?: number): void;
  // A link to the web was followed (http, https, mailto, tel only).
  openExternal(url: string): void;
  // The visible part moved; ratio 0..1 of the document's height.
  onScroll(ratio: number): void;
  // A short notice for the person (errors of a view, "showing the first N MB", …).
  notice(text: string): void;
  // The whole file in Base64 (`read_file_bytes`), for pictures the local-file address cannot
  // serve (outside the workspace, in a dot-folder). Without it the view calls the command itself.
  readFileBytes?(path: string): Promise<string>;
  // Opens the file in the system's application for it; the "none" view offers a button for it
  // when the page gives this.
  openWithSystem?(path: string): void;
  // Opens a file the view made (an archive entry's temporary copy) in a tab with this title.
  openCopy?(path: string, title: string): void;
  // Runs one of the page's menu items for this document (the video view's editing panels).
  runMenu?(id: string): void;
}

export interface MountedView {
  readonly kind: ViewKind;
  // Replace the document's text (a reload from disk); keeps scroll where it can.
  setText(text: string): void;
  // The current text, line endings and final newline as the file had them (editor kinds).
  getText(): string | undefined;
  setMode(mode: ViewMode): void;
  // Whole percent, 50..200.
  setZoom(percent: number): void;
  // Scroll so the 1-based source line is visible (editor, and preview through data-line).
  gotoLine(line: number): void;
  // Ratio 0..1 of the document's height.
  scrollTo(ratio: number): void;
  // Editor commands the app menu routes to the focused view; false when the view has none.
  command(name: "undo" | "redo" | "find" | "goto_line" | "focus"): boolean;
  // The rendered document of the preview: its frame's document when same-origin, else null
  // (the "Run scripts" mode loads the file from the file server's own origin).
  renderedDocument(): Document | null;
  // Undo depth of the editor, for the agent link.
  undoDepth(): { undo: number; redo: number };
  // Inserts text at the editor's caret, replacing its selection; false when the view shows no
  // editor (a preview) and so has no caret.
  insertText?(text: string): boolean;
  destroy(): void;
}

export type MountView = (
  container: HTMLElement,
  doc: ViewDocument,
  host: ViewHost,
  options: { mode: ViewMode; zoom: number; theme: "light" | "dark" },
) => Promise<MountedView>;

// Which view a file name opens in (by extension, lower case).
export type KindForPath = (path: string) => ViewKind;
