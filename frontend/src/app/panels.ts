import type { PanelModule } from "../panels/api";

// The panel frame's registry: every panel the page knows, where it docks, which menu items
// toggle it and how its code is loaded. A panel's code is its own chunk (named after the panel,
// with its own style sheet), loaded the first time it opens; a panel whose code is not in this
// build says so in one line instead.

export type Dock = "right" | "bottom" | "tab" | "dialog";

export type PanelLoader = () => Promise<PanelModule>;

export interface PanelDefinition {
  id: string;
  title: string;
  dock: Dock;
  // Menu items that toggle the panel; the first is its own.
  menuIds: readonly string[];
  // The menu's key for it, shown in tooltips (the menu binds it, never the page).
  shortcut?: string;
  load?: PanelLoader;
}

export const panelDefinitions: readonly Omit<PanelDefinition, "load">[] = [
  { id: "TerminalPanel", title: "Terminal", dock: "bottom", menuIds: ["toggle_terminal", "focus_terminal", "split_terminal_pane", "split_terminal_pane_v", "send_selection_to_terminal"], shortcut: "Ctrl+J" },
  { id: "ChatPanel", title: "AI Assistant", dock: "right", menuIds: ["toggle_chat"], shortcut: "Ctrl+I" },
  { id: "PaintCanvas", title: "Paint", dock: "tab", menuIds: ["toggle_paint"], shortcut: "Ctrl+Alt+P" },
  { id: "BrowserAgentPanel", title: "AI Browser", dock: "tab", menuIds: [] },
  // The home desktop's browser, relayed, and this machine's beside it; the browser panel's
  // toolbar opens the first while the page is connected, the first opens the second.
  { id: "PadBrowserRelay", title: "Home Desktop Browser", dock: "tab", menuIds: [] },
  { id: "PadLocalBrowser", title: "This Machine's Browser", dock: "tab", menuIds: [] },
  { id: "WorkspaceMapPanel", title: "Workspace Map", dock: "tab", menuIds: [] },
  { id: "RecordingsLibraryPanel", title: "Recordings", dock: "right", menuIds: [] },
  { id: "AssistantPanel", title: "Assistant Tasks", dock: "right", menuIds: ["toggle_assistant"] },
  { id: "AgentSidebar", title: "Agent", dock: "right", menuIds: ["toggle_agent_sidebar"] },
  { id: "SettingsDialog", title: "Settings", dock: "dialog", menuIds: ["settings", "about_corvane"], shortcut: "Ctrl+," },
  { id: "NewWorkspaceWizard", title: "New Workspace Wizard", dock: "dialog", menuIds: ["new_workspace_wizard"], shortcut: "Ctrl+Shift+N" },
  { id: "TemplatePicker", title: "New from Template", dock: "dialog", menuIds: ["new_template"], shortcut: "Ctrl+Shift+T" },
  { id: "CreateContentPalette", title: "Make Content", dock: "dialog", menuIds: ["make_content"], shortcut: "Ctrl+K" },
  // Video generation: none has an app-menu item; the queue tray's status-line button, its own
  // buttons and the settings dialog's AI section open them.
  { id: "VideoProvidersList", title: "Video Providers", dock: "dialog", menuIds: ["open_video_providers"] },
  { id: "VideoGenPanel", title: "Generate Video", dock: "dialog", menuIds: ["open_video_gen"] },
  { id: "VideoQueueTray", title: "Video Queue", dock: "right", menuIds: ["open_video_queue"] },
  { id: "PhoneConnectDialog", title: "Connect a Phone", dock: "dialog", menuIds: [] },
  // Video editing of the video in front: the card editor (its own id is the video view's
  // "Edit…"; Edit ▸ Video Edit ▸ Auto-clean opens it and starts the clean-up) and the script.
  { id: "VideoEditPanel", title: "Video Edit", dock: "right", menuIds: ["open_video_edit", "video_autoclean"] },
  { id: "MoviePyPanel", title: "MoviePy", dock: "bottom", menuIds: ["video_moviepy"] },
  // The transcript under the playing video (Edit ▸ Video Edit ▸ Generate captions opens it and
  // transcribes the video in front) and the narration beside it.
  { id: "TranscriptEditPanel", title: "Transcript", dock: "bottom", menuIds: ["video_transcript_edit", "video_generate_captions"] },
  { id: "NarratePanel", title: "Narration", dock: "right", menuIds: ["video_narrate"] },
  // The video view's "Remove background…" and "Stage light…" (page-side ids, no app-menu item).
  { id: "RemoveBgPanel", title: "Remove Background", dock: "right", menuIds: ["open_remove_bg"] },
  { id: "CinematicLightPanel", title: "Stage Light", dock: "tab", menuIds: ["open_stage_light"] },
];

