import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { translations } from "../../base/i18n";
import { settle } from "../../base/textsTesting";
import { InstallGate, InstallLog, settingsOpening, type InstallOutcome, type ToolStatus } from "../../base/toolsDiag";

// Settings ▸ Tools with the native side answered by the test: every call is recorded with its
// arguments, an answer may be held back until the test releases it, and the install-log event
// is sent by the test.

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
const native = vi.hoisted(() => ({
  answers: {} as Record<string, unknown>,
  calls: [] as [string, Record<string, unknown>][],
  held: new Map<string, () => void>(),
  hold: new Set<string>(),
  events: new Map<string, Set<(payload: unknown) => void>>(),
  opened: [] as string[],
}));

vi.mock("../../ipc", () => ({
  invoke: (cmd: string, args: Record<string, unknown> = {}) => {
    native.calls.push([cmd, args]);
    const answer = native.answers[cmd] as Answer;
    const value = () => (typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer);
    const key = args.toolId ? `${cmd} ${String(args.toolId)}` : cmd;
    if (native.hold.has(key)) return new Promise((resolve) => native.held.set(key, () => resolve(value())));
    try {
      const v = value();
      return v instanceof Error ? Promise.reject(v) : Promise.resolve(v ?? null);
    } catch (error) {
      return Promise.reject(error);
    }
  },
  listen: (name: string, handler: (payload: unknown) => void) => {
    const set = native.events.get(name) ?? new Set();
    set.add(handler);
    native.events.set(name, set);
    return () => set.delete(handler);
  },
}));
vi.mock("../../base/shell", () => ({ openUrl: (url: string) => (native.opened.push(url), Promise.resolve()) }));

const { mountTools } = await import("./tools");

const hint = (linux: string) => ({ mac: "brew …", linux, windows: "winget …" });
const tool = (id: string, name: string, extra: Partial<ToolStatus> = {}): ToolStatus => ({
  id,
  name,
  category: "runtime",
  found: false,
  path: null,
  version: null,
  used_by: [],
  install_hint: hint(`install ${id}`),
  doc_url: `https://docs.test/${id}`,
  unsupported: false,
  not_needed: false,
  ...extra,
});
const TABLE: ToolStatus[] = [
  tool("node", "Node.js", { found: true, path: "/usr/bin/node", version: "v20.19.2", used_by: ["HyperFrames", "Slidev"] }),
  tool("ffmpeg", "ffmpeg", { category: "media", doc_url: null, install_hint: hint("sudo apt install ffmpeg") }),
  tool("auto-editor", "Auto-Editor", { category: "media", install_hint: hint("pipx install auto-editor   (or: pip install auto-editor)") }),
  tool("moviepy", "MoviePy", { category: "media", found: true, path: "/home/u/.corvane/venvs/moviepy/bin/python" }),
  tool("soffice", "LibreOffice", { category: "office", not_needed: true }),
  tool("quarto", "Quarto", { category: "publishing", unsupported: true }),
  tool("gemini", "Gemini CLI", { category: "ai-cli", used_by: ["AI Command (terminal)", "Content create"] }),
];
const outcome = (ok: boolean, command: string, log = ""): InstallOutcome => ({ ok, log, command });

function answersFor(brewPresent = false) {
  native.answers = {
    tools_diag_detect: () => TABLE,
    tools_diag_brew_present: brewPresent,
    tools_diag_install_brew: outcome(true, "(noop — apt-get on this system)", "Homebrew is not needed here: system packages install with apt-get."),
    tools_diag_install_tool_stream: (args: Record<string, unknown>) => outcome(true, `install ${String(args.toolId)}`),
    tools_diag_doctor: [
      { id: "node", name: "Node.js", category: "runtime", state: "ok", detail: "v20.19.2", repairable: false },
      { id: "moviepy", name: "MoviePy", category: "media", state: "broken", detail: "ModuleNotFoundError: No module named 'moviepy'", repairable: true },
    ],
    whisper_model_status: (args: Record<string, unknown>) =>
      args.quality === "fast"
        ? { model_id: "mlx-community/whisper-large-v3-turbo", label: "large-v3-turbo", size_label: "~1.6 GB", cached: false, whisper_present: false }
        : { model_id: "mlx-community/whisper-medium-mlx", label: "medium", size_label: "~1.5 GB", cached: true, whisper_present: false },
    whisper_model_download_stream: outcome(false, "mlx_whisper --model mlx-community/whisper-large-v3-turbo", "mlx_whisper missing"),
  };
}

