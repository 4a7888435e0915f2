import { describe, expect, it } from "vitest";
import { defaultSettings, parseSettings, type FrameSettings } from "../../base/settings";
import { setShareInboxError } from "../../base/shareInboxStatus";
import { mountPhone, type PhoneWiring, type PresenceRule } from "./phone";

// A native side that clamps the threshold as the presence file does.
function presenceStore(initial: PresenceRule = { enabled: true, thresholdSecs: 90 }) {
  let stored = { ...initial };
  const saved: PresenceRule[] = [];
  return {
    saved,
    wiring: {
      get: async () => ({ ...stored }),
      set: async (rule: PresenceRule) => {
        saved.push(rule);
        stored = { enabled: rule.enabled, thresholdSecs: Math.min(3600, Math.max(10, rule.thresholdSecs)) };
      },
    },
  };
}

function setup(initial: Partial<FrameSettings> = {}, chosen: string | null = "/cloud/Corvane <inbox>", presence = presenceStore()) {
  let settings: FrameSettings = { ...defaultSettings, ...initial };
  const patches: Partial<FrameSettings>[] = [];
  const asked: (string | undefined)[] = [];
  const wiring: PhoneWiring = {
    settings: { get: () => settings, update: (patch) => (patches.push(patch), (settings = { ...settings, ...patch })) },
    identity: async () => ({ id: "desk-<a>", defaultName: "Studio <b>", platform: "linux" }),
    chooseFolder: async (start) => (asked.push(start), chosen ?? undefined),
    presence: presence.wiring,
  };
  const parent = document.createElement("div");
  const section = mountPhone(parent, wiring);
  const q = <T extends HTMLElement>(id: string) => parent.querySelector<T>(`#${id}`)!;
  return { section, parent, patches, asked, q, settings: () => settings };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

describe("Settings ▸ Phone", () => {
  it("shows the identity and the folder as text, and saves each control", async () => {
    const t = setup();
    await t.section.loaded;
    expect(t.q("phone-device-id").textContent).toBe("desk-<a>");
    expect(t.q("phone-device-id").children).toHaveLength(0);
    expect(t.q("phone-platform").textContent).toBe("linux");
    expect(t.q<HTMLInputElement>("phone-device-name").placeholder).toBe("Studio <b>");
    expect(t.q("phone-folder-path").dataset.empty).toBe("true");

    t.q<HTMLButtonElement>("phone-folder-choose").click();
    await settle();
    expect(t.asked).toEqual([undefined]);
    expect(t.q("phone-folder-path").textContent).toBe("/cloud/Corvane <inbox>");
    expect(t.q("phone-folder-path").children).toHaveLength(0);

    const on = t.q<HTMLInputElement>("phone-folder-on");
    on.checked = true;
    on.dispatchEvent(new Event("change"));
    const name = t.q<HTMLInputElement>("phone-device-name");
    name.value = "  Desk  ";
    name.dispatchEvent(new Event("change"));
    const designated = t.q<HTMLInputElement>("phone-designated");
    designated.checked = true;
    designated.dispatchEvent(new Event("change"));
    const mode = t.q<HTMLSelectElement>("phone-compute-mode");
    expect(mode.value).toBe("local");
    mode.value = "auto";
    mode.dispatchEvent(new Event("change"));
    expect(t.patches).toEqual([
      { phoneFolder: "/cloud/Corvane <inbox>" },
      { phoneFolderOn: true },
      { deviceName: "Desk" },
      { designatedNode: true },
      { computeMode: "auto" },
    ]);
  });

  it("keeps the folder when the dialog is cancelled", async () => {
    const t = setup({ phoneFolder: "/kept" }, null);
    t.q<HTMLButtonElement>("phone-folder-choose").click();
    await settle();
    expect(t.asked).toEqual(["/kept"]);
    expect(t.patches).toEqual([]);
    expect(t.q("phone-folder-path").textContent).toBe("/kept");
  });
});

describe("Settings ▸ Phone presence rule", () => {
  it("shows the stored rule and shows back the clamped value it saved", async () => {
    const presence = presenceStore({ enabled: false, thresholdSecs: 300 });
    const t = setup({}, null, presence);
    const hold = t.q<HTMLInputElement>("phone-presence-hold");
    const away = t.q<HTMLInputElement>("phone-presence-away");
    expect(hold.disabled).toBe(true);
    await t.section.loaded;
    expect(hold.disabled).toBe(false);
    expect(hold.checked).toBe(false);
    expect(away.value).toBe("300");

    for (const [typed, sent, shown] of [
      ["5", 5, "10"],
      ["5000", 5000, "3600"],
      ["42.4", 42, "42"],
    ] as const) {
      away.value = typed;
      away.dispatchEvent(new Event("change"));
      await settle();
      expect(presence.saved.at(-1)).toEqual({ enabled: false, thresholdSecs: sent });
      expect(away.value).toBe(shown);
    }
    hold.checked = true;
    hold.dispatchEvent(new Event("change"));
    await settle();
    expect(presence.saved.at(-1)).toEqual({ enabled: true, thresholdSecs: 42 });
  });

  it("saves the terminal relay as a page setting", async () => {
    const t = setup();
    const relay = t.q<HTMLInputElement>("phone-relay");
    expect(relay.checked).toBe(false);
    relay.checked = true;
    relay.dispatchEvent(new Event("change"));
    expect(t.patches).toEqual([{ phoneRelay: true }]);
  });

  it("shows why the share inbox did not start, as text", async () => {
    setShareInboxError("Inbox path did not respond within 3 s: /gone/<x>");
    const t = setup();
    const shown = t.q("phone-share-error");
    expect(shown.textContent).toBe("Inbox path did not respond within 3 s: /gone/<x>");
    expect(shown.children).toHaveLength(0);
    setShareInboxError("");
    expect(shown.hidden).toBe(true);
    t.section.destroy();
  });

  it("reports a failed save", async () => {
    const presence = presenceStore();
    presence.wiring.set = async () => {
      throw new Error("Permission denied");
    };
    const t = setup({}, null, presence);
    await t.section.loaded;
    const away = t.q<HTMLInputElement>("phone-presence-away");
    away.value = "60";
    away.dispatchEvent(new Event("change"));
    await settle();
    expect(t.q("phone-status").textContent).toBe("Permission denied");
  });
});

describe("the phone settings in storage", () => {
  it("keep their defaults for missing or ill-typed values", () => {
    expect(parseSettings(JSON.stringify({ phoneFolderOn: "yes", phoneFolder: 3, deviceName: null, designatedNode: 1, computeMode: "  " }))).toMatchObject({
      phoneFolderOn: false,
      phoneFolder: "",
      deviceName: "",
      designatedNode: false,
      computeMode: "local",
    });
    expect(parseSettings(JSON.stringify({ phoneFolderOn: true, phoneFolder: " /in ", deviceName: " D ", designatedNode: true, computeMode: "auto" }))).toMatchObject({
      phoneFolderOn: true,
      phoneFolder: "/in",
      deviceName: "D",
      designatedNode: true,
      computeMode: "auto",
    });
  });
});
