export const ZOOM_MIN = 50;
export const ZOOM_MAX = 200;

// Zoom of a view in whole percent, 50 to 200; anything that is not a number is 100.
export function clampZoom(percent: number): number {
  if (!Number.isFinite(percent)) return 100;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(percent)));
}