const emit = (name: string, payload: unknown) => {
  for (const handler of [...(native.events.get(name) ?? [])]) handler(payload);
};
const release = async (key: string) => {
  for (let i = 0; i < 50 && !native.held.has(key); i++) await settle();
  native.held.get(key)?.();
  native.held.delete(key);
  await settle();
};
const asked = () => native.calls.map(([cmd, args]) => (args.toolId ? `${cmd} ${String(args.toolId)}` : args.quality ? `${cmd} ${String(args.quality)}` : cmd));

let cleanup: (() => void)[] = [];
function mount(gate = new InstallGate()) {
  const parent = document.createElement("div");
  document.body.append(parent);
  const section = mountTools(parent, undefined, gate, new InstallLog(5));
  cleanup.push(() => section.destroy());
  const q = <E extends Element = HTMLElement>(selector: string) => parent.querySelector<E & HTMLElement>(selector);
  const row = (id: string) => q(`.tool-row[data-tool="${id}"]`)!;
  return { parent, gate, q, row };
}

beforeEach(() => {
  native.calls = [];
  native.held.clear();
  native.hold.clear();
  native.opened = [];
  answersFor();
});
afterEach(async () => {
  for (const done of cleanup.splice(0)) done();
  document.body.replaceChildren();
  await translations.use("en");
});

