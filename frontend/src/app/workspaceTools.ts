import "./workspaceTools.css";
import { logLine } from "../base/log";
import { errorText } from "../base/native";
import { toolClaims, toolCommands, type ToolClaims, type ToolCommands } from "../base/workspaceTools";
import { WorkspaceToolsSection } from "../ui/workspaceToolsSection";

// The workspace tools in the main window: the sidebar's section for the open workspace, and the
// tools' claims (diagram languages, the chat's skills hint, the terminal's prompt chips), which
// follow the latest list the native side answered.

export interface WorkspaceToolsPage {
  root: string | undefined;
  layout: { sidebar: HTMLElement };
  onWorkspaceOpened: ((root: string) => void)[];
  onWorkspaceClosed: ((root: string) => void)[];
}

export interface WorkspaceTools {
  section: WorkspaceToolsSection;
  // Run once the window knows its workspace: old manifests are brought up to date, then the
  // claims are loaded.
  start(): Promise<void>;
}

export function installWorkspaceTools(page: WorkspaceToolsPage, commands: ToolCommands = toolCommands, claims: ToolClaims = toolClaims): WorkspaceTools {
  const section = new WorkspaceToolsSection({
    list: commands.list,
    write: commands.write,
    remove: commands.remove,
    listed: (tools) => claims.set(tools),
  });
  page.layout.sidebar.append(section.element);
  const loadClaims = async (root: string) => {
    try {
      claims.set((await commands.list(root)).tools);
    } catch (error) {
      logLine("tools", `workspace tools: ${errorText(error)}`);
      claims.set(undefined);
    }
  };
  // A workspace on an SSH host has no tools folder on this machine to list or write.
  page.onWorkspaceOpened.push((root) => void section.setRoot(root.startsWith("remote:") || root.startsWith("live:") ? undefined : root));
  page.onWorkspaceClosed.push(() => {
    void section.setRoot(undefined);
    // The closed workspace's own tools no longer claim anything.
    void loadClaims("");
  });
  return {
    section,
    start: async () => {
      const root = page.root;
      try {
        await commands.migrate(root ?? null);
      } catch (error) {
        logLine("tools", `manifest migration: ${errorText(error)}`);
      }
      await loadClaims(root ?? "");
    },
  };
}
