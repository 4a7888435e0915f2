import { afterEach, describe, expect, it } from "vitest";
import { translations } from "../../base/i18n";
import { settle } from "../../base/textsTesting";
import { mountDevices, type DevicesCommands, type DevicesOverview, type DevicesSection, type PairedEvent } from "./devices";

// Settings ▸ Devices against a native side kept by the test: what each command answers, every
// call recorded, and any command made to fail with a text of its own.

function fakeNative(overview: DevicesOverview, channel = { up: true, ip: "100.64.0.1" as string | null, addr: "100.64.0.1:8788" as string | null }) {
  const state = { overview, channel, calls: [] as [string, unknown[]][], fail: new Map<string, string>(), writable: false, paired: undefined as ((e: PairedEvent) => void) | undefined, revokeAnswer: true };
  const answer = <T>(cmd: string, args: unknown[], value: () => T): Promise<T> => {
    state.calls.push([cmd, args]);
    const error = state.fail.get(cmd);
    return error ? Promise.reject(new Error(error)) : Promise.resolve(value());
  };
  const commands: DevicesCommands = {
    status: () => answer("status", [], () => ({ up: state.channel.up, ip: state.channel.ip })),
    addr: () => answer("addr", [], () => state.channel.addr),
    token: () => answer("token", [], () => "owner-secret-token"),
    list: () => answer("list", [], () => state.overview),
    revoke: (id) =>
      answer("revoke", [id], () => {
        state.overview = { ...state.overview, devices: state.overview.devices.filter((d) => d.deviceId !== id) };
        return true;
      }),
    issue: (name, platform) => answer("issue", [name, platform], () => ({ deviceId: "n1", token: "issued-token" })),
    writableGet: (ws) => answer("writableGet", [ws], () => state.writable),
    writableSet: (ws, on) =>
      answer("writableSet", [ws, on], () => {
        state.writable = on;
        return on;
      }),
    onPaired: (handler) => {
      state.paired = handler;
      return () => (state.paired = undefined);
    },
    openConnect: () => void state.calls.push(["openConnect", []]),
    confirmRevoke: (name) => (state.calls.push(["confirmRevoke", [name]]), Promise.resolve(state.revokeAnswer)),
  };
  return { state, commands };
}

const overview = (): DevicesOverview => ({
  devices: [
    { deviceId: "d1", name: "<b>Pixel</b>", platform: "android", pairedAt: 1700000000, role: "", lastSeen: 1700000100, lastIp: "100.64.0.2" },
    { deviceId: "d2", name: "Study", platform: "linux", pairedAt: 1700000000, role: "node", lastSeen: 0, lastIp: "" },
  ],
  unpaired: [{ cmd: "/live/health", ip: "100.64.0.7", lastSeen: 1700000200, n: 3 }],
  refusals: [{ at: 1700000300, cmd: "/live/control", deviceId: "", ip: "100.64.0.9", name: "" }],
});

let section: DevicesSection | undefined;
afterEach(async () => {
  section?.destroy();
  section = undefined;
  document.body.replaceChildren();
  await translations.use("en");
});

async function mounted(native: ReturnType<typeof fakeNative>, workspace: string | null = "/ws") {
  const parent = document.createElement("div");
  document.body.append(parent);
  section = mountDevices(parent, () => workspace ?? undefined, native.commands);
  await settle();
  return parent;
}

