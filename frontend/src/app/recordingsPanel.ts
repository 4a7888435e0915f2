import {
  installStatusPanelButton,
  type StatusPanelFrame,
  type StatusPanelPage,
} from "./statusPanelButton";

// The recordings panel has no item in the app menu: a button at the end of the status line opens
// and closes it, and other parts of the page open it by the router's "open_recordings_library".

export const RECORDINGS_PANEL_ID = "RecordingsLibraryPanel";
export const OPEN_RECORDINGS_ID = "open_recordings_library";

export type RecordingsPanelFrame = StatusPanelFrame;
export type RecordingsPanelPage = StatusPanelPage;

export function installRecordingsPanel(wb: RecordingsPanelPage, frame: RecordingsPanelFrame): () => void {
  return installStatusPanelButton(wb, frame, {
    panelId: RECORDINGS_PANEL_ID,
    openId: OPEN_RECORDINGS_ID,
    buttonId: "toggle-recordings-library",
    text: "recordings.statusButton",
    title: "recordings.statusTitle",
    logTag: "recordings",
  });
}
