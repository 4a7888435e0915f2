import { invoke, listen } from "../../ipc";
import { errorText } from "../../base/native";
import { frame } from "../../base/page";
import { openDialog } from "../../base/shell";
import type { PanelHost, PanelInstance } from "../api";
import { mountRemoveBg } from "./panel";
import "./style.css";

// The background panel in the main window: its commands go to the app, its image comes from the
// system's file chooser, and quitting stops its run.
let ownCancel: (() => Promise<void>) | undefined;

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  return mountRemoveBg(container, host, {
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (name, handler) => listen(name, handler),
    errorText,
    chooseImage: async (title, extensions) => {
      const chosen = await openDialog({ multiple: false, title, filters: [{ name: title, extensions }] });
      return typeof chosen === "string" ? chosen : undefined;
    },
    ownJob: (cancel) => {
      const f = frame();
      if (!f) return;
      if (cancel) f.cancelOwnJob = ownCancel = cancel;
      else if (f.cancelOwnJob === ownCancel) f.cancelOwnJob = undefined;
    },
  });
}
