import { afterEach, describe, expect, it, vi } from "vitest";
import { mountRecordingsPanel, type ChatEndpoint, type Choice, type RecordingsPanelDeps } from "./panel";
import type { PanelInstance } from "../api";

// The panel as a person uses it, with the app's side answered from here: what it asks, what it
// shows, and what each action sends.

const WS = "/home/me/ws";
const VOICE = `${WS}/docs/.corvane-voice`;
const DONE = `${VOICE}/2025-03-02_10-30_plan.m4a`;
const RAW = `${VOICE}/2025-03-01_09-00.m4a`;

const ROWS = [
  { path: DONE, filename: "2025-03-02_10-30_plan.m4a", label: "plan", created_at_ms: 1740907800000, size_bytes: 9, duration_sec: 75, source_file: "plan.md", has_transcript: true, has_minutes: true, has_summary: true, status: "done", transcript_preview: "hello" },
  { path: RAW, filename: "2025-03-01_09-00.m4a", label: "", created_at_ms: 1740816000000, size_bytes: 9, has_transcript: false, has_minutes: false, has_summary: false, status: "raw" },
];

class FakeApp {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    recordings_list: () => ROWS,
    recording_detail: () => ({ transcript: { text: "<b>not markup</b>", created_at_ms: 1 }, minutes_md: "# Minutes", digest_json: JSON.stringify({ title: "Launch", tldr: ["short"], action_items: [{ task: "deck" }] }) }),
    voice_search: () => [{ path: RAW, filename: "2025-03-01_09-00.m4a", snippet: "…the budget…", source_file_stem: "" }],
    recordings_action_items: () => [
      { text: "Send the deck", done: false, recording_label: "plan.md", summary_path: `${VOICE}/2025-03-02_10-30_plan.summary.md`, line: 3, date_ms: 1 },
      { text: "Book the room", done: true, recording_label: "plan.md", summary_path: `${VOICE}/2025-03-02_10-30_plan.summary.md`, line: 4, date_ms: 1 },
    ],
    action_item_set_done: () => null,
    recordings_import: (args) => `${WS}/.corvane-voice/2025-03-01_09-15_${String(args.sourcePath).split("/").pop()!.replace(/\.[^.]+$/, "")}.m4a`,
    recent_workspaces_read: () => [{ name: "ws", path: WS }, { name: "alpha", path: "/alpha" }, { name: "launch", path: "/launch" }],
    recording_route_suggest: () => ({ index: 1, confidence: 0.8, reason: "출시 <i>이야기</i>" }),
    recording_move: () => "/launch/.corvane-voice/2025-03-02_10-30_plan.m4a",
    recording_delete: () => null,
    voice_workspace_all_scan: () => [{ source_file_stem: "plan", voice_dir: VOICE, memos: [{ path: DONE, filename: "2025-03-02_10-30_plan.m4a", created_at_ms: 2, transcript_preview: "hello" }] }],
    notes_workspace_all_scan: () => [{ source_file_stem: "plan", notes_dir: `${WS}/docs/.corvane-notes`, notes: [{ path: `${WS}/docs/.corvane-notes/plan-1.txt`, filename: "plan-1.txt", created_at_ms: 1 }] }],
    transcript_place_beside: () => ({ path: `${WS}/docs/plan.전사.2025-03-02_10-30_plan.md`, name: "plan.전사.2025-03-02_10-30_plan.md" }),
    read_file: () => "placed text",
    write_journal_append: () => null,
    recordings_add_to_map: () => null,
  };
  handlers = new Map<string, Set<(payload: unknown) => void>>();
  opened: string[] = [];
  routed: string[] = [];
  routes = ["open_workspace_map", "audio_meeting_minutes", "audio_meeting_summary"];
  run: (id: string) => Promise<unknown> = async (id) => void this.routed.push(id);
  notices: string[] = [];
  picked: string[] | null = null;
  chosen: unknown = "cancel";
  choices: Choice<unknown>[] = [];
  chat: ChatEndpoint = { presetId: "openai", endpoint: "http://127.0.0.1:9/v1", model: "m", apiKey: "" };

  deps(): RecordingsPanelDeps {
    return {
      invoke: (cmd, args) => {
        this.calls.push({ cmd, args });
        const answer = this.answers[cmd];
        if (!answer) return Promise.reject(new Error(`Command ${cmd} not found`));
        return Promise.resolve().then(() => answer(args));
      },
      listen: (name, handler) => {
        const set = this.handlers.get(name) ?? new Set();
        set.add(handler);
        this.handlers.set(name, set);
        return () => set.delete(handler);
      },
      openFile: async (path) => void this.opened.push(path),
      run: (id) => this.run(id),
      hasRoute: (id) => this.routes.includes(id),
      chatEndpoint: () => this.chat,
      errorText: (e) => (e instanceof Error ? e.message : String(e)),
      pickAudio: async () => this.picked,
      pickDocument: async () => `${WS}/other.md`,
      pickSaveTarget: async (name) => `/tmp/${name}`,
      choose: async <T,>(_title: string, _message: string, choices: Choice<T>[], _cancel: T) => {
        this.choices = choices as Choice<unknown>[];
        const value = typeof this.chosen === "function" ? (this.chosen as (c: Choice<T>[]) => T)(choices) : (this.chosen as T);
        return value;
      },
      prompt: async () => null,
    };
  }

  emit(name: string, payload: unknown) {
    for (const handler of this.handlers.get(name) ?? []) handler(payload);
  }

  count(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

let mounted: PanelInstance | undefined;
let container: HTMLElement;

function mount(app: FakeApp, root: string | null = WS) {
  container = document.createElement("div");
  document.body.append(container);
  mounted = mountRecordingsPanel(container, { workspaceRoot: () => root ?? undefined, notice: (text) => app.notices.push(text), close: () => undefined }, app.deps());
  return container;
}

const until = (check: () => unknown) => vi.waitFor(() => expect(check()).toBeTruthy(), { timeout: 5000, interval: 20 });
const rowTitles = () => [...container.querySelectorAll(".recordings-list .recordings-title")].map((n) => n.textContent);
const statusText = () => container.querySelector(".recordings-status")!.textContent;
const buttonNamed = (text: string) => [...container.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text);

afterEach(() => {
  mounted?.destroy();
  mounted = undefined;
  container?.remove();
});

describe("recordings tab", () => {
  it("lists the rows with status, length and document", async () => {
    const app = new FakeApp();
    mount(app);
    await until(() => rowTitles().length === 2);
    expect(app.calls[0]).toEqual({ cmd: "recordings_list", args: { workspacePath: WS } });
    expect(rowTitles()).toEqual(["plan", "2025-03-01_09-00.m4a"]);
    const badges = [...container.querySelectorAll(".recordings-badge")].map((n) => n.textContent);
    expect(badges).toEqual(["done", "raw"]);
    const meta = container.querySelector(".recordings-meta")!.textContent!;
    expect(meta).toContain("1:15");
    expect(meta).toContain("plan.md");
  });

  it("drops the busy answer silently and shows a skipped scan", async () => {
    const app = new FakeApp();
    app.answers.recordings_list = () => {
      throw new Error("still reading the last one — a folder is not answering");
    };
    mount(app);
    await until(() => app.count("recordings_list") === 1);
    await new Promise((r) => setTimeout(r, 0));
    expect(statusText()).toBe("");
    app.answers.recordings_list = () => {
      throw new Error("a folder is not answering — skipped");
    };
    buttonNamed("Refresh")!.click();
    await until(() => statusText()!.includes("a folder is not answering — skipped"));
  });

  it("asks nothing without a workspace", () => {
    const app = new FakeApp();
    mount(app, null);
    expect(container.querySelector(".recordings-empty")!.textContent).toBe("Open a workspace folder to see its recordings.");
    expect(app.calls).toEqual([]);
  });

  it("filters labels at once and shows transcript hits with their snippets", async () => {
    const app = new FakeApp();
    mount(app);
    await until(() => rowTitles().length === 2);
    const search = container.querySelector<HTMLInputElement>(".recordings-search")!;
    search.focus();
    search.value = "PLA";
    search.dispatchEvent(new Event("input"));
    expect(rowTitles()).toEqual(["plan"]);
    expect(document.activeElement).toBe(search);  // typing goes on in the same box
    search.value = "budget";
    search.dispatchEvent(new Event("input"));
    expect(rowTitles()).toEqual([]);
    await until(() => container.querySelector(".recordings-hits"));
    expect(app.calls.find((c) => c.cmd === "voice_search")!.args).toEqual({ workspaceRoot: WS, query: "budget" });
    expect(container.querySelector(".recordings-hits .recordings-snippet")!.textContent).toBe("…the budget…");
  });

  it("shows a recording's texts as text and its digest parsed", async () => {
    const app = new FakeApp();
    mount(app);
    await until(() => rowTitles().length === 2);
    container.querySelector<HTMLButtonElement>(".recordings-row-button")!.click();
    await until(() => container.querySelector(".recordings-text.transcript"));
    const transcript = container.querySelector(".recordings-text.transcript pre")!;
    expect(transcript.textContent).toBe("<b>not markup</b>");
    expect(transcript.querySelector("b")).toBeNull();
    expect(container.querySelector(".recordings-digest-title")!.textContent).toBe("Launch");
    expect([...container.querySelectorAll(".recordings-text.digest li")].map((n) => n.textContent)).toEqual(["short", "deck"]);
    app.answers.recording_detail = () => ({ digest_json: "{not json" });
    container.querySelectorAll<HTMLButtonElement>(".recordings-row-button")[1].click();
    await until(() => container.querySelector(".recordings-text.digest pre")?.textContent === "{not json");
  });

  it("renders minutes through the viewer's renderer, never the transcript", async () => {
    const app = new FakeApp();
    const deps = app.deps();
    container = document.createElement("div");
    document.body.append(container);
    mounted = mountRecordingsPanel(container, { workspaceRoot: () => WS, notice: () => undefined, close: () => undefined }, {
      ...deps,
      renderMarkdown: async (text) => `<h1>${text.replace(/^# /, "")}</h1>`,
    });
    await until(() => rowTitles().length === 2);
    container.querySelector<HTMLButtonElement>(".recordings-row-button")!.click();
    await until(() => container.querySelector(".recordings-text.minutes .recordings-markdown h1"));
    expect(container.querySelector(".recordings-text.minutes h1")!.textContent).toBe("Minutes");
    expect(container.querySelector(".recordings-text.transcript pre")!.textContent).toBe("<b>not markup</b>");
  });

  it("plays, places, adds to the map and deletes with the derived files", async () => {
    const app = new FakeApp();
    mount(app);
    await until(() => rowTitles().length === 2);
    container.querySelector<HTMLButtonElement>(".recordings-row-button")!.click();
    await until(() => container.querySelector(".recordings-play"));
    container.querySelector<HTMLButtonElement>(".recordings-play")!.click();
    await until(() => app.opened.includes(DONE));

    container.querySelector<HTMLButtonElement>(".recordings-place")!.click();
    await until(() => app.opened.includes(`${WS}/docs/plan.전사.2025-03-02_10-30_plan.md`));
    expect(app.calls.find((c) => c.cmd === "transcript_place_beside")!.args).toEqual({ audioPath: DONE, docPath: `${WS}/docs/plan.md` });
    // The placed file leaves one journal line, as a new file with the placed text.
    const journal = app.calls.filter((c) => c.cmd === "write_journal_append");
    expect(journal).toHaveLength(1);
    const line = JSON.parse(String(journal[0].args.line));
    expect(line).toMatchObject({ path: `${WS}/docs/plan.전사.2025-03-02_10-30_plan.md`, trigger: "transcript", beforeHash: null, beforeLen: null, afterLen: 11 });

    container.querySelector<HTMLButtonElement>(".recordings-map")!.click();
    await until(() => app.routed.includes("open_workspace_map"));
    expect(app.calls.find((c) => c.cmd === "recordings_add_to_map")!.args).toEqual({ workspacePath: WS, summaryPath: `${VOICE}/2025-03-02_10-30_plan.summary.md` });
    expect(app.notices).toEqual(["Added plan to the map"]);

    app.chosen = "all";
    buttonNamed("Delete…")!.click();
    await until(() => app.count("recording_delete") === 1);
    expect(app.calls.find((c) => c.cmd === "recording_delete")!.args).toEqual({ m4aPath: DONE, includeDerived: true });
    expect(app.choices.map((c) => c.value)).toEqual(["cancel", "only", "all"]);
  });

  it("shows a vanished recording's error and reads the list again", async () => {
    const app = new FakeApp();
    mount(app);
    await until(() => rowTitles().length === 2);
    container.querySelector<HTMLButtonElement>(".recordings-row-button")!.click();
    await until(() => container.querySelector(".recordings-place"));
    // The memo went away since the list was read: placement answers its own error, and the
    // list that is read again no longer has the row.
    app.answers.transcript_place_beside = () => {
      throw new Error("this recording has not been transcribed yet");
    };
    app.answers.recordings_list = () => ROWS.slice(1);
    const lists = app.count("recordings_list");
    container.querySelector<HTMLButtonElement>(".recordings-place")!.click();
    await until(() => app.count("recordings_list") === lists + 1);
    await until(() => rowTitles().length === 1);
    expect(statusText()).toContain("this recording has not been transcribed yet");
    expect(container.querySelector(".recordings-place")).toBeNull();  // the detail of the gone row is closed
  });

  it("offers the suggested move and makes it", async () => {
    const app = new FakeApp();
    mount(app);
    await until(() => rowTitles().length === 2);
    container.querySelector<HTMLButtonElement>(".recordings-row-button")!.click();
    await until(() => container.querySelector(".recordings-suggest"));
    container.querySelector<HTMLButtonElement>(".recordings-suggest")!.click();
    await until(() => container.querySelector(".recordings-offer"));
    expect(app.calls.find((c) => c.cmd === "recording_route_suggest")!.args).toEqual({
      transcriptPath: `${VOICE}/2025-03-02_10-30_plan.minutes.md`,
      workspaces: ["alpha", "launch"],
      presetId: "openai",
      endpoint: "http://127.0.0.1:9/v1",
      model: "m",
      apiKey: null,
    });
    const offer = container.querySelector(".recordings-offer span")!;
    expect(offer.textContent).toBe("Belongs to launch (80%): 출시 <i>이야기</i>");
    expect(offer.querySelector("i")).toBeNull();
    container.querySelector<HTMLButtonElement>(".recordings-move-there")!.click();
    await until(() => app.count("recording_move") === 1);
    expect(app.calls.find((c) => c.cmd === "recording_move")!.args).toEqual({ m4aPath: DONE, targetWorkspace: "/launch" });
    await until(() => statusText() === "Moved to launch");
  });

  it("makes minutes through the meeting jobs with the memo in front, then reads the row again", async () => {
    const app = new FakeApp();
    mount(app);
    await until(() => rowTitles().length === 2);
    container.querySelectorAll<HTMLButtonElement>(".recordings-row-button")[1].click();
    await until(() => container.querySelector(".recordings-make-minutes"));
    expect(container.querySelector(".recordings-make-summary")).toBeNull();
    const lists = app.count("recordings_list");
    let finish: () => void = () => undefined;
    const running = new Promise<void>((resolve) => (finish = resolve));
    const record = app.run;
    app.run = async (id) => {
      await record(id);
      await running;
    };
    container.querySelector<HTMLButtonElement>(".recordings-make-minutes")!.click();
    await until(() => app.routed.includes("audio_meeting_minutes"));
    expect(app.opened).toEqual([RAW]);
    // The job's own lines show while it works on the row, and no longer once it ended.
    app.emit("video-edit:progress", { jobId: 1, line: "[whisper] 50%" });
    expect(statusText()).toBe("[whisper] 50%");
    finish();
    await until(() => app.count("recordings_list") === lists + 1);
    app.emit("meeting-summary:progress", { line: "late" });
    expect(statusText()).toBe("[whisper] 50%");
  });

  it("offers no meeting job where the page has none", async () => {
    const app = new FakeApp();
    app.routes = [];
    mount(app);
    await until(() => rowTitles().length === 2);
    container.querySelectorAll<HTMLButtonElement>(".recordings-row-button")[1].click();
    await until(() => container.querySelector(".recordings-play"));
    expect(container.querySelector(".recordings-make-minutes")).toBeNull();
  });

  it("does not offer a weak suggestion", async () => {
    const app = new FakeApp();
    app.answers.recording_route_suggest = () => ({ index: 0, confidence: 0.3, reason: "weak" });
    mount(app);
    await until(() => rowTitles().length === 2);
    container.querySelector<HTMLButtonElement>(".recordings-row-button")!.click();
    await until(() => container.querySelector(".recordings-suggest"));
    container.querySelector<HTMLButtonElement>(".recordings-suggest")!.click();
    await until(() => statusText() === "No workspace stands out for this recording.");
    expect(container.querySelector(".recordings-offer")).toBeNull();
  });

  it("imports with a progress bar and shows errors verbatim", async () => {
    const app = new FakeApp();
    let finish: (value: unknown) => void = () => undefined;
    app.answers.recordings_import = () => new Promise((resolve) => (finish = resolve));
    app.picked = ["/music/Weekly sync.mp3", "/music/notes.txt"];
    mount(app);
    await until(() => rowTitles().length === 2);
    buttonNamed("Import…")!.click();
    await until(() => app.count("recordings_import") === 1);
    const bar = container.querySelector<HTMLElement>(".recordings-progress")!;
    expect(bar.hidden).toBe(false);
    app.emit("recordings-import:progress", { frac: 0.5 });
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("50%");
    app.emit("recordings-import:progress", { frac: -1 });
    expect(bar.classList.contains("indeterminate")).toBe(true);
    app.answers.recordings_import = () => {
      throw new Error("Not a supported audio file (.txt)");
    };
    finish(`${WS}/.corvane-voice/2025-03-01_09-15_Weekly sync.m4a`);
    await until(() => app.count("recordings_import") === 2);
    await until(() => statusText() === "Import of notes.txt failed: Not a supported audio file (.txt)");
    expect(bar.hidden).toBe(true);
    expect(app.calls.filter((c) => c.cmd === "recordings_import").map((c) => c.args)).toEqual([
      { workspacePath: WS, sourcePath: "/music/Weekly sync.mp3" },
      { workspacePath: WS, sourcePath: "/music/notes.txt" },
    ]);
  });

  it("reads the list again when a memo stops", async () => {
    const app = new FakeApp();
    mount(app);
    await until(() => app.count("recordings_list") === 1);
    app.emit("corvane:voice-state", { recording: true });
    app.emit("corvane:voice-state", { recording: false, elapsed_ms: null });
    await until(() => app.count("recordings_list") === 2 && app.count("voice_workspace_all_scan") === 1);
  });
});

describe("other tabs", () => {
  it("merges memos and notes by document", async () => {
    const app = new FakeApp();
    mount(app);
    container.querySelector<HTMLButtonElement>('[data-tab="documents"]')!.click();
    await until(() => container.querySelector(".recordings-document"));
    expect(container.querySelector(".recordings-document h3")!.textContent).toBe("plan");
    expect(container.querySelector(".recordings-document .recordings-snippet")!.textContent).toBe("hello");
    container.querySelector<HTMLButtonElement>(".recordings-note")!.click();
    await until(() => app.opened.includes(`${WS}/docs/.corvane-notes/plan-1.txt`));
  });

  it("ticks an action item and reads the list again", async () => {
    const app = new FakeApp();
    mount(app);
    container.querySelector<HTMLButtonElement>('[data-tab="actions"]')!.click();
    await until(() => container.querySelectorAll(".recordings-action").length === 2);
    const box = container.querySelector<HTMLInputElement>(".recordings-tick")!;
    box.checked = true;
    box.dispatchEvent(new Event("change"));
    await until(() => app.count("action_item_set_done") === 1);
    expect(app.calls.find((c) => c.cmd === "action_item_set_done")!.args).toEqual({ summaryPath: `${VOICE}/2025-03-02_10-30_plan.summary.md`, line: 3, done: true });
    await until(() => app.count("recordings_action_items") === 2);
  });

  it("turns a tick back when the file could not be changed", async () => {
    const app = new FakeApp();
    app.answers.action_item_set_done = () => {
      throw new Error("line out of range");
    };
    const items = app.answers.recordings_action_items;
    app.answers.recordings_action_items = () => items({});
    mount(app);
    container.querySelector<HTMLButtonElement>('[data-tab="actions"]')!.click();
    await until(() => container.querySelectorAll(".recordings-action").length === 2);
    const box = container.querySelector<HTMLInputElement>(".recordings-tick")!;
    box.checked = true;
    box.dispatchEvent(new Event("change"));
    await until(() => statusText() === "line out of range");
    expect(container.querySelector<HTMLInputElement>(".recordings-tick")!.checked).toBe(false);
  });
});