describe("Settings ▸ Tools", () => {
  it("asks for the tools and the package manager together, and lists the rows in the table's order", async () => {
    const { parent, row } = mount();
    await settle();
    expect(asked().slice(0, 2)).toEqual(["tools_diag_detect", "tools_diag_brew_present"]);
    expect([...parent.querySelectorAll(".tool-row")].map((r) => (r as HTMLElement).dataset.tool)).toEqual(TABLE.map((t) => t.id));
    expect(row("node").querySelector(".tool-state")?.textContent).toBe("/usr/bin/node · v20.19.2");
    expect(row("node").querySelector(".tool-used")?.textContent).toBe("Used by: HyperFrames, Slidev");
    expect(row("moviepy").querySelector(".tool-state")?.textContent).toBe("/home/u/.corvane/venvs/moviepy/bin/python");
    expect(row("ffmpeg").querySelector(".tool-state")?.textContent).toBe("not found");
    // The hint exactly as the table has it, inner blanks kept.
    expect(row("auto-editor").querySelector(".tool-hint-text")?.textContent).toBe("pipx install auto-editor   (or: pip install auto-editor)");
    expect(row("soffice").querySelector(".tool-not-needed")?.textContent).toBe("not needed");
    expect(row("quarto").querySelector(".tool-unsupported")?.textContent).toBe("Windows N/A");
    expect(row("gemini").querySelector(".tool-category")?.textContent).toBe("AI command line");
    // What a tool is used by reads in the interface language, keyed by the tool's id.
    expect(row("gemini").querySelector(".tool-used")?.textContent).toBe("Used by: AI command (terminal), Make Content");
    await translations.use("ja");
    await settle();
    expect(row("gemini").querySelector(".tool-used")?.textContent).toBe("使用する機能: AI コマンド (ターミナル)、コンテンツを作成");
  });

  it("offers a check box only for a tool that is not found, not unsupported and not needed", async () => {
    const { parent } = mount();
    await settle();
    const offered = [...parent.querySelectorAll<HTMLInputElement>(".tool-pick")].map((box) => box.closest<HTMLElement>(".tool-row")!.dataset.tool);
    expect(offered).toEqual(["ffmpeg", "auto-editor", "gemini"]);
  });

  it("opens a tool's documentation in the system browser; ffmpeg has none", async () => {
    const { row } = mount();
    await settle();
    expect(row("ffmpeg").querySelector(".tool-docs")).toBeNull();
    row("gemini").querySelector<HTMLButtonElement>(".tool-docs")!.click();
    expect(native.opened).toEqual(["https://docs.test/gemini"]);
  });

  it("marks the rows the health check finds broken, with its detail as their tooltip", async () => {
    const { q, row } = mount();
    await settle();
    q<HTMLButtonElement>("#tools-health-check")!.click();
    await settle();
    expect(row("moviepy").classList.contains("broken")).toBe(true);
    expect(row("moviepy").querySelector(".tool-broken")?.getAttribute("title")).toBe("ModuleNotFoundError: No module named 'moviepy'");
    expect(row("node").classList.contains("broken")).toBe(false);
    expect(q(".tools-status")?.textContent).toBe("Health check: 1 working, 0 missing, 1 broken.");
  });

  it("installs the chosen tools in the table's order after the package-manager step, with each outcome under its row", async () => {
    const { q, row } = mount();
    await settle();
    row("gemini").querySelector<HTMLInputElement>(".tool-pick")!.click();
    row("ffmpeg").querySelector<HTMLInputElement>(".tool-pick")!.click();
    native.calls = [];
    native.hold.add("tools_diag_install_tool_stream ffmpeg");
    q<HTMLButtonElement>("#tools-install-selected")!.click();
    await settle();
    // One at a time: gemini waits for ffmpeg's answer, and the controls wait for the run.
    expect(asked()).toEqual(["tools_diag_install_brew", "tools_diag_install_tool_stream ffmpeg"]);
    expect(q<HTMLButtonElement>("#tools-install-selected")!.disabled).toBe(true);
    expect(q<HTMLButtonElement>("#tools-health-check")!.disabled).toBe(true);
    expect(row("gemini").querySelector<HTMLInputElement>(".tool-pick")!.disabled).toBe(true);
    expect(row("ffmpeg").querySelector(".tool-outcome")?.textContent).toBe("Installing…");
    expect(q(".tools-system .tool-outcome-log")?.textContent).toBe("Homebrew is not needed here: system packages install with apt-get.");
    await release("tools_diag_install_tool_stream ffmpeg");
    expect(asked().slice(0, 3)).toEqual(["tools_diag_install_brew", "tools_diag_install_tool_stream ffmpeg", "tools_diag_install_tool_stream gemini"]);
    // Afterwards the tools, the package manager and the model are asked for again.
    expect(asked().slice(3).sort()).toEqual(["tools_diag_brew_present", "tools_diag_detect", "whisper_model_status accurate"]);
    const shown = row("gemini").querySelector<HTMLElement>(".tool-outcome")!;
    expect(shown.dataset.ok).toBe("true");
    expect(shown.querySelector(".tool-outcome-command")?.textContent).toBe("install gemini");
    expect(q<HTMLButtonElement>("#tools-health-check")!.disabled).toBe(false);
  });

  it("stops the run when the package-manager step does not succeed, showing its log", async () => {
    const log = "apt-get needs administrator rights: run `sudo apt-get install -y ffmpeg` yourself.";
    native.answers.tools_diag_install_brew = outcome(false, "", log);
    const { q, row } = mount();
    await settle();
    row("ffmpeg").querySelector<HTMLInputElement>(".tool-pick")!.click();
    row("gemini").querySelector<HTMLInputElement>(".tool-pick")!.click();
    native.calls = [];
    q<HTMLButtonElement>("#tools-install-selected")!.click();
    await settle();
    expect(asked().filter((a) => a.startsWith("tools_diag_install"))).toEqual(["tools_diag_install_brew"]);
    expect(q(".tools-system .tool-outcome-log")?.textContent).toBe(log);
    expect(q(".tools-status")?.textContent).toBe("The system package step did not succeed, so nothing else was installed.");
  });

  it("skips the package-manager step when brew is there or no chosen tool needs it", async () => {
    answersFor(true);
    const present = mount();
    await settle();
    present.row("ffmpeg").querySelector<HTMLInputElement>(".tool-pick")!.click();
    native.calls = [];
    present.q<HTMLButtonElement>("#tools-install-selected")!.click();
    await settle();
    expect(asked()[0]).toBe("tools_diag_install_tool_stream ffmpeg");
  });

  it("appends each install-log line and a line feed to the log pane, keeping the last ones", async () => {
    const { q } = mount();
    await settle();
    for (const line of ["one", "", "three", "four", "five", "six"]) emit("tools-diag:install-log", line);
    expect(q("#tools-log")?.textContent).toBe("\nthree\nfour\nfive\nsix\n");
  });

  it("shows the speech model with its quality switch and downloads it while it is not cached", async () => {
    const { q } = mount();
    await settle();
    expect(q(".tools-speech-label")?.textContent).toBe("medium · ~1.5 GB");
    expect(q("#tools-speech-download")).toBeNull();
    const quality = q<HTMLSelectElement>("#tools-speech-quality")!;
    quality.value = "fast";
    quality.dispatchEvent(new Event("change"));
    await settle();
    expect(asked()).toContain("whisper_model_status fast");
    expect(q(".tools-speech-label")?.textContent).toBe("large-v3-turbo · ~1.6 GB");
    native.calls = [];
    q<HTMLButtonElement>("#tools-speech-download")!.click();
    await settle();
    expect(asked()[0]).toBe("whisper_model_download_stream fast");
    // Asked again after the run; on this system the not-installed outcome is what shows.
    expect(asked()).toContain("whisper_model_status fast");
    const shown = q(".tools-speech .tool-outcome")!;
    expect(shown.dataset.ok).toBe("false");
    expect(shown.querySelector(".tool-outcome-log")?.textContent).toBe("mlx_whisper missing");
  });

  it("waits while another part of the page installs, and looks again afterwards", async () => {
    const gate = new InstallGate();
    const { q, row } = mount(gate);
    await settle();
    row("gemini").querySelector<HTMLInputElement>(".tool-pick")!.click();
    let done!: () => void;
    void gate.run(() => new Promise<void>((resolve) => (done = resolve)));
    await settle();
    expect(q<HTMLButtonElement>("#tools-install-selected")!.disabled).toBe(true);
    native.calls = [];
    done();
    await settle();
    expect(asked()).toContain("tools_diag_detect");
    expect(q<HTMLButtonElement>("#tools-install-selected")!.disabled).toBe(false);
  });

  it("shows outside text as text, never as markup", async () => {
    native.answers.tools_diag_detect = [tool("gemini", "<img src=x onerror=alert(1)>", { install_hint: hint("<b>npm</b>") })];
    const { parent } = mount();
    await settle();
    expect(parent.querySelector("img, b")).toBeNull();
    expect(parent.querySelector(".tool-name")?.textContent).toBe("<img src=x onerror=alert(1)>");
  });
});

