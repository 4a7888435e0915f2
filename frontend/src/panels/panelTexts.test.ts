import { afterAll, afterEach, describe, expect, it, vi } from "vitest";
import { translations, type Language } from "../base/i18n";
import ja from "../base/lang/ja";
import ko from "../base/lang/ko";
import zhCN from "../base/lang/zh-CN";
import { englishLeft, readable, settle } from "../base/textsTesting";
import type { PanelInstance, PanelModule } from "./api";

// The panels' own texts in the interface language: each panel is mounted with the native side
// answering from this test, and what a person reads (text, tooltips, placeholders, labels) is
// compared after a language switch.

const answers: Record<string, unknown> = {
  tmux_available: false,
  terminal_create_session: 1,
  terminal_buffer_load: null,
  remote_list_ssh_hosts: ["box"],
  remote_connect: 2000000000,
  assistant_task_list: [
    { id: "t1", title: "Nightly notes", prompt: "p", cwd: "/ws", cli: "claude", write: false, schedule: { kind: "weekly", weekday: 1, atHour: 9, atMin: 0 }, enabled: true, nextRun: null },
  ],
  assistant_pending_list: [],
  assistant_allowlist_get: [],
  dispatch_available_clis: [{ id: "claude", installed: true, authed: false }],
  gemini_api_key_status: false,
  mcp_bridge_port: 4455,
  browser_bookmarks_list: [{ url: "https://a.test/", title: "A test", folder: "Work", added: 1 }],
  browser_trace_sessions: [],
  agent_browser_status: { key: "/ws", running: true, recording: false },
  agent_browser_tabs_for_key: [{ id: 1, url: "about:blank", title: "", active: true }],
  browser_control_get: { owner: "idle", task: "", ai_waiting: false },
  browser_home_get: "https://home.test/",
  tools_diag_detect: [
    { id: "node", name: "Node.js", category: "runtime", found: true, path: "/usr/bin/node", version: "v20.19.2", used_by: ["HyperFrames", "Slidev"], install_hint: { mac: "brew install node", linux: "sudo apt install nodejs npm", windows: "winget install OpenJS.NodeJS.LTS" }, doc_url: "https://nodejs.org/", unsupported: false, not_needed: false },
    { id: "ffmpeg", name: "ffmpeg", category: "media", found: false, path: null, version: null, used_by: ["HyperFrames"], install_hint: { mac: "brew install ffmpeg", linux: "sudo apt install ffmpeg", windows: "winget install ffmpeg" }, doc_url: null, unsupported: false, not_needed: false },
    { id: "soffice", name: "LibreOffice", category: "office", found: false, path: null, version: null, used_by: ["pptx 변환"], install_hint: { mac: "brew install --cask libreoffice", linux: "sudo apt install libreoffice", windows: "winget install TheDocumentFoundation.LibreOffice" }, doc_url: "https://www.libreoffice.org/", unsupported: false, not_needed: true },
    { id: "quarto", name: "Quarto", category: "publishing", found: false, path: null, version: null, used_by: ["Quarto"], install_hint: { mac: "brew install --cask quarto", linux: "(see quarto.org/docs/get-started/)", windows: "winget install Posit.Quarto" }, doc_url: "https://quarto.org/", unsupported: true, not_needed: false },
  ],
  tools_diag_brew_present: false,
  whisper_model_status: { model_id: "mlx-community/whisper-medium-mlx", label: "medium", size_label: "~1.5 GB", cached: false, whisper_present: false },
  list_profile_packages: [
    { id: "quarto", name: "Quarto", description: "Reports and papers", category: "publishing", version: "1.0.0", source: "bundled", manifest_path: "/h/.corvane/profiles/_bundled-quarto/profile.json", settings_schema: { properties: { output_format: { enum: ["html", "pdf"], default: "html" } } } },
  ],
  content_create_profiles: [
    { id: "excalidraw", ext: "excalidraw", sibling_file: true, validator: "excalidraw" },
    { id: "slidev", ext: "md", sibling_file: false, validator: "slidev" },
  ],
  skills_inventory: {
    skills_dir: "/h/.claude/skills",
    bundled: [{ name: "corvane-workspace", description: "Working with a workspace", license: "MIT", source: "bundled", has_assets: true }],
    user: [],
  },
  // The samples offered when no profile is active: one plain, one with two depths.
  campus_catalog_get: {
    body: JSON.stringify({
      entries: [
        { type: "workspace_seed", id: "corp-deck", name: "corp deck", category: "sample", description: "corp-deck sample workspace", tags: ["corp-deck"], size_kb: 35, path: "sample_workspaces/corp-deck/", license: "CC0" },
        { type: "workspace_seed", id: "atlas", name: "atlas", category: "sample", description: "atlas sample workspace", tags: ["atlas"], size_kb: 6, path: "sample_workspaces/atlas/", license: "CC0", depths: ["lite", "rich"] },
      ],
    }),
    source: "embedded",
    fetched_at: 0,
  },
  campus_seed_counts: { installs: 4, likes: 1 },
  ssh_config_list_hosts: [
    { alias: "box", hostName: "10.0.0.5", port: 2222, user: "me", identityFile: null, remoteCommand: null, proxyJump: "gw", requestTty: null, extraLines: [] },
  ],
  ssh_config_read_raw: "Host box\n    HostName 10.0.0.5\n",
  // Video generation: two providers (one connected), and a queue with a job in each state that matters.
  video_providers_status: [
    { id: "runway", name: "Runway", kind: "runway", value_rank: 3, pricing: "종량제 · ~$0.05/초", key_url: "https://dev.runwayml.com/", key_hint: "", has_mcp: false, connected: true,
      models: [{ id: "gen4_turbo", name: "Runway Gen-4 Turbo", note: "안정적 · 이미지→영상", price: "~$0.05/초", modes: ["text", "image"] }] },
    { id: "kling", name: "Kling", kind: "kling", value_rank: 4, pricing: "종량제 · 인물·모션 강", key_url: "https://app.klingai.com/global/dev", key_hint: "AccessKey:SecretKey", has_mcp: false, connected: false,
      models: [{ id: "kling-v1", name: "Kling v1", note: "안정적", price: "", modes: ["text"] }] },
  ],
  video_queue_status: [
    { id: 1000001, label: "Runway Gen-4 Turbo", provider: "runway", status: "running", output: null, error: null, price: "~$0.05/초", req: null, handle: null },
    { id: 1000002, label: "Kling v1", provider: "kling", status: "failed", output: null, error: "Kling: nsfw", price: "", req: null, handle: null },
    { id: 1000003, label: "Runway Gen-4 Turbo", provider: "runway", status: "done", output: "/ws/runway-1.mp4", error: null, price: "", req: null, handle: null },
  ],
  // Relay sync: no key yet, one workspace on the relay, one version of the open one.
  sync_key_status: { hasKey: false },
  relay_list_workspaces: [{ id: "0123456789abcdef01234567", lastAt: 1700000000, bytes: 3145728, versions: 2 }],
  relay_list_backups: [{ version: 4, at: 1700000000, bytes: 1572864 }],
  // No file beside the video (no subtitles, no script yet).
  read_file: "",
  // The card editor over a video with a recipe of three cards.
  recipe_load: {
    source: "/ws/clip.mp4",
    cards: [
      { id: "c1", kind: "cut", enabled: true, params: { start: 2, end: 4 } },
      { id: "c2", kind: "caption", enabled: false, params: { start: 1, end: 3, text: "Hello", pos: "bc" } },
      { id: "c3", kind: "ai", enabled: true, params: { script: "print('hi')" } },
    ],
  },
  // The transcript editor and the narration: one system voice, no voice clone.
  tts_voices: [{ name: "en-us", locale: "en_US" }],
  voice_clone_available: false,
  voice_reference_dir: "/h/.corvane/voices",
  // The stage-light panel's frame of the video in front.
  video_frame_data_url: { url: "data:image/jpeg;base64,/9j/AA==", duration: 12.5 },
  mcp_list_status: [{ provider: "claude-code", label: "Claude Code", config_path: "~/.claude.json", installed: true, registered_binary: "/usr/bin/corvane", registered_scope: "read-only", error: null }],
};