// Panel code found in this build: "./panels/<PanelId>/index.ts" for each panel. Vite turns each
// into a lazily loaded chunk.
const panelModules = import.meta.glob<PanelModule>("../panels/*/index.ts");

export function builtInLoader(id: string): PanelLoader | undefined {
  return panelModules[`../panels/${id}/index.ts`];
}

export class PanelRegistry {
  private readonly panels = new Map<string, PanelDefinition>();

  constructor(definitions: readonly PanelDefinition[] = []) {
    for (const d of definitions) this.add(d);
  }

  add(definition: PanelDefinition): void {
    this.panels.set(definition.id, definition);
  }

  get(id: string): PanelDefinition | undefined {
    return this.panels.get(id);
  }

  byMenuId(menuId: string): PanelDefinition | undefined {
    for (const panel of this.panels.values()) if (panel.menuIds.includes(menuId)) return panel;
    return undefined;
  }

  get all(): PanelDefinition[] {
    return [...this.panels.values()];
  }
}

export function defaultRegistry(): PanelRegistry {
  return new PanelRegistry(panelDefinitions.map((d) => ({ ...d, load: builtInLoader(d.id) })));
}

// What the frame remembers per workspace: which panels are open, where each docks (a person
// may move one) and how big each dock is.
export interface PanelLayout {
  open: string[];
  docks: Record<string, Dock>;
  sizes: Partial<Record<Dock, number>>;
}

export function emptyLayout(): PanelLayout {
  return { open: [], docks: {}, sizes: {} };
}

const DOCK_SIZE_LIMITS: Record<Dock, [number, number]> = {
  right: [220, 900],
  bottom: [120, 900],
  tab: [0, 0],
  dialog: [0, 0],
};

export function clampDockSize(dock: Dock, size: number): number {
  const [min, max] = DOCK_SIZE_LIMITS[dock];
  if (max === 0) return 0;
  return Math.round(Math.min(max, Math.max(min, Number.isFinite(size) ? size : min)));
}

export function parseLayout(text: string | null, registry: PanelRegistry): PanelLayout {
  const layout = emptyLayout();
  if (!text) return layout;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return layout;
  }
  if (typeof raw !== "object" || raw === null) return layout;
  const r = raw as Record<string, unknown>;
  if (Array.isArray(r.open))
    layout.open = r.open.filter((id): id is string => typeof id === "string" && registry.get(id) !== undefined);
  if (typeof r.docks === "object" && r.docks !== null)
    for (const [id, dock] of Object.entries(r.docks as Record<string, unknown>))
      if (registry.get(id) && isDock(dock)) layout.docks[id] = dock;
  if (typeof r.sizes === "object" && r.sizes !== null)
    for (const [dock, size] of Object.entries(r.sizes as Record<string, unknown>))
      if (isDock(dock) && typeof size === "number") layout.sizes[dock] = clampDockSize(dock, size);
  return layout;
}

function isDock(value: unknown): value is Dock {
  return value === "right" || value === "bottom" || value === "tab" || value === "dialog";
}

export function layoutKey(workspacePath: string): string {
  return `corvane.panels:${workspacePath}`;
}
