import { afterEach, describe, expect, it } from "vitest";
import { settle } from "../../base/textsTesting";
import type { PanelHost, PanelInstance, PanelJobOutcome } from "../api";
import { mountVideoEdit, type Player, type VideoEditDeps } from "./panel";

// The card editor against a native side this test answers: what it loads, what it saves after
// each change, and the jobs it starts.

interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

function setup(options: { active?: string; recipe?: unknown; answers?: Record<string, (args: Record<string, unknown> | undefined) => unknown> } = {}) {
  const calls: Call[] = [];
  const opened: string[] = [];
  const strip: { title: string; lines: string[]; outcome?: PanelJobOutcome; cancel: () => void }[] = [];
  let active = options.active ?? "/v/clip.mp4";
  const activeListeners = new Set<() => void>();
  let emit: ((payload: unknown) => void) | undefined;
  const player: Player = { currentTime: 1.5, duration: 6, width: 320, height: 240, seek: () => undefined };
  const answers: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {
    recipe_load: () => options.recipe ?? null,
    recipe_save: () => null,
    read_video_clips: () => "",
    save_video_frame: (args) => args?.suggestedPath,
    ...options.answers,
  };
  const deps: VideoEditDeps = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      return answer ? answer(args) : null;
    },
    listen: (_name, handler) => {
      emit = handler;
      return () => (emit = undefined);
    },
    player: (path) => (path === active ? player : undefined),
    drawText: async () => new Uint8Array([137, 80, 78, 71]),
    errorText: (error) => (error instanceof Error ? error.message : String(error)),
    now: () => 1766102400000,
  };
  let ids = 1766102400000000;
  const host: PanelHost = {
    workspaceRoot: () => "/v",
    notice: () => undefined,
    close: () => undefined,
    activePath: () => active,
    onActivePathChange: (listener) => {
      activeListeners.add(listener);
      return () => activeListeners.delete(listener);
    },
    openPath: (path) => opened.push(path),
    runMenu: () => undefined,
    jobs: {
      nextId: () => ids++,
      begin: (title, cancel) => {
        const entry: (typeof strip)[number] = { title, lines: [], cancel };
        strip.push(entry);
        return { line: (text) => entry.lines.push(text), step: () => undefined, finish: (outcome) => (entry.outcome = outcome) };
      },
    },
  };
  const container = document.createElement("div");
  document.body.append(container);
  const panel = mountVideoEdit(container, host, deps);
  mounted.push(panel);
  return {
    panel,
    container,
    calls,
    opened,
    strip,
    player,
    saves: () => calls.filter((c) => c.cmd === "recipe_save").map((c) => c.args),
    lastRecipe: () => calls.filter((c) => c.cmd === "recipe_save").at(-1)?.args?.recipe as { source: string; cards: { id: string; kind: string; enabled: boolean; params: Record<string, unknown> }[] },
    q: <E extends Element>(selector: string) => container.querySelector<E>(selector)!,
    all: (selector: string) => [...container.querySelectorAll<HTMLElement>(selector)],
    emit: (payload: unknown) => emit?.(payload),
    activate: (path: string) => {
      active = path;
      for (const listener of activeListeners) listener();
    },
  };
}

const mounted: PanelInstance[] = [];
afterEach(() => {
  for (const panel of mounted.splice(0)) panel.destroy();
  document.body.replaceChildren();
});

const addCard = async (page: ReturnType<typeof setup>, kind: string) => {
  page.q<HTMLSelectElement>(".vedit-add-kind").value = kind;
  page.q<HTMLButtonElement>(".vedit-add").click();
  await settle();
};

const type = (input: HTMLInputElement | HTMLTextAreaElement, text: string) => {
  input.value = text;
  input.dispatchEvent(new Event("change"));
};

