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
