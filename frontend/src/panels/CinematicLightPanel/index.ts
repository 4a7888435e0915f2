import { invoke, listen } from "../../ipc";
import { errorText } from "../../base/native";
import { frame } from "../../base/page";
import type { PanelHost, PanelInstance } from "../api";
import { mountStageLight } from "./panel";
import "./style.css";

// The stage-light panel in the main window: its commands go to the app, and quitting stops its
// run.
let ownCancel: (() => Promise<void>) | undefined;

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  return mountStageLight(container, host, {
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (name, handler) => listen(name, handler),
    errorText,
    ownJob: (cancel) => {
      const f = frame();
      if (!f) return;
      if (cancel) f.cancelOwnJob = ownCancel = cancel;
      else if (f.cancelOwnJob === ownCancel) f.cancelOwnJob = undefined;
    },
  });
}
