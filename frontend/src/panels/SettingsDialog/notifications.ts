import { invoke } from "../../ipc";

// The person's notification preferences as the app keeps them: a master switch, one switch per
// kind and an optional daily quiet window (minutes since midnight).
export interface NotificationPrefs {
  enabled: boolean;
  kinds: { info: boolean; success: boolean; warning: boolean; needsInput: boolean; error: boolean };
  dnd: { startMin: number; endMin: number } | null;
}

export const notificationCommands = {
  get: () => invoke<NotificationPrefs>("notification_prefs_get"),
  set: (prefs: NotificationPrefs) => invoke<null>("notification_prefs_set", { prefs }),
};

// The preferences with one edit applied. Whatever the edit does not name is kept as stored, the
// quiet window included, so switching a kind never drops it.
export function withEdits(prefs: NotificationPrefs, edit: Partial<NotificationPrefs>): NotificationPrefs {
  return {
    enabled: edit.enabled ?? prefs.enabled,
    kinds: { ...prefs.kinds, ...edit.kinds },
    dnd: edit.dnd !== undefined ? edit.dnd : prefs.dnd,
  };
}
