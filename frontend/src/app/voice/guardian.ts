import { invoke, windowLabel } from "../../ipc";
import { t } from "../../base/i18n";
import { logLine } from "../../base/log";
import { errorText, isMissingCommand, native } from "../../base/native";
import type { NoticeStore } from "../../base/notices";
import { choose } from "../../ui/modal";

// The microphone check that runs before every memo or dictation start. With the lid closed the
// built-in microphone hears the keyboard and the desk, not the person: the app switches to
// another microphone (the person may undo that from the notice), and when there is none it asks
// whether to record anyway. A build without the check, or a check that cannot answer, never
// stands in the way of a recording.

export type GuardianAction = "ok" | "switched" | "switch_failed" | "no_alternative";

export interface GuardianDecision {
  action: GuardianAction;
  clamshell: boolean;
  from_id: number | null;
  from_name: string | null;
  to_id: number | null;
  to_name: string | null;
  to_continuity: boolean;
  error: string | null;
}

export type GuardianOutcome = "go" | "cancel";

// What the check needs from the page: the native calls, somewhere to tell the person, and a way
// to ask. The main window sets the notices once (`useGuardianNotices`); tests pass their own.
export interface GuardianWiring {
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  notices: Pick<NoticeStore, "show" | "error"> | undefined;
  // The start may come from the tray card or an agent while the person is in another
  // application: the window that asks comes to the front first.
  bringForward(): Promise<void>;
  // Answers true to record anyway.
  askRecordAnyway(name: string | null): Promise<boolean>;
  log(text: string): void;
}

const ACTIONS: readonly string[] = ["ok", "switched", "switch_failed", "no_alternative"];

// The decision as the native side sent it; anything unreadable is no decision at all.
export function parseDecision(value: unknown): GuardianDecision | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.action !== "string" || !ACTIONS.includes(v.action)) return undefined;
  const id = (x: unknown) => (typeof x === "number" && Number.isInteger(x) && x >= 0 ? x : null);
  const text = (x: unknown) => (typeof x === "string" ? x : null);
  return {
    action: v.action as GuardianAction,
    clamshell: v.clamshell === true,
    from_id: id(v.from_id),
    from_name: text(v.from_name),
    to_id: id(v.to_id),
    to_name: text(v.to_name),
    to_continuity: v.to_continuity === true,
    error: text(v.error),
  };
}

function askRecordAnyway(name: string | null): Promise<boolean> {
  const message = name ? t("voice.guardian.onlyBuiltinNamed", { name }) : t("voice.guardian.onlyBuiltin");
  return choose(
    t("voice.guardian.askTitle"),
    message,
    [
      { label: t("common.cancel"), value: false },
      { label: t("voice.guardian.recordAnyway"), value: true, primary: true },
    ],
    false,
  );
}

let pageNotices: Pick<NoticeStore, "show" | "error"> | undefined;

// The window's notices, where the check tells the person what it did.
export function useGuardianNotices(notices: Pick<NoticeStore, "show" | "error"> | undefined): void {
  pageNotices = notices;
}

function defaultWiring(): GuardianWiring {
  return {
    call: (cmd, args) => invoke(cmd, args),
    notices: pageNotices,
    bringForward: async () => {
      const label = windowLabel();
      if (label) await native.focusWindow(label).catch((error) => logLine("voice", `focus_window: ${errorText(error)}`));
    },
    askRecordAnyway,
    log: (text) => logLine("voice", text),
  };
}

// The microphone switch is put back as it was; a failure says why, a success says so.
function undoSwitch(w: GuardianWiring, decision: GuardianDecision): void {
  w.call("audio_set_default_input", { deviceId: decision.from_id }).then(
    () => w.notices?.show(decision.from_name ? t("voice.guardian.undoneNamed", { name: decision.from_name }) : t("voice.guardian.undone")),
    (error) => {
      w.log(`audio_set_default_input: ${errorText(error)}`);
      w.notices?.error(errorText(error));
    },
  );
}

// Runs the check; "cancel" only when the person chose not to record.
export async function runMicGuardian(wiring: Partial<GuardianWiring> = {}): Promise<GuardianOutcome> {
  const w: GuardianWiring = { ...defaultWiring(), ...wiring };
  let answer: unknown;
  try {
    answer = await w.call("mic_guardian_evaluate", { requireRunning: false, act: true });
  } catch (error) {
    if (!isMissingCommand(error)) w.log(`mic_guardian_evaluate: ${errorText(error)}`);
    return "go";
  }
  const decision = parseDecision(answer);
  if (!decision) {
    w.log(`mic_guardian_evaluate: unreadable answer ${JSON.stringify(answer) ?? String(answer)}`);
    return "go";
  }
  switch (decision.action) {
    case "ok":
      return "go";
    case "switched": {
      const name = decision.to_name || t("voice.guardian.anotherMic");
      const text = t("voice.guardian.switched", { name });
      // Without the old device's id there is nothing to go back to.
      if (decision.from_id === null) w.notices?.show(text);
      else w.notices?.show(text, { action: { label: t("voice.guardian.undo"), run: () => undoSwitch(w, decision) } });
      return "go";
    }
    case "switch_failed":
      w.log(`mic_guardian_evaluate: ${decision.error ?? "switch failed"}`);
      w.notices?.error(t("voice.guardian.switchFailed", { error: decision.error ?? "" }));
      return "go";
    case "no_alternative":
      await w.bringForward();
      return (await w.askRecordAnyway(decision.from_name)) ? "go" : "cancel";
  }
}