describe("the settings dialog and the first-run notice", () => {
  const openDialog = async () => {
    const { mount: mountDialog } = await import("./index");
    const container = document.createElement("div");
    document.body.append(container);
    const dialog = mountDialog(container, { workspaceRoot: () => undefined, notice: () => undefined, close: () => undefined }) as { destroy(): void; command?(id: string): void };
    await settle();
    return { container, dialog };
  };

  it("opens on Tools when asked to, and marks the notice seen when that dialog closes", async () => {
    settingsOpening.requestTools();
    const { container, dialog } = await openDialog();
    expect(container.querySelector<HTMLElement>(".settings-page")?.dataset.section).toBe("tools");
    expect(container.querySelector("#settings-tools")).not.toBeNull();
    dialog.destroy();
    expect(asked()).toContain("tools_diag_mark_seen");
  });

  it("opens on General otherwise and leaves the notice alone", async () => {
    const { container, dialog } = await openDialog();
    expect(container.querySelector<HTMLElement>(".settings-page")?.dataset.section).toBe("general");
    dialog.command?.("settings_tools");
    await settle();
    expect(container.querySelector<HTMLElement>(".settings-page")?.dataset.section).toBe("tools");
    dialog.destroy();
    expect(asked()).not.toContain("tools_diag_mark_seen");
  });

  it("ignores a failed marking", async () => {
    native.answers.tools_diag_mark_seen = () => new Error("Permission denied");
    settingsOpening.requestTools();
    const { dialog } = await openDialog();
    dialog.destroy();
    await settle();
    expect(asked()).toContain("tools_diag_mark_seen");
  });

  it("keeps the install log and the section in place across a language switch", async () => {
    settingsOpening.requestTools();
    const { container, dialog } = await openDialog();
    cleanup.push(() => dialog.destroy());
    emit("tools-diag:install-log", "→ installing moviepy…");
    const pane = container.querySelector("#tools-log")!;
    await translations.use("ko");
    await settle();
    expect(container.querySelector("#tools-log")).toBe(pane);
    expect(pane.textContent).toContain("→ installing moviepy…\n");
    expect(container.querySelector(".settings-page h2")?.textContent).toBe("도구");
    expect(container.querySelector("#tools-install-selected")?.textContent).toBe("선택한 도구 설치");
  });
});
