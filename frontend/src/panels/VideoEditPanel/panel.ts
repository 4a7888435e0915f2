import { button, el } from "../../ui/dom";
import { t } from "../../base/i18n";
import { LiveTexts } from "../../base/liveTexts";
import type { TextKey } from "../../base/lang/en";
import { basename } from "../../base/paths";
import type { PanelHost, PanelInstance } from "../api";
import { TOOLS_SETTINGS_ID, runMediaJob, type MediaJobCalls } from "../mediaJob";
import {
  CARD_KINDS,
  POSITIONS,
  SaveQueue,
  assetPath,
  autocleanRequest,
  clipRangeOf,
  isEditableVideo,
  isKnownKind,
  moveCard,
  newCard,
  newCardId,
  numberText,
  padPoint,
  paramsOf,
  placementOf,
  playheadSeconds,
  readRecipe,
  recipeOf,
  removeCard,
  replaceCard,
  typedNumber,
  withParam,
  withParams,
  type CardKind,
  type EditCard,
  type TimeContext,
} from "./model";

// The card editor of a video: its recipe's cards in order, each with its switch, its place and
// its parameters, saved beside the video after every change; "Render" composes the recipe into
// the edited copy and "Clean up silences" runs the silence clean-up, both as jobs of the page's
// job strip. File names, scripts, progress lines and errors are shown as text only.

export const AUTOCLEAN_ID = "video_autoclean";

export interface Player {
  currentTime: number;
  duration: number;
  width: number;
  height: number;
  seek(seconds: number): void;
}

export interface VideoEditDeps extends MediaJobCalls {
  // The open player of a video, when a tab shows it.
  player(path: string): Player | undefined;
  // A caption or title drawn as a PNG for a frame of this size.
  drawText(text: string, kind: "caption" | "title", frame: { width: number; height: number }): Promise<Uint8Array>;
  now?(): number;
}

const KIND_KEYS: Record<CardKind, TextKey> = {
  trim: "vedit.kind.trim",
  cut: "vedit.kind.cut",
  caption: "vedit.kind.caption",
  title: "vedit.kind.title",
  fade: "vedit.kind.fade",
  speed: "vedit.kind.speed",
  kenburns: "vedit.kind.kenburns",
  ai: "vedit.kind.ai",
};

const POSITION_KEYS: Record<(typeof POSITIONS)[number], TextKey> = {
  tl: "vedit.pos.tl",
  tc: "vedit.pos.tc",
  tr: "vedit.pos.tr",
  ml: "vedit.pos.ml",
  center: "vedit.pos.center",
  mr: "vedit.pos.mr",
  bl: "vedit.pos.bl",
  bc: "vedit.pos.bc",
  br: "vedit.pos.br",
};

// When no player gives the frame's size (the video's tab is closed), captions are drawn for this.
const FALLBACK_FRAME = { width: 1280, height: 720 };

type Busy = "compose" | "autoclean" | undefined;

