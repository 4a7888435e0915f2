import { el } from "../../ui/dom";
import { t } from "../../base/i18n";
import { errorText, isMissingCommand } from "../../base/native";
import { audioCommands, meetingPrompt, parseInputDevices, type InputDevice } from "../../base/audioCommands";
import "./recording.css";

// Settings ▸ Recording: the microphones, the default one marked, and the switch for the tray
// card's offer to record a meeting. Choosing a microphone makes it the system's default input,
// so memos and every other program record from it. Device names and errors are shown as text.
// A build without the device commands or the meeting monitor leaves that part out.

export interface RecordingWiring {
  inputDevices(): Promise<unknown>;
  setDefaultInput(deviceId: number): Promise<unknown>;
  // The person's meeting prompt setting; absent without the application frame.
  prompt: { get(): boolean; set(on: boolean): void } | undefined;
  // False once the app said it has no meeting monitor.
  promptAvailable(): boolean | undefined;
}

export interface RecordingSection {
  element: HTMLElement;
  // Finished once the microphones were read (for tests and for a redraw after a choice).
  readonly loaded: Promise<void>;
  destroy(): void;
}

export function mountRecording(parent: HTMLElement, wiring: Partial<RecordingWiring> = {}): RecordingSection {
  const w: RecordingWiring = {
    inputDevices: audioCommands.inputDevices,
    setDefaultInput: audioCommands.setDefaultInput,
    prompt: undefined,
    promptAvailable: () => meetingPrompt.available,
    ...wiring,
  };
  let destroyed = false;
  // Each reading of the list; an answer that arrives after a later one was asked for is dropped.
  let reading = 0;
  const root = el("div", { class: "recording-section", id: "settings-recording" });
  const mics = el("section", { class: "recording-mics-part" }, el("h3", null, t("recording.microphones")));
  const list = el("div", { class: "recording-mics", id: "recording-mics", role: "radiogroup", attrs: { "aria-label": t("recording.microphones") } });
  const state = el("p", { class: "settings-hint recording-mics-state" }, t("recording.loading"));
  const status = el("p", { class: "settings-status", id: "recording-status", role: "status" });
  mics.append(state, list, status);
  root.append(mics);

  const say = (text: string, error = false) => {
    status.className = error ? "settings-error" : "settings-status";
    status.textContent = text;
  };

  const draw = (devices: InputDevice[]) => {
    state.hidden = devices.length > 0;
    state.textContent = devices.length > 0 ? "" : t("recording.none");
    list.replaceChildren(
      ...devices.map((device) => {
        const name = device.name || device.uid || t("recording.unnamed");
        const radio = el("input", {
          type: "radio",
          attrs: { name: "recording-mic", value: String(device.id) },
          on: { change: () => void choose(device, name) },
        });
        radio.checked = device.is_default;
        return el(
          "label",
          { class: "recording-mic", dataset: { id: String(device.id), uid: device.uid, default: String(device.is_default) } },
          radio,
          el("span", { class: "recording-mic-name" }, name),
          device.is_default ? el("span", { class: "recording-default" }, t("recording.default")) : null,
        );
      }),
    );
  };

  const load = async (): Promise<void> => {
    const mine = ++reading;
    let answer: unknown;
    try {
      answer = await w.inputDevices();
    } catch (error) {
      if (destroyed || mine !== reading) return;
      if (isMissingCommand(error)) mics.remove();
      else {
        state.hidden = true;
        list.replaceChildren();
        say(errorText(error), true);
      }
      return;
    }
    if (destroyed || mine !== reading) return;
    draw(parseInputDevices(answer));
  };

  // The list is read again after every choice, so the mark shows what the system now uses
  // (the old default again when the switch failed).
  const choose = async (device: InputDevice, name: string) => {
    for (const radio of list.querySelectorAll("input")) radio.disabled = true;
    try {
      await w.setDefaultInput(device.id);
      if (!destroyed) say(t("recording.chosen", { name }));
    } catch (error) {
      if (!destroyed) say(errorText(error), true);
    }
    if (!destroyed) await load();
  };

  if (w.prompt && w.promptAvailable() !== false) {
    const prompt = w.prompt;
    const box = el("input", { id: "setting-meeting-prompt", type: "checkbox", on: { change: () => prompt.set(box.checked) } });
    box.checked = prompt.get();
    root.append(
      el("section", { class: "recording-meeting-part" },
        el("div", { class: "settings-row" }, el("label", { attrs: { for: "setting-meeting-prompt" } }, t("recording.meetingPrompt")), box),
        el("p", { class: "settings-hint" }, t("recording.meetingHint")),
      ),
    );
  }

  parent.append(root);
  const loaded = load();
  return {
    element: root,
    loaded,
    destroy() {
      destroyed = true;
      root.remove();
    },
  };
}
