import { invoke, listen } from "../../ipc";
import { errorText } from "../../base/native";
import { frame } from "../../base/page";
import { mediaPlayers } from "../../views/media/api";
import type { PanelHost, PanelInstance } from "../api";
import { captionLayout } from "./model";
import { mountVideoEdit, type Player } from "./panel";
import "./style.css";

// The card editor in the main window: its commands go to the app, the playhead and the frame's
// size come from the video's open player, and captions are drawn on a canvas of the page.
export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  return mountVideoEdit(container, host, {
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (name, handler) => listen(name, handler),
    player: (path) => playerOf(path),
    drawText: (text, kind, size) => drawText(text, kind, size),
    errorText,
    ownJob: (cancel) => {
      const f = frame();
      if (!f) return;
      if (cancel) f.cancelOwnJob = ownCancel = cancel;
      else if (f.cancelOwnJob === ownCancel) f.cancelOwnJob = undefined;
    },
  });
}

let ownCancel: (() => Promise<void>) | undefined;

function playerOf(path: string): Player | undefined {
  const player = mediaPlayers(path).find((p) => p.kind === "video");
  if (!player) return undefined;
  const state = player.state();
  return {
    currentTime: state.currentTime,
    duration: state.duration,
    width: state.width,
    height: state.height,
    seek: (seconds) => void player.seek(seconds).catch(() => undefined),
  };
}

// A caption or title as a PNG of its own size: light text on a dark box, sized for the frame
// it is laid on, never wider than the frame.
async function drawText(text: string, kind: "caption" | "title", size: { width: number; height: number }): Promise<Uint8Array> {
  const { lines, fontPx, padPx } = captionLayout(text, kind, size.height);
  const font = `${kind === "title" ? "700" : "600"} ${fontPx}px sans-serif`;
  const measure = document.createElement("canvas").getContext("2d");
  if (!measure) throw new Error("no drawing surface");
  measure.font = font;
  const lineHeight = Math.round(fontPx * 1.25);
  const widest = Math.max(1, ...lines.map((line) => Math.ceil(measure.measureText(line).width)));
  const width = Math.min(size.width, widest + padPx * 2);
  const height = Math.min(size.height, lineHeight * lines.length + padPx * 2);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(2, width);
  canvas.height = Math.max(2, height);
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no drawing surface");
  context.fillStyle = kind === "title" ? "rgba(0, 0, 0, 0.45)" : "rgba(0, 0, 0, 0.6)";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.font = font;
  context.fillStyle = "#ffffff";
  context.textAlign = "center";
  context.textBaseline = "middle";
  lines.forEach((line, i) => context.fillText(line, canvas.width / 2, padPx + lineHeight * (i + 0.5), canvas.width - padPx));
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("the caption could not be encoded");
  return new Uint8Array(await blob.arrayBuffer());
}
