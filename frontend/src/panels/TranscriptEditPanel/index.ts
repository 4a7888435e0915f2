import { invoke, listen } from "../../ipc";
import { errorText } from "../../base/native";
import { frame } from "../../base/page";
import { mediaPlayers } from "../../views/media/api";
import type { PanelHost, PanelInstance } from "../api";
import { mountTranscriptEdit, type TranscriptPlayer } from "./panel";
import "./style.css";

// The transcript editor in the main window: its commands go to the app, the playhead comes from
// the video's open player, and quitting stops its running job.

let ownCancel: (() => Promise<void>) | undefined;

// How often the marked line follows the playhead; the player may also open after the panel.
const PLAYHEAD_POLL_MS = 250;

function playerOf(path: string): TranscriptPlayer | undefined {
  const player = mediaPlayers(path).find((p) => p.kind === "video");
  if (!player) return undefined;
  return {
    currentTime: player.state().currentTime,
    seek: (seconds) => void player.seek(seconds).catch(() => undefined),
  };
}

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  return mountTranscriptEdit(container, host, {
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (name, handler) => listen(name, handler),
    errorText,
    player: playerOf,
    watchTime: (path, listener) => {
      let last = Number.NaN;
      const timer = setInterval(() => {
        const player = playerOf(path);
        if (!player || player.currentTime === last) return;
        last = player.currentTime;
        listener(last);
      }, PLAYHEAD_POLL_MS);
      return () => clearInterval(timer);
    },
    ownJob: (cancel) => {
      const f = frame();
      if (!f) return;
      if (cancel) f.cancelOwnJob = ownCancel = cancel;
      else if (f.cancelOwnJob === ownCancel) f.cancelOwnJob = undefined;
    },
  });
}
