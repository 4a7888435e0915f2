import { invokeRouted, listen } from "../../ipc";
import { errorText } from "../../base/native";
import type { PanelHost, PanelInstance } from "../api";
import { frame, page } from "../../base/page";
import { apiKey, loadEndpoint } from "../../base/chatEndpoint";
import { mountMapPanel } from "./panel";
import "./style.css";

// The map panel in the main window: its commands and events go to the app (for a "live:"
// workspace, to the home desktop), a hit opens in the workbench's tabs, and the chat endpoint
// of the AI settings reads the documents.
export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  return mountMapPanel(container, host, {
    // A workspace of the home desktop has its map there.
    invoke: (cmd, args) => invokeRouted(cmd, args),
    listen: (name, handler) => listen(name, handler),
    openDocument: async (path) => {
      const wb = page();
      if (wb) await wb.openFile(path);
    },
    notify: (title, body) => frame()?.notify("success", title, body),
    windowFocused: () => document.hasFocus(),
    chatEndpoint: () => ({ ...loadEndpoint(), apiKey: apiKey() }),
    errorText,
    storage: safeStorage(),
  });
}

function safeStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}
