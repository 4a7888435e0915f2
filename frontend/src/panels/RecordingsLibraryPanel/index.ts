import { invoke, listen } from "../../ipc";
import { errorText } from "../../base/native";
import { apiKey, loadEndpoint } from "../../base/chatEndpoint";
import { openDialog, saveDialog } from "../../base/shell";
import { page } from "../../base/page";
import { choose, promptDialog } from "../../ui/modal";
import type { PanelHost, PanelInstance } from "../api";
import { AUDIO_EXTENSIONS, mountRecordingsPanel } from "./panel";
import { t } from "../../base/i18n";
import { loadMarkdownRenderer, type MarkdownRenderer } from "../../views/document/markdown";
import "./style.css";

// The recordings panel in the main window: its commands and events go to the app, files open in
// the workbench's tabs (a memo in the viewer's audio view), and the chat endpoint of the AI
// settings answers route suggestions.
let renderer: Promise<MarkdownRenderer> | undefined;

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  return mountRecordingsPanel(container, host, {
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (name, handler) => listen(name, handler),
    openFile: async (path) => {
      const wb = page();
      if (wb) await wb.openFile(path);
    },
    run: async (id) => {
      const wb = page();
      if (wb?.router.has(id)) await wb.router.run(id);
    },
    hasRoute: (id) => page()?.router.has(id) ?? false,
    chatEndpoint: () => ({ ...loadEndpoint(), apiKey: apiKey() }),
    errorText,
    pickAudio: async () => {
      const picked = await openDialog({ multiple: true, filters: [{ name: t("recordings.importDialog"), extensions: AUDIO_EXTENSIONS }] });
      return picked;
    },
    pickDocument: (folder) => openDialog({ defaultPath: folder, multiple: false }),
    pickSaveTarget: (name) => saveDialog({ defaultPath: name }),
    choose: (title, message, choices, cancel) => choose(title, message, choices, cancel),
    prompt: (title, value) => promptDialog(title, { value }),
    renderMarkdown: async (text) => (await (renderer ??= loadMarkdownRenderer()))(text).html,
  });
}
