import { invoke } from "../ipc";
import { logLine } from "./log";
import { errorText, isMissingCommand } from "./native";
import type { FrameSettings } from "./settings";

// The app's microphones and its meeting monitor as the pages reach them.

// One microphone (a sound input that is not another device's monitor). `id` is what
// `audio_set_default_input` takes; `name` is the device's own description, shown as text.
export interface InputDevice {
  id: number;
  uid: string;
  name: string;
  transport: number;
  is_builtin: boolean;
  is_continuity: boolean;
  is_default: boolean;
  is_running: boolean;
}

export const audioCommands = {
  inputDevices: () => invoke<unknown>("audio_input_devices"),
  setDefaultInput: (deviceId: number) => invoke<null>("audio_set_default_input", { deviceId }),
  setMeetingPrompt: (on: boolean) => invoke<null>("meeting_prompt_set_enabled", { on }),
};

// The device list as it came; entries without a usable id are left out, other fields fall back.
export function parseInputDevices(value: unknown): InputDevice[] {
  if (!Array.isArray(value)) return [];
  const devices: InputDevice[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const d = item as Record<string, unknown>;
    if (typeof d.id !== "number" || !Number.isInteger(d.id) || d.id < 0) continue;
    devices.push({
      id: d.id,
      uid: typeof d.uid === "string" ? d.uid : "",
      name: typeof d.name === "string" ? d.name : "",
      transport: typeof d.transport === "number" ? d.transport : 0,
      is_builtin: d.is_builtin === true,
      is_continuity: d.is_continuity === true,
      is_default: d.is_default === true,
      is_running: d.is_running === true,
    });
  }
  return devices;
}

interface SettingsSource {
  readonly settings: Readonly<Pick<FrameSettings, "meetingPrompt">>;
  subscribe(listener: (settings: FrameSettings, changed: (keyof FrameSettings)[]) => void): () => void;
}

// Keeps the meeting monitor's prompt switch in step with the person's setting: sent when the
// page starts and on every change (in this window or, through the shared storage, another).
// `available` turns false once the app says it has no meeting monitor; the settings then leave
// the switch out.
export class MeetingPromptSync {
  available: boolean | undefined = undefined;
  private off: (() => void) | undefined;

  constructor(
    private readonly send: (on: boolean) => Promise<unknown> = audioCommands.setMeetingPrompt,
    private readonly log: (text: string) => void = () => undefined,
  ) {}

  start(settings: SettingsSource): Promise<void> {
    this.off?.();
    this.off = settings.subscribe((next, changed) => {
      if (changed.includes("meetingPrompt")) void this.push(next.meetingPrompt);
    });
    return this.push(settings.settings.meetingPrompt);
  }

  stop(): void {
    this.off?.();
    this.off = undefined;
  }

  private async push(on: boolean): Promise<void> {
    try {
      await this.send(on);
      this.available = true;
    } catch (error) {
      if (isMissingCommand(error)) this.available = false;
      else this.log(`meeting_prompt_set_enabled: ${errorText(error)}`);
    }
  }
}

// The page's one sync; the application frame starts it.
export const meetingPrompt = new MeetingPromptSync(audioCommands.setMeetingPrompt, (text) => logLine("meeting", text));