describe("the card editor", () => {
  it("loads the recipe of the video in front and shows its cards in recipe order", async () => {
    const page = setup({
      recipe: {
        source: "/v/clip.mp4",
        cards: [
          { id: "b", kind: "fade", enabled: false, params: null },
          { id: "a", kind: "cut", enabled: true, params: { start: 2, end: 4 } },
          { id: "z", kind: "wobble", enabled: true, params: null },
        ],
      },
    });
    await settle();
    expect(page.calls[0]).toEqual({ cmd: "recipe_load", args: { source: "/v/clip.mp4" } });
    expect(page.all(".vedit-card").map((c) => [c.dataset.id, c.dataset.kind, c.dataset.enabled])).toEqual([
      ["b", "fade", "false"],
      ["a", "cut", "true"],
      ["z", "wobble", "true"],
    ]);
    expect(page.q(".vedit-source").textContent).toBe("clip.mp4");
    expect(page.q<HTMLInputElement>(".vedit-card[data-id=a] .vedit-start").value).toBe("2");
    // Loading saves nothing.
    expect(page.saves()).toEqual([]);
  });

  it("saves after every change, numbers as typed, the order and the switches included", async () => {
    const page = setup();
    await settle();
    await addCard(page, "cut");
    const [cut] = page.lastRecipe().cards;
    expect(page.lastRecipe().source).toBe("/v/clip.mp4");
    expect(cut).toMatchObject({ kind: "cut", enabled: true, params: { start: 1.5, end: 3.5 } });

    type(page.q<HTMLInputElement>(".vedit-start"), "2");
    type(page.q<HTMLInputElement>(".vedit-end"), "4.25");
    await settle();
    expect(page.lastRecipe().cards[0]!.params).toEqual({ start: 2, end: 4.25 });

    // Text that is no number leaves the value out, and the field says so.
    type(page.q<HTMLInputElement>(".vedit-end"), "4s");
    await settle();
    expect(page.lastRecipe().cards[0]!.params).toEqual({ start: 2 });
    expect(page.q(".vedit-end").classList.contains("vedit-invalid")).toBe(true);

    await addCard(page, "fade");
    page.q<HTMLButtonElement>(".vedit-card[data-kind=fade] .vedit-up").click();
    await settle();
    expect(page.lastRecipe().cards.map((c) => c.kind)).toEqual(["fade", "cut"]);

    const toggle = page.q<HTMLInputElement>(".vedit-card[data-kind=cut] .vedit-enabled");
    toggle.checked = false;
    toggle.dispatchEvent(new Event("change"));
    await settle();
    expect(page.lastRecipe().cards.map((c) => c.enabled)).toEqual([true, false]);

    page.q<HTMLButtonElement>(".vedit-card[data-kind=fade] .vedit-remove").click();
    await settle();
    expect(page.lastRecipe().cards.map((c) => c.kind)).toEqual(["cut"]);
    expect(page.saves().every((s) => s?.source === "/v/clip.mp4")).toBe(true);
  });

  it("takes a new card's span from the video view's clip range when one is set", async () => {
    const page = setup({ answers: { read_video_clips: () => '{"version":1,"kind":"clips","items":[{"start":2,"end":4,"createdAt":""}]}' } });
    await settle();
    await addCard(page, "trim");
    expect(page.lastRecipe().cards[0]!.params).toEqual({ start: 2, end: 4 });
  });

  it("draws a caption to its image beside the recipe and keeps the path the native side answers", async () => {
    const page = setup();
    await settle();
    await addCard(page, "caption");
    const id = page.lastRecipe().cards[0]!.id;
    type(page.q<HTMLTextAreaElement>(".vedit-text"), "Hello <b>there</b>");
    await settle();
    const frame = page.calls.find((c) => c.cmd === "save_video_frame")!;
    expect(frame.args).toMatchObject({ videoPath: "/v/clip.mp4", suggestedPath: `/v/.corvane/edits/assets/${id}.png`, data: [137, 80, 78, 71] });
    expect(page.lastRecipe().cards[0]!.params).toMatchObject({ text: "Hello <b>there</b>", png: `/v/.corvane/edits/assets/${id}.png`, pos: "bc" });
    // The text is the person's own: shown as it is, never as markup.
    expect(page.container.querySelectorAll(".vedit b").length).toBe(0);

    const select = page.q<HTMLSelectElement>(".vedit-pos");
    select.value = "tr";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect(page.lastRecipe().cards[0]!.params.pos).toBe("tr");
  });

  it("renders the saved recipe as a job, stays disabled while it runs and opens the result", async () => {
    let finish!: (path: string) => void;
    const page = setup({
      recipe: { source: "/v/clip.mp4", cards: [{ id: "a", kind: "cut", enabled: true, params: { start: 2, end: 4 } }] },
      answers: { video_compose: () => new Promise((resolve) => (finish = resolve)) },
    });
    await settle();
    page.q<HTMLButtonElement>("#vedit-render").click();
    await settle();
    const compose = page.calls.find((c) => c.cmd === "video_compose")!;
    expect(compose.args).toEqual({
      jobId: 1766102400000000,
      source: "/v/clip.mp4",
      recipe: { source: "/v/clip.mp4", cards: [{ id: "a", kind: "cut", enabled: true, params: { start: 2, end: 4 } }] },
    });
    expect(page.q<HTMLFieldSetElement>(".vedit-editor").disabled).toBe(true);
    page.emit({ jobId: 1766102400000000, line: "re-encoding cut (1 segment(s))…" });
    page.emit({ jobId: 99, line: "not ours" });
    expect(page.strip[0]!.lines).toEqual(["re-encoding cut (1 segment(s))…"]);
    expect(page.q(".vedit-status").textContent).toBe("re-encoding cut (1 segment(s))…");
    // A second press while it runs starts nothing.
    page.q<HTMLButtonElement>("#vedit-render").click();
    await settle();
    expect(page.calls.filter((c) => c.cmd === "video_compose").length).toBe(1);

    finish("/v/clip_edit.mp4");
    await settle();
    expect(page.opened).toEqual(["/v/clip_edit.mp4"]);
    // The copy opens in front; the editor stays on the video it rendered.
    page.activate("/v/clip_edit.mp4");
    await settle();
    expect(page.q(".vedit").getAttribute("data-source")).toBe("/v/clip.mp4");
    expect(page.q(".vedit-status").textContent).toBe("Written → /v/clip_edit.mp4");
    expect(page.strip[0]!.outcome).toEqual({ kind: "done" });
    expect(page.q<HTMLFieldSetElement>(".vedit-editor").disabled).toBe(false);
  });

  it("follows the video in front, but not while its own job runs", async () => {
    let finish!: (path: string) => void;
    const page = setup({ answers: { video_compose: () => new Promise((resolve) => (finish = resolve)) } });
    await settle();
    page.activate("/v/notes.md");
    await settle();
    expect(page.q(".vedit").getAttribute("data-source")).toBe("/v/clip.mp4");
    page.q<HTMLButtonElement>("#vedit-render").click();
    await settle();
    page.activate("/v/other.mov");
    await settle();
    expect(page.q(".vedit").getAttribute("data-source")).toBe("/v/clip.mp4");
    finish("/v/clip_edit.mp4");
    await settle();
    expect(page.q(".vedit").getAttribute("data-source")).toBe("/v/other.mov");
    expect(page.calls.filter((c) => c.cmd === "recipe_load").map((c) => c.args)).toEqual([{ source: "/v/clip.mp4" }, { source: "/v/other.mov" }]);
  });

  it("a cancelled render shows as cancelled, a missing tool offers the Tools section", async () => {
    const errors = ["cancelled", "AI edit needs MoviePy — install it in Settings → Tools (Audio/Video)."];
    const page = setup({ answers: { video_compose: () => Promise.reject(new Error(errors.shift())) } });
    await settle();
    page.q<HTMLButtonElement>("#vedit-render").click();
    await settle();
    expect(page.strip[0]!.outcome).toEqual({ kind: "cancelled" });
    expect(page.q(".vedit-status").textContent).toBe("Cancelled");
    expect(page.q<HTMLButtonElement>("#vedit-tools").hidden).toBe(true);
    page.q<HTMLButtonElement>("#vedit-render").click();
    await settle();
    expect(page.strip[1]!.outcome).toMatchObject({ kind: "failed", text: "AI edit needs MoviePy — install it in Settings → Tools (Audio/Video)." });
    expect(page.q<HTMLButtonElement>("#vedit-tools").hidden).toBe(false);
  });

  it("cleans up silences only once auto-editor is there, with threshold and margin as typed", async () => {
    const available = [false, true];
    const page = setup({ answers: { auto_editor_available: () => available.shift(), video_autoclean: () => "/v/clip_edited.mp4" } });
    await settle();
    page.panel.command?.("video_autoclean");
    await settle();
    expect(page.calls.some((c) => c.cmd === "video_autoclean")).toBe(false);
    expect(page.q<HTMLButtonElement>("#vedit-tools").hidden).toBe(false);

    type(page.q<HTMLInputElement>(".vedit-threshold"), "0.04");
    type(page.q<HTMLInputElement>(".vedit-margin"), "");
    page.q<HTMLButtonElement>("#vedit-autoclean").click();
    await settle();
    expect(page.calls.find((c) => c.cmd === "video_autoclean")!.args).toEqual({
      jobId: 1766102400000000,
      req: { input_path: "/v/clip.mp4", threshold: "0.04", margin: null },
    });
    expect(page.opened).toEqual(["/v/clip_edited.mp4"]);
  });

  it("without a video in front it offers nothing to edit", async () => {
    const page = setup({ active: "/v/notes.md" });
    await settle();
    expect(page.calls).toEqual([]);
    expect(page.q<HTMLFieldSetElement>(".vedit-editor").disabled).toBe(true);
    expect(page.q(".vedit-source").textContent).toBe("Open a video to edit it here.");
  });
});
