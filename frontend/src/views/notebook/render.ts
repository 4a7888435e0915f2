import { PAGE_BACKGROUND, PAGE_HEIGHT, PAGE_WIDTH, strokeStyle, strokesOf, type JsonObject, type NotebookPage } from "./model";

export function drawStroke(context: CanvasRenderingContext2D, stroke: JsonObject): void {
  const { points, colour, width, alpha } = strokeStyle(stroke);
  if (points.length === 0) return;
  context.save();
  context.globalAlpha = alpha;
  context.strokeStyle = colour;
  context.fillStyle = colour;
  context.lineWidth = width;
  context.lineCap = "round";
  context.lineJoin = "round";
  if (points.length === 1) {
    context.beginPath();
    context.arc(points[0]![0], points[0]![1], width / 2, 0, Math.PI * 2);
    context.fill();
  } else {
    context.beginPath();
    context.moveTo(points[0]![0], points[0]![1]);
    for (const [x, y] of points.slice(1)) context.lineTo(x, y);
    context.stroke();
  }
  context.restore();
}

export function loadPicture(base64: string): Promise<HTMLImageElement | undefined> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => resolve(undefined);
    image.src = `data:image/png;base64,${base64}`;
  });
}

// Draws a page on its surface: the paper, the stored picture of the handwriting when the page
// has no strokes of its own (a notebook written by an editor that kept only the picture), then
// the strokes.
export async function drawPage(canvas: HTMLCanvasElement, page: NotebookPage, legacyInk?: HTMLImageElement): Promise<void> {
  canvas.width = PAGE_WIDTH;
  canvas.height = PAGE_HEIGHT;
  const context = canvas.getContext("2d");
  if (!context) return;
  context.fillStyle = PAGE_BACKGROUND;
  context.fillRect(0, 0, PAGE_WIDTH, PAGE_HEIGHT);
  if (legacyInk) context.drawImage(legacyInk, 0, 0, PAGE_WIDTH, PAGE_HEIGHT);
  for (const stroke of strokesOf(page)) drawStroke(context, stroke);
}

// The page's handwriting as PNG in Base64 (no data-address prefix), on a clear surface, the
// older picture underneath when there is one.
export async function handwritingPng(page: NotebookPage, legacyInk?: HTMLImageElement): Promise<string> {
  const canvas = document.createElement("canvas");
  canvas.width = PAGE_WIDTH;
  canvas.height = PAGE_HEIGHT;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no drawing surface");
  if (legacyInk) context.drawImage(legacyInk, 0, 0, PAGE_WIDTH, PAGE_HEIGHT);
  for (const stroke of strokesOf(page)) drawStroke(context, stroke);
  const url = canvas.toDataURL("image/png");
  return url.slice(url.indexOf(",") + 1);
}
