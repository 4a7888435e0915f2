// Reading a forwarded command's "args" member by member: a missing or null member takes the
// default, a member read as text accepts a number (its decimal form), and anything of another
// shape counts as missing rather than throwing, so a sloppy agent gets the default behaviour.

import type { LinkArgs } from "./registry";

export function asArgs(value: unknown): LinkArgs {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as LinkArgs) : {};
}

export function argText(args: LinkArgs, key: string, fallback = ""): string {
  const value = args[key];
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return fallback;
}

// Text trimmed of surrounding white space (selectors, searched text, file paths).
export function argTrimmed(args: LinkArgs, key: string, fallback = ""): string {
  return argText(args, key, fallback).trim();
}

export function argNumber(args: LinkArgs, key: string, fallback: number): number {
  const value = args[key];
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (typeof value === "string" && value.trim() !== "") {
    const parsed = Number(value);
    if (Number.isFinite(parsed)) return parsed;
  }
  return fallback;
}

// A whole number kept within [min, max] (rounded down first).
export function argInt(args: LinkArgs, key: string, fallback: number, min = -Infinity, max = Infinity): number {
  const value = Math.floor(argNumber(args, key, fallback));
  return Math.min(max, Math.max(min, value));
}

export function argBool(args: LinkArgs, key: string, fallback: boolean): boolean {
  const value = args[key];
  return typeof value === "boolean" ? value : fallback;
}

export type PaneName = "active" | "left" | "right";

export function argPane(args: LinkArgs): PaneName {
  const value = argText(args, "pane", "active");
  return value === "left" || value === "right" ? value : "active";
}

export function argRect(args: LinkArgs, key: string): { x: number; y: number; w: number; h: number } | undefined {
  const value = asArgs(args[key]);
  if (args[key] === undefined || args[key] === null) return undefined;
  return { x: argNumber(value, "x", 0), y: argNumber(value, "y", 0), w: argNumber(value, "w", 0), h: argNumber(value, "h", 0) };
}