// What the home desktop answers the relayed browser: nothing runs there.
const liveAnswers: Record<string, unknown> = {
  browser_relay_frame: { running: false, seq: 0, frame: null, title: "", url: "" },
};

vi.mock("../ipc", () => ({
  invoke: (cmd: string) => Promise.resolve(cmd in answers ? answers[cmd] : null),
  invokeLive: (name: string) => Promise.resolve(name in liveAnswers ? liveAnswers[name] : null),
  listen: () => () => undefined,
}));

// The terminal's screen is xterm.js, which draws on a canvas the simulated page does not have.
vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    cols = 80;
    rows = 24;
    unicode = { activeVersion: "" };
    buffer = { active: { length: 0, getLine: () => undefined } };
    loadAddon() {}
    open() {}
    onData() {}
    onBinary() {}
    onResize() {}
    write() {}
    focus() {}
    paste() {}
    dispose() {}
  },
}));
vi.mock("../base/shell", () => ({ saveDialog: () => Promise.resolve(null) }));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));
vi.mock("@xterm/addon-search", () => ({ SearchAddon: class { findNext() {} findPrevious() {} } }));
vi.mock("@xterm/addon-unicode11", () => ({ Unicode11Addon: class {} }));
vi.mock("@xterm/addon-web-links", () => ({ WebLinksAddon: class {} }));

