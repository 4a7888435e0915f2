// The paint surface's drawing objects and their history, apart from any canvas: what an agent's
// shape arguments become, how a pen width snaps, how undo and redo step, and how a list of
// objects is drawn onto a 2D context. Coordinates and widths are CSS pixels of the surface; the
// caller scales the context (by the device pixel ratio on screen, down for the sent picture).

import { asArgs } from "./args";
import type { LinkArgs } from "./registry";

export const SURFACE_WIDTH = 2000;
export const SURFACE_HEIGHT = 1500;
export const PEN_WIDTHS = [1, 2, 4, 8, 16] as const;
export const DEFAULT_TEXT_SIZE = 20;

interface Stroke {
  color: string;
  width: number;
  fill: string | null;
}

export type Shape = Stroke &
  (
    | { kind: "rect"; x: number; y: number; w: number; h: number }
    | { kind: "ellipse"; cx: number; cy: number; rx: number; ry: number }
    | { kind: "line" | "arrow"; x1: number; y1: number; x2: number; y2: number }
    | { kind: "text"; x: number; y: number; text: string; size: number }
    | { kind: "freehand"; points: [number, number][] }
  );

// The nearest of the pen widths; a tie goes to the thinner one. Anything that is not a finite
// number above 0 gives undefined (the width stays as it was).
export function snapStroke(width: unknown): number | undefined {
  if (typeof width !== "number" || !Number.isFinite(width) || width <= 0) return undefined;
  let best: number = PEN_WIDTHS[0];
  for (const candidate of PEN_WIDTHS) if (Math.abs(candidate - width) < Math.abs(best - width)) best = candidate;
  return best;
}

// `coords` as an object: given as one, or as JSON text of one; anything else is empty.
export function parseCoords(value: unknown): LinkArgs {
  if (typeof value === "string") {
    try {
      return asArgs(JSON.parse(value));
    } catch {
      return {};
    }
  }
  return asArgs(value);
}

export interface SurfaceDefaults {
  color: string;
  textSize: number;
}

// One drawing object from an agent's shape arguments, or undefined when the kind draws nothing.
// A shape handed over as a bare descriptor ({type, x, y, w, h}) without `coords` reads its
// coordinates from itself.
export function buildShape(input: LinkArgs, defaults: SurfaceDefaults): Shape | undefined {
  const args = asArgs(input);
  const kind = typeof args.kind === "string" ? args.kind : typeof args.type === "string" ? args.type : "";
  const coords = args.coords === undefined || args.coords === null ? args : parseCoords(args.coords);
  const n = (key: string) => numberOr0(coords[key]);
  const has = (key: string) => typeof coords[key] === "number" && Number.isFinite(coords[key]);
  const color = typeof args.color === "string" && args.color !== "" ? args.color : defaults.color;
  const given = typeof args.stroke_width === "number" && Number.isFinite(args.stroke_width) ? args.stroke_width : 2;
  const width = Math.max(1, given);
  const fill = args.fill === undefined || args.fill === null || args.fill === "none" || args.fill === false ? null : fillColor(args.fill, color);
  const stroke: Stroke = { color, width, fill };
  switch (kind) {
    case "rect":
      return { kind: "rect", x: n("x"), y: n("y"), w: n("w"), h: n("h"), ...stroke };
    case "circle":
      return { kind: "ellipse", cx: n("cx"), cy: n("cy"), rx: Math.abs(n("r")), ry: Math.abs(n("r")), ...stroke };
    case "ellipse": {
      const cx = has("cx") ? n("cx") : n("x") + n("w") / 2;
      const cy = has("cy") ? n("cy") : n("y") + n("h") / 2;
      const rx = has("rx") ? n("rx") : n("w") / 2;
      const ry = has("ry") ? n("ry") : n("h") / 2;
      return { kind: "ellipse", cx, cy, rx: Math.abs(rx), ry: Math.abs(ry), ...stroke };
    }
    case "line":
    case "arrow":
      return { kind, x1: n("x1"), y1: n("y1"), x2: n("x2"), y2: n("y2"), ...stroke };
    case "text": {
      const text = typeof args.text === "string" ? args.text : typeof coords.text === "string" ? coords.text : "";
      return { kind: "text", x: n("x"), y: n("y"), text, size: defaults.textSize, ...stroke };
    }
    case "freehand": {
      const raw = Array.isArray(coords.points) ? coords.points : [];
      const points = raw.map((p): [number, number] => {
        const pair = Array.isArray(p) ? p : [];
        return [numberOr0(pair[0]), numberOr0(pair[1])];
      });
      return { kind: "freehand", points, ...stroke };
    }
    default:
      return undefined;
  }
}

