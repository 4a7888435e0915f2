import { describe, expect, it } from "vitest";
import { withEdits, type NotificationPrefs } from "./notifications";

const stored: NotificationPrefs = {
  enabled: true,
  kinds: { info: true, success: true, warning: true, needsInput: true, error: true },
  dnd: { startMin: 1320, endMin: 420 },
};

describe("editing the notification settings", () => {
  it("keeps the stored do-not-disturb window when a switch changes", () => {
    expect(withEdits(stored, { enabled: false }).dnd).toEqual({ startMin: 1320, endMin: 420 });
    const kinds = withEdits(stored, { kinds: { ...stored.kinds, warning: false } });
    expect(kinds.dnd).toEqual(stored.dnd);
    expect(kinds.kinds).toEqual({ ...stored.kinds, warning: false });
  });

  it("turns the quiet window off only when asked to", () => {
    expect(withEdits(stored, { dnd: null }).dnd).toBeNull();
    expect(withEdits({ ...stored, dnd: null }, { enabled: true }).dnd).toBeNull();
  });
});