describe("Settings ▸ Devices", () => {
  it("lists the paired devices with their kind and last access, names set as text", async () => {
    const native = fakeNative(overview());
    const root = await mounted(native);
    expect(root.querySelector(".devices-channel")!.textContent).toBe("The live channel is on at 100.64.0.1:8788.");
    const rows = [...root.querySelectorAll<HTMLElement>(".device")];
    expect(rows.map((r) => r.dataset.deviceId)).toEqual(["d1", "d2"]);
    expect(rows[0].querySelector(".device-name")!.textContent).toBe("<b>Pixel</b>");
    expect(rows[0].querySelector("b")).toBeNull();
    expect(rows[0].querySelector(".device-kind")!.textContent).toBe("Phone or tablet");
    expect(rows[1].querySelector(".device-kind")!.textContent).toBe("Desktop");
    expect(rows[0].querySelector(".device-seen")!.textContent).toContain("100.64.0.2");
    expect(rows[1].querySelector(".device-seen")!.textContent).toBe("Not seen yet");
    expect(root.querySelector(".devices-caller")!.textContent).toContain("100.64.0.7");
    expect(root.querySelector(".devices-refusal")!.textContent).toContain("/live/control");
  });

  it("says when the desktop has no tailnet address and when the channel does not serve", async () => {
    for (const [channel, text] of [
      [{ up: false, ip: null, addr: null }, "This desktop has no tailnet address, so paired devices cannot reach it. The phone folder keeps working."],
      [{ up: true, ip: "100.64.0.1", addr: null }, "Tailscale is up, but the live channel is not serving."],
    ] as const) {
      const root = await mounted(fakeNative(overview(), { ...channel }));
      expect(root.querySelector(".devices-channel")!.textContent).toBe(text);
      section?.destroy();
      document.body.replaceChildren();
    }
  });

  it("shows the owner token only when asked", async () => {
    const native = fakeNative(overview());
    const root = await mounted(native);
    expect(root.textContent).not.toContain("owner-secret-token");
    expect(native.state.calls.some(([cmd]) => cmd === "token")).toBe(false);
    root.querySelector<HTMLButtonElement>("#devices-token-toggle")!.click();
    await settle();
    expect(root.querySelector(".devices-token")!.textContent).toBe("owner-secret-token");
    root.querySelector<HTMLButtonElement>("#devices-token-toggle")!.click();
    await settle();
    expect(root.textContent).not.toContain("owner-secret-token");
  });

  it("revokes a device and draws the list again", async () => {
    const native = fakeNative(overview());
    const root = await mounted(native);
    root.querySelector<HTMLButtonElement>('.device[data-device-id="d1"] .devices-revoke')!.click();
    await settle();
    expect(native.state.calls).toContainEqual(["confirmRevoke", ["<b>Pixel</b>"]]);
    expect(native.state.calls).toContainEqual(["revoke", ["d1"]]);
    expect([...root.querySelectorAll<HTMLElement>(".device")].map((r) => r.dataset.deviceId)).toEqual(["d2"]);
  });

  it("asks before revoking, and a No keeps the device", async () => {
    const native = fakeNative(overview());
    native.state.revokeAnswer = false;
    const root = await mounted(native);
    root.querySelector<HTMLButtonElement>('.device[data-device-id="d2"] .devices-revoke')!.click();
    await settle();
    expect(native.state.calls).toContainEqual(["confirmRevoke", ["Study"]]);
    expect(native.state.calls.filter(([cmd]) => cmd === "revoke")).toEqual([]);
    expect([...root.querySelectorAll<HTMLElement>(".device")].map((r) => r.dataset.deviceId)).toEqual(["d1", "d2"]);
  });

  it("shows an issued token once and keeps what was typed when issuing fails", async () => {
    const native = fakeNative(overview());
    const root = await mounted(native);
    const name = root.querySelector<HTMLInputElement>("#devices-issue-name")!;
    name.value = "Laptop";
    native.state.fail.set("issue", "could not write the device record");
    root.querySelector<HTMLButtonElement>("#devices-issue")!.click();
    await settle();
    expect(root.querySelector(".devices-issue-error")!.textContent).toBe("could not write the device record");
    expect(name.value).toBe("Laptop");
    native.state.fail.delete("issue");
    root.querySelector<HTMLButtonElement>("#devices-issue")!.click();
    await settle();
    expect(native.state.calls).toContainEqual(["issue", ["Laptop", "linux"]]);
    expect(root.querySelector(".devices-issued")!.textContent).toBe("issued-token");
    expect(root.querySelector(".devices-issue-error")!.textContent).toBe("");
  });

  it("switches remote writes for the open workspace and shows the command's error in place", async () => {
    const native = fakeNative(overview());
    const root = await mounted(native);
    const box = root.querySelector<HTMLInputElement>("#devices-writable")!;
    expect(box.checked).toBe(false);
    box.checked = true;
    box.dispatchEvent(new Event("change"));
    await settle();
    expect(native.state.calls).toContainEqual(["writableSet", ["/ws", true]]);
    expect(box.checked).toBe(true);
    native.state.fail.set("writableSet", "mkdir failed: Permission denied");
    box.checked = false;
    box.dispatchEvent(new Event("change"));
    await settle();
    expect(box.checked).toBe(true);
    expect(root.querySelector(".devices-writable-error")!.textContent).toBe("mkdir failed: Permission denied");

    const without = await mounted(fakeNative(overview()), null);
    expect(without.querySelector<HTMLElement>(".devices-writable-row")!.hidden).toBe(true);
  });

  it("opens the phone-connect dialog and redraws when a device paired", async () => {
    const native = fakeNative({ devices: [], unpaired: [], refusals: [] });
    const root = await mounted(native);
    expect(root.querySelector(".devices-list")!.textContent).toBe("No paired devices.");
    root.querySelector<HTMLButtonElement>("#devices-connect")!.click();
    expect(native.state.calls).toContainEqual(["openConnect", []]);
    native.state.overview = overview();
    native.state.paired!({ deviceId: "d1", name: "Pixel", platform: "android" });
    await settle();
    expect(root.querySelectorAll(".device").length).toBe(2);
  });

  it("follows the interface language in place", async () => {
    const native = fakeNative(overview());
    const root = await mounted(native);
    const name = root.querySelector<HTMLInputElement>("#devices-issue-name")!;
    name.value = "typed";
    await translations.use("ja");
    await settle();
    expect(root.querySelector("#devices-connect")!.textContent).toBe("スマートフォンやタブレットを接続…");
    expect(root.querySelector('.device[data-device-id="d2"] .device-kind')!.textContent).toBe("デスクトップ");
    expect(name.value).toBe("typed");
  });
});
