import { describe, expect, it } from "vitest";
import { CommandError } from "../../ipc";
import type { InputDevice } from "../../base/audioCommands";
import { mountRecording, type RecordingWiring } from "./recording";

const mic = (id: number, name: string, change: Partial<InputDevice> = {}): InputDevice => ({
  id,
  uid: `source-${id}`,
  name,
  transport: 1986622068,
  is_builtin: false,
  is_continuity: false,
  is_default: false,
  is_running: false,
  ...change,
});

// The sound server as the settings see it: a list of microphones with one default, which a
// choice moves (or refuses with the native text).
class FakeDevices {
  devices = [mic(1, "Built-in <b>Mic</b>", { is_builtin: true, is_default: true }), mic(2, "USB Mic")];
  listError: Error | undefined;
  setError: Error | undefined;
  readonly set: number[] = [];

  inputDevices = async () => {
    if (this.listError) throw this.listError;
    return this.devices.map((d) => ({ ...d }));
  };

  setDefaultInput = async (id: number) => {
    this.set.push(id);
    if (this.setError) throw this.setError;
    this.devices = this.devices.map((d) => ({ ...d, is_default: d.id === id }));
    return null;
  };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

function mount(devices: FakeDevices, wiring: Partial<RecordingWiring> = {}) {
  const parent = document.createElement("div");
  const section = mountRecording(parent, { inputDevices: devices.inputDevices, setDefaultInput: devices.setDefaultInput, ...wiring });
  const rows = () =>
    [...parent.querySelectorAll<HTMLElement>(".recording-mic")].map((row) => [
      row.querySelector(".recording-mic-name")!.textContent,
      row.querySelector("input")!.checked,
      row.querySelector(".recording-default") !== null,
    ]);
  const status = () => [parent.querySelector("#recording-status")?.className, parent.querySelector("#recording-status")?.textContent];
  const pick = (id: number) => {
    const radio = parent.querySelector<HTMLInputElement>(`.recording-mic[data-id="${id}"] input`)!;
    radio.checked = true;
    radio.dispatchEvent(new Event("change"));
  };
  return { parent, section, rows, status, pick };
}

describe("the microphones in the settings", () => {
  it("lists them with the default marked, names as text", async () => {
    const m = mount(new FakeDevices());
    await m.section.loaded;
    expect(m.rows()).toEqual([
      ["Built-in <b>Mic</b>", true, true],
      ["USB Mic", false, false],
    ]);
    expect(m.parent.querySelector("b")).toBeNull();
  });

  it("choosing one makes it the default and moves the mark", async () => {
    const devices = new FakeDevices();
    const m = mount(devices);
    await m.section.loaded;
    m.pick(2);
    await settle();
    expect(devices.set).toEqual([2]);
    expect(m.rows()).toEqual([
      ["Built-in <b>Mic</b>", false, false],
      ["USB Mic", true, true],
    ]);
    expect(m.status()).toEqual(["settings-status", "USB Mic is now the default microphone"]);
  });

  it("a refused choice shows the native text and the mark stays on the default", async () => {
    const devices = new FakeDevices();
    devices.setError = new CommandError("audio_set_default_input", "set default input: OSStatus -25");
    const m = mount(devices);
    await m.section.loaded;
    m.pick(2);
    await settle();
    expect(m.status()).toEqual(["settings-error", "set default input: OSStatus -25"]);
    expect(m.rows().map((row) => row[1])).toEqual([true, false]);
  });

  it.each<[string, Error | undefined, InputDevice[], boolean, string | undefined]>([
    ["no microphone at all", undefined, [], true, "No microphone found"],
    // A build without the device commands: the part is left out without a word.
    ["the command is missing", new CommandError("audio_input_devices", "Command audio_input_devices not found"), [], false, undefined],
  ])("says so when there is %s", async (_, listError, list, shown, text) => {
    const devices = new FakeDevices();
    devices.devices = list;
    devices.listError = listError;
    const m = mount(devices);
    await m.section.loaded;
    expect(m.parent.querySelector(".recording-mics-part") !== null).toBe(shown);
    if (text) expect(m.parent.querySelector(".recording-mics-state")!.textContent).toBe(text);
  });

  it("a failing list shows its error", async () => {
    const devices = new FakeDevices();
    devices.listError = new CommandError("audio_input_devices", "sound server: connection refused");
    const m = mount(devices);
    await m.section.loaded;
    expect(m.status()).toEqual(["settings-error", "sound server: connection refused"]);
  });
});

describe("the meeting prompt switch", () => {
  it("shows the setting and changes it", async () => {
    let on = true;
    const m = mount(new FakeDevices(), { prompt: { get: () => on, set: (v) => (on = v) }, promptAvailable: () => true });
    const box = m.parent.querySelector<HTMLInputElement>("#setting-meeting-prompt")!;
    expect(box.checked).toBe(true);
    box.checked = false;
    box.dispatchEvent(new Event("change"));
    expect(on).toBe(false);
  });

  it.each<[string, boolean | undefined, boolean]>([
    ["not yet known", undefined, true],
    ["available", true, true],
    ["missing from this build", false, false],
  ])("is shown when the meeting monitor is %s", (_, available, shown) => {
    const m = mount(new FakeDevices(), { prompt: { get: () => false, set: () => undefined }, promptAvailable: () => available });
    expect(m.parent.querySelector("#setting-meeting-prompt") !== null).toBe(shown);
  });
});
