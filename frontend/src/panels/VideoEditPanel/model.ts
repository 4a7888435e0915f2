import { dirname, joinPath } from "../../base/paths";
import { fileTypeForPath } from "../../base/fileKinds";
import { acceptSidecar } from "../../views/media/sidecar";

// The card editor's rules, apart from the page: the recipe as the native side stores it, new
// cards and their parameters, the numbers a person types, the caption images' places, and how a
// job's answer reads. The native side decides what each card does to the render; this side only
// keeps the cards as the person set them.

export const CARD_KINDS = ["trim", "cut", "caption", "title", "fade", "speed", "kenburns", "ai"] as const;
export type CardKind = (typeof CARD_KINDS)[number];

// The nine places an overlay can be put by name (top, middle, bottom; left, centre, right).
export const POSITIONS = ["tl", "tc", "tr", "ml", "center", "mr", "bl", "bc", "br"] as const;
export type PositionName = (typeof POSITIONS)[number];

export interface EditCard {
  id: string;
  // Any text is kept; the kinds above are the ones the editor offers and the render reads.
  kind: string;
  enabled: boolean;
  params: unknown;
}

export interface EditRecipe {
  source: string;
  cards: EditCard[];
}

export type Params = Record<string, unknown>;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

export function isKnownKind(kind: string): kind is CardKind {
  return (CARD_KINDS as readonly string[]).includes(kind);
}

// A file this editor works on: a video of this machine (the native side reads it from its disk).
export function isEditableVideo(path: string | undefined): path is string {
  return typeof path === "string" && path.startsWith("/") && fileTypeForPath(path) === "video";
}

// The recipe `recipe_load` answered: null (no file, or one that does not read) gives no cards.
// The native side already refused a recipe of the wrong shape; a card that still does not read
// here is left out rather than shown half.
export function readRecipe(value: unknown): EditCard[] {
  if (!isObject(value) || !Array.isArray(value.cards)) return [];
  const cards: EditCard[] = [];
  for (const card of value.cards) {
    if (!isObject(card) || typeof card.id !== "string" || typeof card.kind !== "string") continue;
    cards.push({
      id: card.id,
      kind: card.kind,
      enabled: typeof card.enabled === "boolean" ? card.enabled : true,
      params: card.params === undefined ? null : card.params,
    });
  }
  return cards;
}

export function recipeOf(source: string, cards: readonly EditCard[]): EditRecipe {
  return { source, cards: cards.map((c) => ({ id: c.id, kind: c.kind, enabled: c.enabled, params: c.params })) };
}

export function paramsOf(card: EditCard): Params {
  return isObject(card.params) ? card.params : {};
}

// A number as the person typed it: plain decimal notation only, so "2", "2.5", ".5" and "1e3"
// read, while "", "2s", "0x10", "Infinity" or "1,5" do not (the card then has no such value and
// the render ignores it, as it does a missing one).
const NUMBER = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

export function typedNumber(text: string): number | undefined {
  const trimmed = text.trim();
  if (!NUMBER.test(trimmed)) return undefined;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : undefined;
}

// What a number field shows for a stored value (anything that is not a number shows empty).
export function numberText(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? String(value) : "";
}

// A time taken from the player: to the millisecond, as the clip range is kept.
export function playheadSeconds(seconds: number): number {
  return Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds * 1000) / 1000 : 0;
}

// The card with one parameter set (undefined removes it); other keys stay as they were.
export function withParam(card: EditCard, key: string, value: unknown): EditCard {
  const params = { ...paramsOf(card) };
  if (value === undefined) delete params[key];
  else params[key] = value;
  return { ...card, params };
}

export function withParams(card: EditCard, changes: Params): EditCard {
  let next = card;
  for (const [key, value] of Object.entries(changes)) next = withParam(next, key, value);
  return next;
}

// Where a new card's times come from: the player's position and length, and the video view's
// A-B clip range when one is set.
export interface TimeContext {
  playhead: number;
  duration: number;
  clip?: { start: number; end: number } | undefined;
}

// The span a new timed card covers: the clip range when there is one, else two seconds from
// the playhead (less at the end of the video).
export function spanFor(context: TimeContext): { start: number; end: number } {
  if (context.clip && context.clip.end > context.clip.start) return { start: context.clip.start, end: context.clip.end };
  const start = playheadSeconds(context.playhead);
  const duration = Number.isFinite(context.duration) && context.duration > 0 ? context.duration : 0;
  const end = duration > start ? Math.min(duration, start + 2) : start + 2;
  return { start, end: Math.round(end * 1000) / 1000 };
}

export function newCard(kind: CardKind, id: string, context: TimeContext): EditCard {
  const card = (params: Params): EditCard => ({ id, kind, enabled: true, params });
  switch (kind) {
    case "trim":
    case "cut":
      return card(spanFor(context));
    case "caption":
      return card({ ...spanFor(context), text: "", pos: "bc" });
    case "title":
      return card({ ...spanFor(context), text: "", pos: "center" });
    case "fade":
      return card({});
    case "speed":
      return card({ factor: 2 });
    case "kenburns":
      return card({ mode: "in" });
    case "ai":
      return card({ script: "" });
  }
}

