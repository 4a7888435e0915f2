// Names the live channel's pages share: the router id that opens the phone-connect dialog (the
// Devices section of the settings asks for it) and the event of a device that paired.

export const OPEN_PHONE_CONNECT_ID = "open_phone_connect";
export const PHONE_CONNECT_PANEL_ID = "PhoneConnectDialog";
export const DEVICE_PAIRED_EVENT = "corvane:live-device-paired";

export interface PairedEvent {
  deviceId: string;
  name: string;
  platform: string;
}

// This page working on the person's home desktop: the connection the composition keeps (in
// app/live), as the settings dialog and the panels below it reach it. The token is the
// connection's own and never handed out here.
export interface LiveLink {
  addr: string;
  // This device's name, as it paired.
  name: string;
}

export interface LiveStatus {
  ok: boolean;
  platform: string;
  liveAddr: string | null;
}

export interface LiveWorkspace {
  name: string;
  path: string;
}

export interface LiveConnectionApi {
  current(): LiveLink | undefined;
  pair(addr: string, code: string, name: string): Promise<LiveLink>;
  status(): Promise<LiveStatus>;
  disconnect(): void;
  workspaces(): Promise<LiveWorkspace[]>;
  openWorkspace(path: string): Promise<void>;
  subscribe(listener: () => void): () => void;
}

// The router ids of the two browser panels of a connected page.
export const OPEN_BROWSER_RELAY_ID = "open_pad_browser_relay";
export const OPEN_LOCAL_BROWSER_ID = "open_pad_local_browser";

let connection: LiveConnectionApi | undefined;

export function setLiveConnection(api: LiveConnectionApi | undefined): void {
  connection = api;
}

export function liveConnection(): LiveConnectionApi | undefined {
  return connection;
}
