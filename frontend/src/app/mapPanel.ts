import {
  installStatusPanelButton,
  type StatusPanelFrame,
  type StatusPanelPage,
} from "./statusPanelButton";

// The workspace map panel has no item in the app menu: a button at the end of the status line
// opens and closes it, and other parts of the page open it by the router's "open_workspace_map"
// (for example after a recording joined the map).

export const MAP_PANEL_ID = "WorkspaceMapPanel";
export const OPEN_MAP_ID = "open_workspace_map";

export type MapPanelFrame = StatusPanelFrame;
export type MapPanelPage = StatusPanelPage;

export function installMapPanel(wb: MapPanelPage, frame: MapPanelFrame): () => void {
  return installStatusPanelButton(wb, frame, {
    panelId: MAP_PANEL_ID,
    openId: OPEN_MAP_ID,
    buttonId: "toggle-workspace-map",
    text: "map.statusButton",
    title: "map.statusTitle",
    logTag: "map",
  });
}