// An id for a new card that no card of the recipe has: it also names the card's image file.
export function newCardId(cards: readonly EditCard[], now: number, random: () => number = Math.random): string {
  const taken = new Set(cards.map((c) => c.id));
  for (;;) {
    const id = `c${Math.floor(now).toString(36)}${Math.floor(random() * 36 ** 4).toString(36).padStart(4, "0")}`;
    if (!taken.has(id)) return id;
    now += 1;
  }
}

export function moveCard(cards: readonly EditCard[], index: number, by: -1 | 1): EditCard[] {
  const to = index + by;
  if (index < 0 || index >= cards.length || to < 0 || to >= cards.length) return [...cards];
  const next = [...cards];
  [next[index], next[to]] = [next[to]!, next[index]!];
  return next;
}

export function replaceCard(cards: readonly EditCard[], card: EditCard): EditCard[] {
  return cards.map((c) => (c.id === card.id ? card : c));
}

export function removeCard(cards: readonly EditCard[], id: string): EditCard[] {
  return cards.filter((c) => c.id !== id);
}

// Where a card's caption or title is drawn to: beside the recipe, named after the card. A card
// id from a recipe file is outside text: one that is not a plain name (a slash, "..", a long
// text) never reaches the path as it is, and gets a name of its own made from it.
export function assetPath(source: string, cardId: string): string {
  const name = /^[A-Za-z0-9_-]{1,80}$/.test(cardId) ? cardId : `card-${fnv1a(cardId)}`;
  return joinPath(joinPath(joinPath(joinPath(dirname(source), ".corvane"), "edits"), "assets"), `${name}.png`);
}

function fnv1a(text: string): string {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

// Where an overlay card is placed: one of the nine names, or a point of the frame (its centre,
// in pixels of the video) that the person dragged. A motion path (a list of points) is kept as
// it is and shown as such.
export type Placement = { kind: "name"; name: string } | { kind: "point"; x: number; y: number } | { kind: "path" } | { kind: "none" };

export function placementOf(card: EditCard): Placement {
  const pos = paramsOf(card).pos;
  if (typeof pos === "string") return { kind: "name", name: pos };
  if (Array.isArray(pos)) return { kind: "path" };
  if (isObject(pos) && typeof pos.x === "number" && typeof pos.y === "number") return { kind: "point", x: pos.x, y: pos.y };
  return { kind: "none" };
}

// The frame point under a pointer on the drag pad: the pad shows the whole frame, so its
// fractions are the frame's, in whole pixels and inside it.
export function padPoint(
  at: { x: number; y: number },
  pad: { left: number; top: number; width: number; height: number },
  frame: { width: number; height: number },
): { x: number; y: number } {
  const fx = pad.width > 0 ? Math.min(1, Math.max(0, (at.x - pad.left) / pad.width)) : 0.5;
  const fy = pad.height > 0 ? Math.min(1, Math.max(0, (at.y - pad.top) / pad.height)) : 0.5;
  return { x: Math.round(fx * frame.width), y: Math.round(fy * frame.height) };
}

// The A-B range of the video view, from the clips file `read_video_clips` answers.
export function clipRangeOf(text: unknown): { start: number; end: number } | undefined {
  if (typeof text !== "string") return undefined;
  const accepted = acceptSidecar(text, "clips");
  if (!accepted.ok) return undefined;
  const clip = accepted.items[0];
  return clip ? { start: clip.start, end: clip.end } : undefined;
}

// The silence clean-up's request: threshold and margin as typed, an empty one left out.
export function autocleanRequest(source: string, threshold: string, margin: string): { input_path: string; threshold: string | null; margin: string | null } {
  const text = (value: string) => (value.trim() === "" ? null : value.trim());
  return { input_path: source, threshold: text(threshold), margin: text(margin) };
}

// Saves one after another, the newest last: a change made while a save runs is written after
// it, and changes in between that were overtaken are never written.
export class SaveQueue<T> {
  private running = false;
  private next: { value: T } | undefined;
  private idle: Promise<void> = Promise.resolve();
  private release: (() => void) | undefined;

  constructor(private readonly write: (value: T) => Promise<void>, private readonly failed: (error: unknown) => void) {}

  push(value: T): void {
    this.next = { value };
    if (!this.running) void this.drain();
  }

  // Resolves once nothing waits or runs.
  settled(): Promise<void> {
    return this.running ? this.idle : Promise.resolve();
  }

  private async drain(): Promise<void> {
    this.running = true;
    this.idle = new Promise((resolve) => (this.release = resolve));
    while (this.next) {
      const { value } = this.next;
      this.next = undefined;
      try {
        await this.write(value);
      } catch (error) {
        this.failed(error);
      }
    }
    this.running = false;
    this.release?.();
  }
}

// A caption's lines and size as the page draws them: the font a share of the frame's height
// (larger for a title), the text broken at its own line breaks, each line trimmed of its end.
export interface CaptionLayout {
  lines: string[];
  fontPx: number;
  padPx: number;
}

export function captionLayout(text: string, kind: "caption" | "title", frameHeight: number): CaptionLayout {
  const height = Number.isFinite(frameHeight) && frameHeight > 0 ? frameHeight : 720;
  const fontPx = Math.max(12, Math.round(height * (kind === "title" ? 0.09 : 0.055)));
  const lines = text.split(/\r\n|\r|\n/).map((l) => l.trimEnd());
  while (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return { lines, fontPx, padPx: Math.round(fontPx * 0.4) };
}