function numberOr0(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function fillColor(fill: unknown, color: string): string {
  return typeof fill === "string" && fill !== "" ? fill : color;
}

// The drawing as a list of steps. An undone step waits on the redo list until a new step
// replaces the future.
type Step = { add: Shape } | { clear: Shape[] };

export class PaintHistory {
  private done: Step[] = [];
  private undone: Step[] = [];

  get shapes(): Shape[] {
    const shapes: Shape[] = [];
    for (const step of this.done) {
      if ("add" in step) shapes.push(step.add);
      else shapes.length = 0;
    }
    return shapes;
  }

  get canUndo(): boolean {
    return this.done.length > 0;
  }

  get canRedo(): boolean {
    return this.undone.length > 0;
  }

  add(shape: Shape): void {
    this.done.push({ add: shape });
    this.undone = [];
  }

  // Clearing is a step too, so a person who cleared by mistake gets the drawing back.
  clear(): boolean {
    const shapes = this.shapes;
    if (shapes.length === 0) return false;
    this.done.push({ clear: shapes });
    this.undone = [];
    return true;
  }

  undo(): boolean {
    const step = this.done.pop();
    if (!step) return false;
    this.undone.push(step);
    return true;
  }

  redo(): boolean {
    const step = this.undone.pop();
    if (!step) return false;
    this.done.push(step);
    return true;
  }
}

// Draws the objects onto a context whose transform maps surface pixels to its own.
export function drawShapes(ctx: CanvasRenderingContext2D, shapes: readonly Shape[]): void {
  for (const shape of shapes) drawShape(ctx, shape);
}

export function drawShape(ctx: CanvasRenderingContext2D, shape: Shape): void {
  ctx.save();
  ctx.strokeStyle = shape.color;
  ctx.fillStyle = shape.fill ?? shape.color;
  ctx.lineWidth = shape.width;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  switch (shape.kind) {
    case "rect":
      if (shape.fill) ctx.fillRect(shape.x, shape.y, shape.w, shape.h);
      ctx.strokeRect(shape.x, shape.y, shape.w, shape.h);
      break;
    case "ellipse":
      ctx.beginPath();
      ctx.ellipse(shape.cx, shape.cy, shape.rx, shape.ry, 0, 0, Math.PI * 2);
      if (shape.fill) ctx.fill();
      ctx.stroke();
      break;
    case "line":
    case "arrow":
      ctx.beginPath();
      ctx.moveTo(shape.x1, shape.y1);
      ctx.lineTo(shape.x2, shape.y2);
      ctx.stroke();
      if (shape.kind === "arrow") drawArrowHead(ctx, shape.x1, shape.y1, shape.x2, shape.y2, shape.width);
      break;
    case "text":
      ctx.fillStyle = shape.color;
      ctx.font = `${shape.size}px sans-serif`;
      ctx.textBaseline = "top";
      ctx.fillText(shape.text, shape.x, shape.y);
      break;
    case "freehand":
      if (shape.points.length < 2) break;
      ctx.beginPath();
      ctx.moveTo(shape.points[0][0], shape.points[0][1]);
      for (const [x, y] of shape.points.slice(1)) ctx.lineTo(x, y);
      if (shape.fill) ctx.fill();
      ctx.stroke();
      break;
  }
  ctx.restore();
}

// The head sits on the second point and points away from the first.
export function arrowHeadPoints(x1: number, y1: number, x2: number, y2: number, width: number): [number, number][] {
  const length = Math.max(10, width * 4);
  const angle = Math.atan2(y2 - y1, x2 - x1);
  const spread = Math.PI / 7;
  return [
    [x2 - length * Math.cos(angle - spread), y2 - length * Math.sin(angle - spread)],
    [x2, y2],
    [x2 - length * Math.cos(angle + spread), y2 - length * Math.sin(angle + spread)],
  ];
}

function drawArrowHead(ctx: CanvasRenderingContext2D, x1: number, y1: number, x2: number, y2: number, width: number): void {
  const [a, tip, b] = arrowHeadPoints(x1, y1, x2, y2, width);
  ctx.beginPath();
  ctx.moveTo(a[0], a[1]);
  ctx.lineTo(tip[0], tip[1]);
  ctx.lineTo(b[0], b[1]);
  ctx.closePath();
  ctx.fillStyle = ctx.strokeStyle;
  ctx.fill();
}

// The size of the picture sent for the chat: the whole surface scaled down to fit the box.
export function fitWithin(width: number, height: number, boxW: number, boxH: number): { width: number; height: number; scale: number } {
  const scale = Math.min(1, boxW / width, boxH / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)), scale };
}
