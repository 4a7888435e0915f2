import { describe, expect, it } from "vitest";
import { defaultSettings, parseSettings, type FrameSettings } from "../../base/settings";
import { mountPhone, type PhoneWiring } from "./phone";

function setup(initial: Partial<FrameSettings> = {}, chosen: string | null = "/cloud/Corvane <inbox>") {
  let settings: FrameSettings = { ...defaultSettings, ...initial };
  const patches: Partial<FrameSettings>[] = [];
  const asked: (string | undefined)[] = [];
  const wiring: PhoneWiring = {
    settings: { get: () => settings, update: (patch) => (patches.push(patch), (settings = { ...settings, ...patch })) },
    identity: async () => ({ id: "desk-<a>", defaultName: "Studio <b>", platform: "linux" }),
    chooseFolder: async (start) => (asked.push(start), chosen ?? undefined),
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