const loaders: Record<string, () => Promise<PanelModule>> = {
  TerminalPanel: () => import("./TerminalPanel/index"),
  // The terminal with a tab on an SSH host, opened from "+".
  TerminalPanelRemote: async () => {
    const { mount } = await import("./TerminalPanel/index");
    return {
      mount: async (container, host) => {
        const panel = mount(container, host);
        await settle();
        container.querySelector<HTMLButtonElement>(".terminal-new")!.click();
        await settle();
        [...document.querySelectorAll<HTMLButtonElement>(".context-menu .context-item")].find((b) => b.textContent === "box")!.click();
        return panel;
      },
    };
  },
  AssistantPanel: () => import("./AssistantPanel/index"),
  ChatPanel: () => import("./ChatPanel/index"),
  AgentSidebar: () => import("./AgentSidebar/index"),
  PaintCanvas: () => import("./PaintCanvas/index"),
  BrowserAgentPanel: () => import("./BrowserAgentPanel/index"),
  PadBrowserRelay: () => import("./PadBrowserRelay/index"),
  PadLocalBrowser: () => import("./PadLocalBrowser/index"),
  // The settings dialog's Tools section, on a panel of its own.
  SettingsTools: async () => {
    const { mountTools } = await import("./SettingsDialog/tools");
    return { mount: (container) => mountTools(container) };
  },
  NewWorkspaceWizard: () => import("./NewWorkspaceWizard/index"),
  // New from Template with no workspace open, and over an open one.
  TemplatePicker: () => import("./TemplatePicker/index"),
  TemplatePickerOpen: async () => {
    const { mount } = await import("./TemplatePicker/index");
    return { mount: (container, host) => mount(container, { ...host, workspaceRoot: () => "/ws" }) };
  },
  CreateContentPalette: () => import("./CreateContentPalette/index"),
  // The settings dialog's Agents section, on a panel of its own.
  SettingsAgents: async () => {
    const [{ mountAgents }, { invoke }] = await Promise.all([import("./SettingsDialog/agents"), import("../ipc")]);
    return {
      mount: (container) => {
        const section = mountAgents(container, () => invoke("skills_inventory"));
        return { destroy: () => section.destroy() };
      },
    };
  },
  // The settings dialog's SSH hosts section, on a panel of its own.
  SettingsSsh: async () => {
    const { mountSsh } = await import("./SettingsDialog/ssh");
    return {
      mount: (container) => {
        const section = mountSsh(container);
        return { destroy: () => section.destroy() };
      },
    };
  },
  // The settings dialog's Sync section, the relay part of Backups and the feedback form, on a
  // panel of their own; a credential is set so the relay's lists are drawn.
  SettingsSync: async () => {
    const [{ mountSync, mountRelayBackups, mountFeedback }, { relayCredential }] = await Promise.all([import("./SettingsDialog/sync"), import("../base/relay")]);
    return {
      mount: (container) => {
        relayCredential.set("tok");
        const parts = [mountSync(container, () => "/ws"), mountRelayBackups(container, "/ws", () => undefined), mountFeedback(container, "1.0.0")];
        container.querySelector<HTMLButtonElement>("#sync-ws-refresh")?.click();
        return { destroy: () => parts.forEach((p) => p.destroy()) };
      },
    };
  },
  // The browser panel's library, on a panel of its own.
  BrowserLibrary: async () => {
    const { mountLibrary } = await import("./BrowserAgentPanel/library");
    return {
      mount: (container) => {
        const panel = document.createElement("div");
        container.append(panel);
        mountLibrary(panel, () => "/ws");
        return { destroy: () => container.replaceChildren() };
      },
    };
  },
  // The sidebar's workspace tools section, listing a shipped tool and a person's own.
  WorkspaceTools: async () => {
    const [{ WorkspaceToolsSection }, { shipped, tool }] = await Promise.all([import("../ui/workspaceToolsSection"), import("../base/workspaceToolsTesting")]);
    return {
      mount: async (container) => {
        const tools = [shipped[0]!, tool({ id: "mine", name: "Mine", detected: true, matched: ["dotfile: .mine"] })];
        const section = new WorkspaceToolsSection({ list: async (root) => ({ workspace_root: root, tools }), write: async () => null, remove: async () => null });
        container.append(section.element);
        await section.setRoot("/ws");
        return { destroy: () => section.dispose() };
      },
    };
  },
  // The recordings panel over a workspace without recordings.
  RecordingsLibraryPanel: async () => {
    const { mount } = await import("./RecordingsLibraryPanel/index");
    return { mount: (container, host) => mount(container, { ...host, workspaceRoot: () => "/ws" }) };
  },
  VideoProvidersList: () => import("./VideoProvidersList/index"),
  VideoGenPanel: () => import("./VideoGenPanel/index"),
  VideoQueueTray: () => import("./VideoQueueTray/index"),
  // The video panels over a video in front.
  VideoEditPanel: async () => {
    const { mount } = await import("./VideoEditPanel/index");
    return { mount: (container, host) => mount(container, { ...host, activePath: () => "/ws/clip.mp4", runMenu: () => undefined }) };
  },
  MoviePyPanel: async () => {
    const { mount } = await import("./MoviePyPanel/index");
    return { mount: (container, host) => mount(container, { ...host, activePath: () => "/ws/clip.mp4" }) };
  },
  TranscriptEditPanel: async () => {
    const { mount } = await import("./TranscriptEditPanel/index");
    return { mount: (container, host) => mount(container, { ...host, activePath: () => "/ws/clip.mp4", runMenu: () => undefined }) };
  },
  NarratePanel: async () => {
    const { mount } = await import("./NarratePanel/index");
    return { mount: (container, host) => mount(container, { ...host, activePath: () => "/ws/clip.mp4" }) };
  },
  // Background removal and stage light over the video in front.
  RemoveBgPanel: async () => {
    const { mount } = await import("./RemoveBgPanel/index");
    return { mount: (container, host) => mount(container, { ...host, activePath: () => "/ws/clip.mp4" }) };
  },
  CinematicLightPanel: async () => {
    const { mount } = await import("./CinematicLightPanel/index");
    return { mount: (container, host) => mount(container, { ...host, activePath: () => "/ws/clip.mp4" }) };
  },
  // The video view's side column, with the page's editing panels behind its tools row.
  VideoView: async () => {
    const { mountVideo } = await import("../views/media/videoView");
    const host = { onTextChange: () => undefined, openPath: () => undefined, openExternal: () => undefined, onScroll: () => undefined, notice: () => undefined, runMenu: () => undefined };
    const deps = { read: async () => "", write: async () => undefined, writer: () => null, now: () => new Date(0), warn: () => undefined };
    return {
      mount: async (container) => {
        const view = await mountVideo(container, { path: "/ws/clip.mp4", kind: "none", workspaceRoot: "/ws" }, host, { zoom: 100, theme: "light" }, deps);
        return { destroy: () => view.destroy() };
      },
    };
  },
  // The D2 view of a diagram that cannot be drawn here.
  D2View: async () => {
    const { mountD2 } = await import("../views/d2/view");
    const host = { onTextChange: () => undefined, openPath: () => undefined, openExternal: () => undefined, onScroll: () => undefined, notice: () => undefined };
    return {
      mount: async (container) => {
        const view = await mountD2(container, { path: "/ws/a.d2", kind: "d2", text: "a -> b", workspaceRoot: "/ws" }, host, { zoom: 100, theme: "light" },
          () => Promise.reject(new Error("NOT_INSTALLED: d2 CLI not on PATH")));
        return { destroy: () => view.destroy() };
      },
    };
  },
};
// The table keys each panel's own texts live under.
const prefixes: Record<string, string[]> = {
  TerminalPanel: ["term."],
  TerminalPanelRemote: ["term."],
  AssistantPanel: ["asst."],
  ChatPanel: ["chat."],
  AgentSidebar: ["agent."],
  PaintCanvas: ["paint."],
  BrowserLibrary: ["blib."],
  BrowserAgentPanel: ["browser.", "blib."],
  PadBrowserRelay: ["relay."],
  PadLocalBrowser: ["browser.", "blib."],
  SettingsTools: ["tools."],
  WorkspaceTools: ["workspaceTools."],
  NewWorkspaceWizard: ["wizard."],
  TemplatePicker: ["tpick.", "menu.openFolderFirst"],
  TemplatePickerOpen: ["tpick.", "seeds."],
  CreateContentPalette: ["content."],
  SettingsAgents: ["settings.agents."],
  SettingsSsh: ["settings.ssh."],
  SettingsSync: ["sync.", "feedback."],
  D2View: ["view.d2."],
  RecordingsLibraryPanel: ["recordings."],
  VideoProvidersList: ["vgen."],
  VideoGenPanel: ["vgen."],
  VideoQueueTray: ["vgen."],
  VideoEditPanel: ["vedit.", "vjob."],
  MoviePyPanel: ["movie.", "vjob."],
  RemoveBgPanel: ["rbg.", "vjob."],
  CinematicLightPanel: ["stage.", "vjob."],
  VideoView: ["view.media."],
  TranscriptEditPanel: ["tedit.", "vjob."],
  NarratePanel: ["narr.", "vjob."],
};