export function mountVideoEdit(container: HTMLElement, host: PanelHost, deps: VideoEditDeps): PanelInstance {
  const live = new LiveTexts();
  const tr = <E extends Element>(node: E, key: TextKey) => live.text(node, key);
  const root = el("div", { class: "vedit", id: "video-edit" });
  container.append(root);

  const heading = el("h3", { class: "vedit-source" });
  const headingText = live.slotText(heading);
  const editor = el("fieldset", { class: "vedit-editor" });
  const cardList = el("ol", { class: "vedit-cards" });
  const empty = tr(el("p", { class: "vedit-empty" }), "vedit.noCards");

  const kindSelect = el("select", { class: "vedit-add-kind", attrs: { name: "kind" } });
  for (const kind of CARD_KINDS) kindSelect.append(tr(el("option", { attrs: { value: kind } }), KIND_KEYS[kind]));
  live.label(kindSelect, "vedit.addKind");
  const addButton = tr(button("", () => void addCard(kindSelect.value as CardKind), { class: "vedit-add" }), "vedit.add");
  const renderButton = tr(button("", () => void render(), { class: "vedit-render", id: "vedit-render" }), "vedit.render");

  const threshold = el("input", { class: "vedit-threshold", attrs: { type: "text", name: "threshold", placeholder: "0.04", inputmode: "decimal" } });
  const margin = el("input", { class: "vedit-margin", attrs: { type: "text", name: "margin", placeholder: "0.2sec" } });
  const cleanButton = tr(button("", () => void autoclean(), { class: "vedit-autoclean", id: "vedit-autoclean" }), "vedit.autoclean");
  const cleanBox = el(
    "section",
    { class: "vedit-clean" },
    tr(el("h4", null), "vedit.cleanHead"),
    el("label", null, tr(el("span", null), "vedit.threshold"), threshold),
    el("label", null, tr(el("span", null), "vedit.margin"), margin),
    cleanButton,
  );
  const status = el("p", { class: "vedit-status", role: "status" });
  const statusText = live.slotText(status);
  // The way to the settings' Tools section, when a job needs a tool that is not installed.
  const toolsButton = tr(button("", () => host.runMenu?.(TOOLS_SETTINGS_ID), { class: "vedit-tools", id: "vedit-tools", hidden: true }), "vjob.openTools");

  editor.append(
    cardList,
    empty,
    el("div", { class: "vedit-add-row" }, kindSelect, addButton),
    el("div", { class: "vedit-actions" }, renderButton),
    cleanBox,
  );
  root.append(heading, editor, status, toolsButton);

  let source: string | undefined;
  let cards: EditCard[] = [];
  let busy: Busy;
  let loading = 0;
  let alive = true;
  let cardTexts = new LiveTexts();

  const saves = new SaveQueue<{ source: string; cards: EditCard[] }>(
    async ({ source: path, cards: list }) => {
      await deps.invoke("recipe_save", { source: path, recipe: recipeOf(path, list) });
    },
    (error) => statusText.raw(t("vedit.notSaved", { error: deps.errorText(error) })),
  );

  const setBusy = (next: Busy) => {
    busy = next;
    editor.disabled = busy !== undefined || source === undefined;
    root.dataset.busy = busy ?? "";
  };

  const changed = (next: EditCard[], redraw = true) => {
    cards = next;
    if (source) saves.push({ source, cards });
    if (redraw) drawCards();
  };

  const timeContext = async (): Promise<TimeContext> => {
    const player = source ? deps.player(source) : undefined;
    let clip: TimeContext["clip"];
    try {
      clip = source ? clipRangeOf(await deps.invoke("read_video_clips", { videoPath: source })) : undefined;
    } catch {
      clip = undefined;
    }
    return { playhead: player?.currentTime ?? 0, duration: player?.duration ?? 0, clip };
  };

  async function addCard(kind: CardKind): Promise<void> {
    if (!source || busy) return;
    const context = await timeContext();
    const card = newCard(kind, newCardId(cards, deps.now?.() ?? Date.now()), context);
    changed([...cards, card]);
  }

  // --- drawing the cards -------------------------------------------------------------------

  function drawCards(): void {
    cardTexts.dispose();
    cardTexts = new LiveTexts();
    empty.hidden = cards.length > 0;
    cardList.replaceChildren(...cards.map((card, index) => cardNode(card, index)));
    root.dataset.cards = String(cards.length);
  }

  function cardNode(card: EditCard, index: number): HTMLElement {
    const ct = cardTexts;
    const item = el("li", { class: "vedit-card", dataset: { id: card.id, kind: card.kind, enabled: String(card.enabled) } });
    const toggle = el("input", { class: "vedit-enabled", attrs: { type: "checkbox" } });
    toggle.checked = card.enabled;
    toggle.addEventListener("change", () => changed(replaceCard(cards, { ...card, enabled: toggle.checked })));
    const kindName = el("span", { class: "vedit-kind" });
    if (isKnownKind(card.kind)) ct.text(kindName, KIND_KEYS[card.kind]);
    else kindName.textContent = card.kind;
    const up = button("↑", () => changed(moveCard(cards, index, -1)), { class: "vedit-up" });
    const down = button("↓", () => changed(moveCard(cards, index, 1)), { class: "vedit-down" });
    const remove = button("×", () => changed(removeCard(cards, card.id)), { class: "vedit-remove" });
    up.disabled = index === 0;
    down.disabled = index === cards.length - 1;
    ct.title(toggle, "vedit.enabled");
    ct.title(up, "vedit.up");
    ct.title(down, "vedit.down");
    ct.title(remove, "vedit.remove");
    item.append(el("div", { class: "vedit-card-head" }, el("label", null, toggle, kindName), el("span", { class: "vedit-spacer" }), up, down, remove));
    item.append(...paramNodes(card));
    return item;
  }

  // The card as it is now (a field may have changed it since it was drawn).
  const current = (id: string) => cards.find((c) => c.id === id);
  const update = (id: string, change: (card: EditCard) => EditCard, redraw = false) => {
    const card = current(id);
    if (card) changed(replaceCard(cards, change(card)), redraw);
  };

  function numberField(card: EditCard, key: string, label: TextKey, withPlayhead: boolean): HTMLElement {
    const ct = cardTexts;
    const input = el("input", { class: `vedit-num vedit-${key}`, attrs: { type: "text", inputmode: "decimal", name: key } });
    input.value = numberText(paramsOf(card)[key]);
    const commit = () => {
      const value = typedNumber(input.value);
      input.classList.toggle("vedit-invalid", input.value.trim() !== "" && value === undefined);
      update(card.id, (c) => withParam(c, key, value));
    };
    input.addEventListener("change", commit);
    const parts: HTMLElement[] = [ct.text(el("span", null), label), input];
    if (withPlayhead) {
      const here = button("", () => {
        const player = source ? deps.player(source) : undefined;
        input.value = String(playheadSeconds(player?.currentTime ?? 0));
        commit();
      }, { class: `vedit-here vedit-here-${key}` });
      ct.text(here, "vedit.now");
      ct.title(here, "vedit.fromPlayhead");
      const seek = button("▸", () => {
        const value = typedNumber(input.value);
        const player = source ? deps.player(source) : undefined;
        if (player && value !== undefined) player.seek(value);
      }, { class: "vedit-seek" });
      ct.title(seek, "vedit.seek");
      parts.push(here, seek);
    }
    return el("label", { class: "vedit-field" }, ...parts);
  }

  function spanFields(card: EditCard): HTMLElement[] {
    const fromClip = button("", () => void (async () => {
      const { clip } = await timeContext();
      if (!clip) {
        statusText.set("vedit.noClip");
        return;
      }
      update(card.id, (c) => withParams(c, { start: clip.start, end: clip.end }), true);
    })(), { class: "vedit-from-clip" });
    cardTexts.text(fromClip, "vedit.fromClip");
    return [numberField(card, "start", "vedit.start", true), numberField(card, "end", "vedit.end", true), fromClip];
  }

  function paramNodes(card: EditCard): HTMLElement[] {
    const ct = cardTexts;
    switch (card.kind) {
      case "trim":
      case "cut":
        return spanFields(card);
      case "caption":
      case "title":
        return [...spanFields(card), textField(card, card.kind), placeField(card)];
      case "fade":
        return [ct.text(el("p", { class: "vedit-note" }), "vedit.fadeNote")];
      case "speed":
        return [numberField(card, "factor", "vedit.factor", false)];
      case "kenburns": {
        const select = el("select", { class: "vedit-mode", attrs: { name: "mode" } });
        for (const [value, key] of [["in", "vedit.zoomIn"], ["out", "vedit.zoomOut"]] as const)
          select.append(ct.text(el("option", { attrs: { value } }), key));
        const mode = paramsOf(card).mode;
        select.value = mode === "out" ? "out" : "in";
        select.addEventListener("change", () => update(card.id, (c) => withParam(c, "mode", select.value)));
        return [el("label", { class: "vedit-field" }, ct.text(el("span", null), "vedit.mode"), select)];
      }
      case "ai":
        return scriptField(card);
      default:
        return [ct.text(el("p", { class: "vedit-note" }), "vedit.unknownKind")];
    }
  }

  function scriptField(card: EditCard): HTMLElement[] {
    const ct = cardTexts;
    const area = el("textarea", { class: "vedit-script", attrs: { name: "script", rows: 8, spellcheck: "false" } });
    const script = paramsOf(card).script;
    // The whole script is shown before anything renders: a recipe from elsewhere may carry one.
    area.value = typeof script === "string" ? script : "";
    area.addEventListener("change", () => update(card.id, (c) => withParam(c, "script", area.value)));
    return [ct.text(el("p", { class: "vedit-note vedit-ai-note" }), "vedit.aiNote"), area];
  }

  function textField(card: EditCard, kind: "caption" | "title"): HTMLElement {
    const ct = cardTexts;
    const area = el("textarea", { class: "vedit-text", attrs: { name: "text", rows: 2 } });
    const text = paramsOf(card).text;
    area.value = typeof text === "string" ? text : "";
    area.addEventListener("change", () => void drawOverlay(card.id, kind, area.value));
    const label = el("label", { class: "vedit-field vedit-field-wide" }, ct.text(el("span", null), "vedit.text"), area);
    const png = paramsOf(card).png;
    if (typeof png === "string") label.append(el("span", { class: "vedit-png", title: png }, basename(png)));
    return label;
  }

  // Draws the caption's text to its image beside the recipe and keeps the path the native side
  // answers; an empty text keeps no image.
  async function drawOverlay(id: string, kind: "caption" | "title", text: string): Promise<void> {
    const video = source;
    if (!video) return;
    if (text.trim() === "") {
      update(id, (c) => withParams(c, { text, png: undefined }), true);
      return;
    }
    update(id, (c) => withParam(c, "text", text));
    try {
      const player = deps.player(video);
      const frame = player && player.width > 0 && player.height > 0 ? { width: player.width, height: player.height } : FALLBACK_FRAME;
      const png = await deps.drawText(text, kind, frame);
      const written = await deps.invoke("save_video_frame", { videoPath: video, suggestedPath: assetPath(video, id), data: Array.from(png) });
      if (source !== video || typeof written !== "string") return;
      // The text may have changed again while this one was drawn: only the newest keeps its image.
      const card = current(id);
      if (card && paramsOf(card).text === text) update(id, (c) => withParam(c, "png", written), true);
    } catch (error) {
      statusText.raw(t("vedit.drawFailed", { error: deps.errorText(error) }));
    }
  }

  function placeField(card: EditCard): HTMLElement {
    const ct = cardTexts;
    const select = el("select", { class: "vedit-pos", attrs: { name: "pos" } });
    for (const name of POSITIONS) select.append(ct.text(el("option", { attrs: { value: name } }), POSITION_KEYS[name]));
    select.append(ct.text(el("option", { attrs: { value: "point" } }), "vedit.pos.point"));
    const placement = placementOf(card);
    if (placement.kind === "path") select.append(ct.text(el("option", { attrs: { value: "path" } }), "vedit.pos.path"));
    select.value =
      placement.kind === "name" && (POSITIONS as readonly string[]).includes(placement.name) ? placement.name
        : placement.kind === "point" ? "point"
        : placement.kind === "path" ? "path"
        : card.kind === "title" ? "center" : "bc";
    select.addEventListener("change", () => {
      if (select.value === "point" || select.value === "path") return;
      update(card.id, (c) => withParam(c, "pos", select.value), true);
    });
    // The drag pad stands for the whole frame; a press or drag on it places the image's centre.
    const player = source ? deps.player(source) : undefined;
    const frame = player && player.width > 0 && player.height > 0 ? { width: player.width, height: player.height } : FALLBACK_FRAME;
    const pad = el("div", { class: "vedit-pad", style: { "aspect-ratio": `${frame.width} / ${frame.height}` } });
    ct.title(pad, "vedit.dragHint");
    const dot = el("span", { class: "vedit-dot" });
    const showDot = (x: number, y: number) => {
      dot.hidden = false;
      dot.style.left = `${(x / frame.width) * 100}%`;
      dot.style.top = `${(y / frame.height) * 100}%`;
    };
    if (placement.kind === "point") showDot(placement.x, placement.y);
    else dot.hidden = true;
    pad.append(dot);
    const place = (event: PointerEvent, commit: boolean) => {
      const rect = pad.getBoundingClientRect();
      const point = padPoint({ x: event.clientX, y: event.clientY }, rect, frame);
      showDot(point.x, point.y);
      select.value = "point";
      if (commit) update(card.id, (c) => withParam(c, "pos", point));
    };
    pad.addEventListener("pointerdown", (event) => {
      if (editor.disabled) return;
      pad.setPointerCapture?.(event.pointerId);
      place(event, false);
      const move = (e: PointerEvent) => place(e, false);
      const up = (e: PointerEvent) => {
        pad.removeEventListener("pointermove", move);
        pad.removeEventListener("pointerup", up);
        place(e, true);
      };
      pad.addEventListener("pointermove", move);
      pad.addEventListener("pointerup", up);
    });
    return el("div", { class: "vedit-field vedit-field-wide vedit-place" }, el("label", null, ct.text(el("span", null), "vedit.position"), select), pad);
  }

  // --- the video the editor works on ---------------------------------------------------------

  async function open(path: string | undefined): Promise<void> {
    await saves.settled();
    const ticket = ++loading;
    source = path;
    cards = [];
    root.dataset.source = path ?? "";
    if (path) headingText.raw(basename(path));
    else headingText.set("vedit.noVideo");
    statusText.raw("");
    setBusy(busy);
    drawCards();
    if (!path) return;
    editor.disabled = true;
    let answer: unknown = null;
    try {
      answer = await deps.invoke("recipe_load", { source: path });
    } catch (error) {
      statusText.raw(t("vedit.notLoaded", { error: deps.errorText(error) }));
    }
    if (!alive || ticket !== loading) return;
    cards = readRecipe(answer);
    setBusy(busy);
    drawCards();
    root.dataset.loaded = "true";
  }

  // The editor follows the video of the active tab; while a job of its own runs it stays, and
  // the copies its jobs wrote (opened in front when they end) do not take it away.
  let waiting: string | undefined;
  const ownOutputs = new Set<string>();
  const follow = () => {
    const path = host.activePath?.();
    if (!isEditableVideo(path) || path === source || ownOutputs.has(path)) return;
    if (busy) waiting = path;
    else void open(path);
  };

  // --- jobs -----------------------------------------------------------------------------------

  async function runJob(kind: Exclude<Busy, undefined>, title: string, start: (jobId: number) => Promise<unknown>): Promise<void> {
    if (!source || busy) return;
    setBusy(kind);
    toolsButton.hidden = true;
    statusText.set("vedit.running");
    try {
      await runMediaJob(host, deps, title, start, {
        line: (text) => statusText.raw(text),
        done: (output) => {
          if (output) ownOutputs.add(output);
          if (output) statusText.set("vedit.written", { path: output });
          else statusText.set("vedit.done");
        },
        cancelled: () => statusText.set("vedit.cancelled"),
        failed: (text, tools) => {
          statusText.raw(text);
          toolsButton.hidden = !tools;
        },
      });
    } finally {
      if (alive) {
        setBusy(undefined);
        if (waiting) {
          const next = waiting;
          waiting = undefined;
          void open(next);
        }
      }
    }
  }

  async function render(): Promise<void> {
    const video = source;
    if (!video || busy) return;
    // The recipe on disk is the one rendered: the last change is written first.
    await saves.settled();
    const recipe = recipeOf(video, cards);
    await runJob("compose", t("vedit.renderOf", { name: basename(video) }), (jobId) =>
      deps.invoke("video_compose", { jobId, source: video, recipe }),
    );
  }

  async function autoclean(): Promise<void> {
    const video = source;
    if (!video || busy) return;
    let available: unknown = false;
    try {
      available = await deps.invoke("auto_editor_available");
    } catch (error) {
      statusText.raw(deps.errorText(error));
      return;
    }
    if (available !== true) {
      statusText.set("vedit.noAutoEditor");
      toolsButton.hidden = !host.runMenu;
      return;
    }
    const req = autocleanRequest(video, threshold.value, margin.value);
    await runJob("autoclean", t("vedit.cleanOf", { name: basename(video) }), (jobId) => deps.invoke("video_autoclean", { jobId, req }));
  }

  const offActive = host.onActivePathChange?.(follow);
  const first = host.activePath?.();
  void open(isEditableVideo(first) ? first : undefined);

  return {
    focus: () => (editor.querySelector<HTMLElement>("input, select, textarea, button:not(:disabled)") ?? root).focus(),
    command: (id) => {
      if (id === AUTOCLEAN_ID) {
        // The menu item asks for the clean-up of the video in front.
        const path = host.activePath?.();
        void (async () => {
          if (isEditableVideo(path) && path !== source && !busy) await open(path);
          if (!source) statusText.set("vedit.noVideo");
          else await autoclean();
        })();
      }
    },
    destroy: () => {
      alive = false;
      offActive?.();
      live.dispose();
      cardTexts.dispose();
      root.remove();
    },
  };
}