const mounted: PanelInstance[] = [];
async function mountPanel(id: string): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.append(container);
  const module = await loaders[id]();
  mounted.push(await module.mount(container, { workspaceRoot: () => undefined, notice: () => undefined, close: () => undefined }));
  await settle();
  return container;
}

afterEach(() => {
  for (const panel of mounted.splice(0)) panel.destroy();
  document.body.replaceChildren();
});
afterAll(async () => {
  await translations.use("en");
});

describe("the panels' own texts", () => {
  const cases: { panel: string; language: Language; texts: string[] }[] = [
    { panel: "TerminalPanel", language: "en", texts: ["Terminal 1", "Run…", "Find", "New terminal"] },
    { panel: "TerminalPanel", language: "ko", texts: ["터미널 1", "실행…", "찾기", "새 터미널"] },
    { panel: "TerminalPanel", language: "ja", texts: ["ターミナル 1", "実行…", "新しいターミナル"] },
    { panel: "TerminalPanel", language: "zh-CN", texts: ["终端 1", "运行…", "新建终端"] },
    { panel: "TerminalPanelRemote", language: "en", texts: ["Terminal 1", "box (remote)"] },
    { panel: "TerminalPanelRemote", language: "ko", texts: ["터미널 1", "box (원격)"] },
    { panel: "TerminalPanelRemote", language: "ja", texts: ["ターミナル 1", "box（リモート）"] },
    { panel: "TerminalPanelRemote", language: "zh-CN", texts: ["终端 1", "box（远程）"] },
    { panel: "AssistantPanel", language: "en", texts: ["Tasks", "Save task", "Mondays at 09:00", "not scheduled", "claude: installed, not set up"] },
    { panel: "AssistantPanel", language: "ko", texts: ["작업", "작업 저장", "매주 월요일 09:00", "예약되지 않음", "claude: 설치됨, 설정되지 않음"] },
    { panel: "AssistantPanel", language: "ja", texts: ["タスク", "タスクを保存", "毎週月曜日 09:00", "予定なし"] },
    { panel: "AssistantPanel", language: "zh-CN", texts: ["任务", "保存任务", "每星期一 09:00", "未安排"] },
    { panel: "ChatPanel", language: "en", texts: ["Send", "Endpoint and model", "No messages yet.", "Other (OpenAI-compatible)"] },
    { panel: "ChatPanel", language: "ko", texts: ["보내기", "엔드포인트와 모델", "아직 메시지가 없습니다.", "기타 (OpenAI 호환)", "선택 영역 첨부"] },
    { panel: "ChatPanel", language: "ja", texts: ["送信", "エンドポイントとモデル", "メッセージはまだありません。"] },
    { panel: "ChatPanel", language: "zh-CN", texts: ["发送", "端点和模型", "还没有消息。"] },
    { panel: "AgentSidebar", language: "en", texts: ["Capture Region", "Open file", "Bridge listening on port 4455", "read-only", "Disconnect"] },
    { panel: "AgentSidebar", language: "ko", texts: ["영역 캡처", "열린 파일", "브리지가 포트 4455에서 대기 중", "읽기 전용", "연결 해제", "캡처한 영역이 없습니다."] },
    { panel: "AgentSidebar", language: "ja", texts: ["領域をキャプチャ", "開いているファイル", "ブリッジはポート 4455 で待機中", "切断"] },
    { panel: "AgentSidebar", language: "zh-CN", texts: ["截取区域", "打开的文件", "桥接正在端口 4455 上监听", "断开连接"] },
    { panel: "PaintCanvas", language: "en", texts: ["Pen", "Done", "Clear the drawing"] },
    { panel: "PaintCanvas", language: "ko", texts: ["펜", "완료", "그림 지우기", "펜 굵기"] },
    { panel: "PaintCanvas", language: "ja", texts: ["ペン", "完了", "描画を消去"] },
    { panel: "PaintCanvas", language: "zh-CN", texts: ["画笔", "完成", "清除绘图"] },
    { panel: "BrowserAgentPanel", language: "en", texts: ["Nobody is driving", "New tab", "Go", "Address", "Zoom in", "Record"] },
    { panel: "BrowserAgentPanel", language: "ko", texts: ["조작하는 사람이 없음", "새 탭", "이동", "주소", "확대", "녹화", "라이브러리"] },
    { panel: "BrowserAgentPanel", language: "ja", texts: ["誰も操作していません", "新しいタブ", "アドレス"] },
    { panel: "BrowserAgentPanel", language: "zh-CN", texts: ["无人操作", "新标签页", "地址"] },
    { panel: "PadBrowserRelay", language: "en", texts: ["Start", "Go", "Address", "Back", "Reload", "This machine's browser", "The home desktop's browser is not running."] },
    { panel: "PadBrowserRelay", language: "ko", texts: ["시작", "이동", "주소", "뒤로", "이 컴퓨터의 브라우저", "홈 데스크톱의 브라우저가 실행 중이 아닙니다."] },
    { panel: "PadBrowserRelay", language: "ja", texts: ["開始", "アドレス", "このマシンのブラウザー", "ホームデスクトップのブラウザーは起動していません。"] },
    { panel: "PadBrowserRelay", language: "zh-CN", texts: ["启动", "地址", "本机的浏览器", "主桌面电脑的浏览器未在运行。"] },
    { panel: "PadLocalBrowser", language: "en", texts: ["Nobody is driving", "New tab", "Go", "Address"] },
    { panel: "PadLocalBrowser", language: "ko", texts: ["조작하는 사람이 없음", "새 탭", "주소"] },
    { panel: "PadLocalBrowser", language: "ja", texts: ["誰も操作していません", "新しいタブ"] },
    { panel: "PadLocalBrowser", language: "zh-CN", texts: ["无人操作", "新标签页"] },
    { panel: "BrowserLibrary", language: "en", texts: ["Library", "Runs", "No runs recorded yet.", "Delete folder", "Search history"] },
    { panel: "BrowserLibrary", language: "ko", texts: ["라이브러리", "실행 기록", "아직 기록된 실행이 없습니다.", "폴더 삭제", "방문 기록 검색", "☆ 북마크"] },
    { panel: "BrowserLibrary", language: "ja", texts: ["ライブラリ", "フォルダを削除", "履歴を検索"] },
    { panel: "BrowserLibrary", language: "zh-CN", texts: ["资料库", "删除文件夹", "搜索历史记录"] },
    { panel: "SettingsTools", language: "en", texts: ["Health check", "Install selected", "Used by: HyperFrames, Slidev", "not found", "not needed", "Windows N/A", "Documentation", "Speech model", "medium · ~1.5 GB", "Download", "Install log"] },
    { panel: "SettingsTools", language: "ko", texts: ["상태 점검", "선택한 도구 설치", "사용하는 기능: HyperFrames, Slidev", "찾을 수 없음", "필요 없음", "Windows 미지원", "음성 인식 모델", "내려받기", "설치 기록"] },
    { panel: "SettingsTools", language: "ja", texts: ["動作チェック", "選択したものをインストール", "見つかりません", "不要", "Windows 非対応", "音声認識モデル", "インストールログ"] },
    { panel: "SettingsTools", language: "zh-CN", texts: ["健康检查", "安装所选工具", "未找到", "不需要", "Windows 不可用", "语音识别模型", "安装日志"] },
    { panel: "WorkspaceTools", language: "en", texts: ["Workspace tools", "Add custom tool", "Verified", "Custom", "Detected", "Not detected", "Edit tool", "Delete"] },
    { panel: "WorkspaceTools", language: "ko", texts: ["워크스페이스 도구", "사용자 도구 추가", "검증됨", "감지됨", "감지되지 않음", "도구 편집", "삭제"] },
    { panel: "WorkspaceTools", language: "ja", texts: ["ワークスペースツール", "カスタムツールを追加", "検証済み", "検出済み", "未検出", "ツールを編集"] },
    { panel: "WorkspaceTools", language: "zh-CN", texts: ["工作区工具", "添加自定义工具", "已验证", "已检测到", "未检测到", "编辑工具"] },
    { panel: "NewWorkspaceWizard", language: "en", texts: ["Where", "Profiles", "Sample", "Seed files", "Location", "Name", "Choose…", "No folder chosen", "Next", "Back", "Create"] },
    { panel: "NewWorkspaceWizard", language: "ko", texts: ["위치", "프로필", "샘플", "시드 파일", "이름", "선택…", "선택한 폴더 없음", "다음", "만들기"] },
    { panel: "NewWorkspaceWizard", language: "ja", texts: ["場所", "プロファイル", "サンプル", "シードファイル", "名前", "次へ", "作成"] },
    { panel: "NewWorkspaceWizard", language: "zh-CN", texts: ["位置", "配置文件", "示例", "种子文件", "名称", "下一步", "创建"] },
    { panel: "TemplatePicker", language: "en", texts: ["Open a folder first", "New Workspace Wizard…"] },
    { panel: "TemplatePicker", language: "ko", texts: ["먼저 폴더를 여세요", "새 워크스페이스 마법사…"] },
    { panel: "TemplatePicker", language: "ja", texts: ["先にフォルダーを開いてください", "新規ワークスペースウィザード…"] },
    { panel: "TemplatePicker", language: "zh-CN", texts: ["请先打开一个文件夹", "新建工作区向导…"] },
    { panel: "TemplatePickerOpen", language: "en", texts: ["Add a sample's files to /ws. Files that already exist are kept.", "Add to workspace", "Catalog: built in", "Refresh", "Depth", "4 installs", "35 KB", "corp deck"] },
    { panel: "TemplatePickerOpen", language: "ko", texts: ["/ws에 샘플 파일을 추가합니다. 이미 있는 파일은 그대로 둡니다.", "워크스페이스에 추가", "카탈로그: 기본 제공", "새로 고침", "깊이", "설치 4회"] },
    { panel: "TemplatePickerOpen", language: "ja", texts: ["/ws にサンプルのファイルを追加します。既存のファイルはそのまま残ります。", "ワークスペースに追加", "カタログ: 組み込み", "更新", "深さ", "インストール 4 回"] },
    { panel: "TemplatePickerOpen", language: "zh-CN", texts: ["将示例的文件添加到 /ws。已有的文件会保留。", "添加到工作区", "目录：内置", "刷新", "深度", "安装 4 次"] },
    { panel: "CreateContentPalette", language: "en", texts: ["Kind", "Excalidraw drawing", "Slidev deck", "The open document", "Pasted text", "Make", "No agent CLI is installed and set up (claude, codex or gemini)."] },
    { panel: "CreateContentPalette", language: "ko", texts: ["종류", "Excalidraw 그림", "Slidev 슬라이드", "열린 문서", "붙여 넣은 텍스트", "만들기", "설치되고 설정된 에이전트 CLI가 없습니다 (claude, codex, gemini)."] },
    { panel: "CreateContentPalette", language: "ja", texts: ["種類", "Excalidraw 図", "開いている文書", "作成"] },
    { panel: "CreateContentPalette", language: "zh-CN", texts: ["类型", "Excalidraw 绘图", "打开的文档", "生成"] },
    { panel: "SettingsAgents", language: "en", texts: ["Coding agents read skills from /h/.claude/skills.", "Starter skills", "Your skills", "corvane-workspace", "Working with a workspace", "Licence: MIT", "assets", "No skills here."] },
    { panel: "SettingsAgents", language: "ko", texts: ["코딩 에이전트는 /h/.claude/skills에서 스킬을 읽습니다.", "기본 제공 스킬", "내 스킬", "라이선스: MIT", "자료 포함", "스킬이 없습니다."] },
    { panel: "SettingsAgents", language: "ja", texts: ["スタータースキル", "あなたのスキル", "ライセンス: MIT"] },
    { panel: "SettingsAgents", language: "zh-CN", texts: ["入门技能", "你的技能", "许可证：MIT"] },
    { panel: "SettingsSsh", language: "en", texts: ["Add a host", "Alias", "Host name", "Port", "Identity file", "Proxy jump", "Request a terminal", "Other lines", "Save host", "Delete host", "Configuration file", "proxy jump, which Corvane cannot connect through yet", "HostName 10.0.0.5"] },
    { panel: "SettingsSsh", language: "ko", texts: ["호스트 추가", "별칭", "호스트 이름", "포트", "키 파일", "호스트 저장", "호스트 삭제", "설정 파일"] },
    { panel: "SettingsSsh", language: "ja", texts: ["ホストを追加", "エイリアス", "ホスト名", "ホストを保存", "設定ファイル"] },
    { panel: "SettingsSsh", language: "zh-CN", texts: ["添加主机", "别名", "主机名", "保存主机", "配置文件"] },
    { panel: "SettingsSync", language: "en", texts: ["This device has no sync key yet.", "Create recovery phrase", "I have a phrase", "Service credential", "Workspaces on the relay", "Use here", "3.0 MB", "Off this machine", "Push", "Sync workspace state", "Version 4", "1.5 MB", "Send feedback", "0 / 4000"] },
    { panel: "SettingsSync", language: "ko", texts: ["이 기기에는 아직 동기화 키가 없습니다.", "복구 문구 만들기", "서비스 자격 증명", "여기서 사용", "버전 4", "이 컴퓨터 밖", "의견 보내기"] },
    { panel: "SettingsSync", language: "ja", texts: ["このデバイスにはまだ同期キーがありません。", "リカバリーフレーズを作成", "ここで使う", "バージョン 4", "このマシンの外"] },
    { panel: "SettingsSync", language: "zh-CN", texts: ["此设备还没有同步密钥。", "创建恢复短语", "在此使用", "版本 4", "本机之外"] },
    { panel: "D2View", language: "en", texts: ["The d2 CLI is not installed, so this diagram cannot be drawn.", "a -> b"] },
    { panel: "D2View", language: "ko", texts: ["d2 CLI가 설치되지 않아 이 다이어그램을 그릴 수 없습니다.", "D2를 설치한 뒤 파일을 다시 여세요. 원본:"] },
    { panel: "D2View", language: "ja", texts: ["d2 CLI がインストールされていないため、この図を描画できません。"] },
    { panel: "D2View", language: "zh-CN", texts: ["未安装 d2 CLI，无法绘制此图表。"] },
    { panel: "VideoProvidersList", language: "en", texts: ["Runway", "Connected", "Not connected", "Connect", "Disconnect", "Get a key", "Runway Gen-4 Turbo", "Pay as you go · ~$0.05/s", "Dependable · image→video", "~$0.05/s", "text to video · image to video"] },
    { panel: "VideoProvidersList", language: "ko", texts: ["텍스트→영상 · 이미지→영상", "연결됨", "연결되지 않음", "연결", "연결 해제", "키 발급", "안정적 · 이미지→영상"] },
    { panel: "VideoProvidersList", language: "ja", texts: ["接続済み", "未接続", "切断", "キーを取得", "従量課金・約 $0.05/秒", "安定・画像→動画"] },
    { panel: "VideoProvidersList", language: "zh-CN", texts: ["已连接", "未连接", "断开连接", "获取密钥"] },
    { panel: "VideoGenPanel", language: "en", texts: ["Provider", "Model", "Prompt", "Duration (seconds)", "Reference images", "Add images…", "Queue", "Runway Gen-4 Turbo · ~$0.05/s"] },
    { panel: "VideoGenPanel", language: "ko", texts: ["제공자", "모델", "프롬프트", "길이(초)", "참조 이미지", "이미지 추가…", "대기열에 추가"] },
    { panel: "VideoGenPanel", language: "ja", texts: ["プロバイダー", "モデル", "プロンプト", "参照画像", "キューに追加"] },
    { panel: "VideoGenPanel", language: "zh-CN", texts: ["服务商", "模型", "提示词", "参考图片", "加入队列"] },
    { panel: "VideoQueueTray", language: "en", texts: ["New video…", "Providers…", "Clear finished", "running", "failed", "done", "Cancel", "Open", "Kling: nsfw"] },
    { panel: "VideoQueueTray", language: "ko", texts: ["새 동영상…", "제공자…", "완료된 작업 지우기", "실행 중", "실패", "완료", "취소", "열기"] },
    { panel: "VideoQueueTray", language: "ja", texts: ["新しい動画…", "完了したジョブを消去", "実行中", "失敗", "開く"] },
    { panel: "VideoQueueTray", language: "zh-CN", texts: ["新视频…", "清除已完成", "运行中", "失败", "打开"] },
    { panel: "VideoEditPanel", language: "en", texts: ["clip.mp4", "Cut", "Caption", "AI script", "From", "To", "Now", "Use the clip range", "Text", "Place", "Bottom centre", "Add card", "Render", "Clean up silences", "Threshold", "Margin", "Move up", "Remove card", "Read it before you render."] },
    { panel: "VideoEditPanel", language: "ko", texts: ["clip.mp4", "현재", "잘라내기", "자막", "AI 스크립트", "시작", "끝", "클립 범위 사용", "위치", "가운데 아래", "카드 추가", "렌더링", "무음 구간 정리", "임계값", "위로 이동", "카드 삭제"] },
    { panel: "VideoEditPanel", language: "ja", texts: ["カット", "キャプション", "AI スクリプト", "クリップ範囲を使う", "中央下", "カードを追加", "レンダリング", "無音部分を削除", "しきい値"] },
    { panel: "VideoEditPanel", language: "zh-CN", texts: ["剪切", "字幕", "AI 脚本", "使用片段范围", "底部居中", "添加卡片", "渲染", "清理静音", "阈值"] },
    { panel: "MoviePyPanel", language: "en", texts: ["clip.mp4", "Run", "The script gets the video as sys.argv[1] and writes the result to sys.argv[2]. It is saved beside the video when it runs.", "MoviePy script"] },
    { panel: "MoviePyPanel", language: "ko", texts: ["실행", "스크립트는 sys.argv[1]로 동영상을 받고 결과를 sys.argv[2]에 씁니다. 실행할 때 동영상 옆에 저장됩니다.", "MoviePy 스크립트"] },
    { panel: "MoviePyPanel", language: "ja", texts: ["実行", "MoviePy スクリプト"] },
    { panel: "MoviePyPanel", language: "zh-CN", texts: ["运行", "MoviePy 脚本"] },
    { panel: "VideoView", language: "en", texts: ["Edit…", "Script…", "Transcript…", "Narrate…", "Bookmarks", "Save frame"] },
    { panel: "VideoView", language: "ko", texts: ["편집…", "스크립트…", "대본…", "내레이션…"] },
    { panel: "VideoView", language: "ja", texts: ["編集…", "スクリプト…", "文字起こし…", "ナレーション…"] },
    { panel: "VideoView", language: "zh-CN", texts: ["编辑…", "脚本…", "文字稿…", "旁白…"] },
    { panel: "TranscriptEditPanel", language: "en", texts: ["clip.mp4", "Generate captions", "Label speakers", "Cut", "No transcript yet: Generate captions makes one from the video's speech.", "Dub", "Voices", "System voice", "Voice", "Default voice", "en-us (en_US)", "Into the video"] },
    { panel: "TranscriptEditPanel", language: "ko", texts: ["자막 생성", "화자 구분", "잘라내기", "더빙", "시스템 음성", "기본 음성", "동영상에 넣기"] },
    { panel: "TranscriptEditPanel", language: "ja", texts: ["字幕を生成", "話者を識別", "カット", "吹き替え", "システム音声", "既定の音声", "動画に入れる"] },
    { panel: "TranscriptEditPanel", language: "zh-CN", texts: ["生成字幕", "标记说话人", "剪切", "配音", "系统语音", "默认语音", "放入视频"] },
    { panel: "NarratePanel", language: "en", texts: ["clip.mp4", "Narration text", "Type or paste what is to be spoken.", "System voice", "Voice", "Default voice", "en-us (en_US)", "Rate (words per minute)", "Result", "Audio only", "Into the video", "Narrate"] },
    { panel: "NarratePanel", language: "ko", texts: ["내레이션 텍스트", "시스템 음성", "기본 음성", "속도 (분당 단어 수)", "오디오만", "동영상에 넣기", "내레이션 만들기"] },
    { panel: "NarratePanel", language: "ja", texts: ["ナレーションのテキスト", "システム音声", "既定の音声", "音声のみ", "動画に入れる", "ナレーションを作成"] },
    { panel: "NarratePanel", language: "zh-CN", texts: ["旁白文本", "系统语音", "默认语音", "仅音频", "放入视频", "生成旁白"] },
    { panel: "VideoView", language: "en", texts: ["Remove background…", "Stage light…"] },
    { panel: "VideoView", language: "ko", texts: ["배경 제거…", "무대 조명…"] },
    { panel: "VideoView", language: "ja", texts: ["背景を削除…", "ステージ照明…"] },
    { panel: "VideoView", language: "zh-CN", texts: ["移除背景…", "舞台灯光…"] },
    { panel: "RemoveBgPanel", language: "en", texts: ["clip.mp4", "Keep", "Subject and objects", "People only", "Background", "Transparent (MOV)", "Choose image…", "No image chosen", "Remove background"] },
    { panel: "RemoveBgPanel", language: "ko", texts: ["clip.mp4", "남길 대상", "사람만", "배경", "투명 (MOV)", "이미지 선택…", "배경 제거"] },
    { panel: "RemoveBgPanel", language: "ja", texts: ["残すもの", "人物のみ", "透明 (MOV)", "画像を選択…", "背景を削除"] },
    { panel: "RemoveBgPanel", language: "zh-CN", texts: ["保留", "仅人物", "透明 (MOV)", "选择图片…", "移除背景"] },
    { panel: "CinematicLightPanel", language: "en", texts: ["clip.mp4", "Click the frame to place light pools.", "Start here", "Strength", "Warm", "Cool", "Light size", "Find the subject", "Clear lights", "No lights placed: one default light", "Apply stage light"] },
    { panel: "CinematicLightPanel", language: "ko", texts: ["clip.mp4", "여기서 시작", "강도", "따뜻하게", "피사체 찾기", "조명 지우기", "무대 조명 적용"] },
    { panel: "CinematicLightPanel", language: "ja", texts: ["ここから開始", "強さ", "被写体を探す", "照明を消去", "ステージ照明を適用"] },
    { panel: "CinematicLightPanel", language: "zh-CN", texts: ["从这里开始", "强度", "查找主体", "清除光圈", "应用舞台灯光"] },
  ];
  it.each(cases)("$panel in $language", async ({ panel, language, texts }) => {
    // Mounted in English and then switched, so the switch itself is what is checked.
    await translations.use("en");
    const root = await mountPanel(panel);
    await translations.use(language);
    await settle();
    const shown = readable(root);
    // A text may be one part of a longer line ("claude · Mondays at 09:00").
    for (const text of texts) expect(shown.filter((s) => s.includes(text)), text).not.toEqual([]);
  });

  // Texts of the table that differ in a language must not show in English there.
  const packs: [Language, Record<string, string | undefined>][] = [["ko", ko], ["ja", ja], ["zh-CN", zhCN]];
  const languagesByPanel = Object.keys(loaders).flatMap((panel) => packs.map(([language, pack]) => ({ panel, language, pack })));
  it.each(languagesByPanel)("$panel leaves no text of its own in English in $language", async ({ panel, language, pack }) => {
    await translations.use("en");
    const root = await mountPanel(panel);
    await translations.use(language);
    await settle();
    expect(englishLeft(readable(root), prefixes[panel], pack)).toEqual([]);
  });

  it("a switch rewrites the texts in place: fields keep what the person typed", async () => {
    await translations.use("en");
    const root = await mountPanel("AssistantPanel");
    const title = root.querySelector<HTMLInputElement>("input[name=title]")!;
    title.value = "Weekly report";
    await translations.use("ko");
    await settle();
    expect(root.querySelector("input[name=title]")).toBe(title);
    expect(title.value).toBe("Weekly report");
    expect(title.closest("label")?.textContent).toBe("제목");
  });

  it("a destroyed panel no longer follows the language", async () => {
    await translations.use("en");
    const root = await mountPanel("TerminalPanel");
    const run = root.querySelector(".terminal-run")!;
    mounted.pop()!.destroy();
    await translations.use("ja");
    expect(run.textContent).toBe("Run…");
  });
});
