import { invoke, listen } from "../../ipc";
import { button, el } from "../../ui/dom";
import { choose } from "../../ui/modal";
import type { TextKey } from "../../base/lang/en";
import { LiveTexts } from "../../base/liveTexts";
import { t, translations } from "../../base/i18n";
import { errorText } from "../../base/native";
import { page } from "../../base/page";
import { DEVICE_PAIRED_EVENT, OPEN_PHONE_CONNECT_ID, type PairedEvent } from "../../base/liveChannel";
import { mountLiveLink } from "./liveLink";
import "./devices.css";

// Settings ▸ Devices: the live channel through which the person's phones, tablets and other
// desktops reach this one. It shows whether the channel serves, the owner token (only when
// asked), the paired devices with their last access, callers without a pairing and the latest
// refusals, issues credentials for other desktops and switches remote writes for the open
// workspace. Names, platforms, addresses and error texts come from outside and are set as text.


export interface PairedDeviceRow {
  deviceId: string;
  name: string;
  platform: string;
  pairedAt: number;
  role: string;
  lastSeen: number;
  lastIp: string;
}

export type { PairedEvent };

export interface DevicesOverview {
  devices: PairedDeviceRow[];
  unpaired: { cmd: string; ip: string; lastSeen: number; n: number }[];
  refusals: { at: number; cmd: string; deviceId: string; ip: string; name: string }[];
}

export const devicesCommands = {
  status: () => invoke<{ up: boolean; ip: string | null }>("tailscale_status"),
  addr: () => invoke<string | null>("live_addr"),
  token: () => invoke<string | null>("live_token"),
  list: () => invoke<DevicesOverview>("live_paired_devices"),
  revoke: (deviceId: string) => invoke<boolean>("live_revoke_device", { deviceId }),
  issue: (name: string, platform: string) => invoke<{ deviceId: string; token: string }>("live_issue_device_token", { name, platform }),
  writableGet: (wsPath: string) => invoke<boolean>("live_writable_get", { wsPath }),
  writableSet: (wsPath: string, enabled: boolean) => invoke<boolean>("live_writable_set", { wsPath, enabled }),
  onPaired: (handler: (event: PairedEvent) => void) => listen<PairedEvent>(DEVICE_PAIRED_EVENT, handler),
  openConnect: () => void page()?.router.run(OPEN_PHONE_CONNECT_ID),
  // Revoking cuts a device off at once, so the person is asked first.
  confirmRevoke: (name: string) =>
    choose(
      t("settings.devices.revokeTitle"),
      t("settings.devices.revokeQuestion", { name }),
      [
        { label: t("common.cancel"), value: false },
        { label: t("settings.devices.revoke"), value: true, danger: true },
      ],
      false,
    ),
};

export type DevicesCommands = typeof devicesCommands;

export interface DevicesSection {
  destroy(): void;
  refresh(): Promise<void>;
}

const when = (seconds: number) => (seconds > 0 ? new Date(seconds * 1000).toLocaleString(translations.current) : "");

export function mountDevices(parent: HTMLElement, workspaceRoot: () => string | undefined, commands: DevicesCommands = devicesCommands): DevicesSection {
  const live = new LiveTexts();
  let destroyed = false;
  const root = el("div", { class: "devices-section", id: "settings-devices" });
  const channel = el("p", { class: "settings-status devices-channel", role: "status" });
  const channelLine = live.slotText(channel);

  // The owner token: hidden until asked for, and never written anywhere else.
  const tokenBox = el("code", { class: "devices-token" });
  const tokenError = el("p", { class: "settings-error devices-token-error", role: "alert" });
  let tokenShown = false;
  const tokenButton = button("", () => void toggleToken(), { class: "devices-token-toggle", id: "devices-token-toggle" });
  const drawTokenButton = () => {
    tokenButton.textContent = t(tokenShown ? "settings.devices.hideToken" : "settings.devices.showToken");
  };
  live.redraw(drawTokenButton);
  drawTokenButton();
  const toggleToken = async () => {
    tokenError.textContent = "";
    if (tokenShown) {
      tokenShown = false;
      tokenBox.textContent = "";
      drawTokenButton();
      return;
    }
    try {
      const token = await commands.token();
      if (destroyed) return;
      tokenShown = true;
      tokenBox.textContent = token ?? t("settings.devices.noToken");
    } catch (error) {
      tokenError.textContent = errorText(error);
    }
    drawTokenButton();
  };

  const list = el("ul", { class: "devices-list" });
  const listError = el("p", { class: "settings-error devices-list-error", role: "alert" });
  const unpaired = el("ul", { class: "devices-unpaired" });
  const refusals = el("ul", { class: "devices-refusals" });

  // Issuing a credential for another desktop: what was typed stays when the call fails.
  const issueName = el("input", { id: "devices-issue-name", type: "text", attrs: { spellcheck: "false" } });
  const issuePlatform = el("input", { id: "devices-issue-platform", type: "text", attrs: { spellcheck: "false" } });
  issuePlatform.value = "linux";
  const issued = el("code", { class: "devices-issued" });
  const issueError = el("p", { class: "settings-error devices-issue-error", role: "alert" });
  const issueButton = live.text(
    button("", () => {
      issueError.textContent = "";
      issued.textContent = "";
      commands.issue(issueName.value, issuePlatform.value).then(
        (answer) => {
          if (destroyed) return;
          // Shown this once, to copy onto the other desktop.
          issued.textContent = answer.token;
          void refresh();
        },
        (error) => {
          issueError.textContent = errorText(error);
        },
      );
    }, { id: "devices-issue", class: "primary" }),
    "settings.devices.issue",
  );

  // Remote writes into the open workspace.
  const writable = el("input", { id: "devices-writable", type: "checkbox" });
  const writableError = el("p", { class: "settings-error devices-writable-error", role: "alert" });
  const writableRow = el(
    "div",
    { class: "settings-row devices-writable-row" },
    live.text(el("label", { attrs: { for: "devices-writable" } }), "settings.devices.writable"),
    writable,
  );
  writable.addEventListener("change", () => {
    const ws = workspaceRoot();
    if (!ws) return;
    writableError.textContent = "";
    const wanted = writable.checked;
    commands.writableSet(ws, wanted).then(
      (now) => {
        writable.checked = now;
      },
      (error) => {
        writable.checked = !wanted;
        writableError.textContent = errorText(error);
      },
    );
  });

  const connect = live.text(button("", () => commands.openConnect(), { id: "devices-connect" }), "settings.devices.connect");

  root.append(
    channel,
    live.text(el("h3"), "settings.devices.token"),
    el("div", { class: "settings-row" }, tokenButton, tokenBox),
    tokenError,
    connect,
    live.text(el("h3"), "settings.devices.paired"),
    listError,
    list,
    live.text(el("h3"), "settings.devices.unpaired"),
    unpaired,
    live.text(el("h3"), "settings.devices.refusals"),
    refusals,
    live.text(el("h3"), "settings.devices.issueTitle"),
    el("div", { class: "settings-row" }, live.text(el("label", { attrs: { for: "devices-issue-name" } }), "settings.devices.name"), issueName),
    el("div", { class: "settings-row" }, live.text(el("label", { attrs: { for: "devices-issue-platform" } }), "settings.devices.platform"), issuePlatform),
    issueButton,
    issued,
    issueError,
    live.text(el("h3"), "settings.devices.writableTitle"),
    writableRow,
    writableError,
  );
  parent.append(root);
  // Working on another desktop from this one sits below this desktop's own part.
  const liveLink = mountLiveLink(parent);

  let overview: DevicesOverview | undefined;
  const drawLists = () => {
    if (!overview) return;
    const empty = (key: TextKey) => el("li", { class: "devices-empty" }, t(key));
    list.replaceChildren(
      ...(overview.devices.length === 0
        ? [empty("settings.devices.none")]
        : overview.devices.map((device) => {
            const revokeError = el("span", { class: "settings-error devices-revoke-error", role: "alert" });
            const revoke = button(t("settings.devices.revoke"), async () => {
              revokeError.textContent = "";
              if (!(await commands.confirmRevoke(device.name || device.deviceId)) || destroyed) return;
              commands.revoke(device.deviceId).then(
                () => void refresh(),
                (error) => {
                  revokeError.textContent = errorText(error);
                },
              );
            }, { class: "devices-revoke" });
            return el(
              "li",
              { class: "device", dataset: { deviceId: device.deviceId, role: device.role } },
              el("span", { class: "device-name" }, device.name || device.deviceId),
              el("span", { class: "device-platform" }, device.platform),
              el("span", { class: "device-kind" }, t(device.role === "node" ? "settings.devices.kindDesktop" : "settings.devices.kindPhone")),
              el("span", { class: "device-paired" }, t("settings.devices.pairedAt", { when: when(device.pairedAt) })),
              el(
                "span",
                { class: "device-seen" },
                device.lastSeen > 0 ? t("settings.devices.lastSeen", { when: when(device.lastSeen), ip: device.lastIp }) : t("settings.devices.neverSeen"),
              ),
              revoke,
              revokeError,
            );
          })),
    );
    unpaired.replaceChildren(
      ...(overview.unpaired.length === 0
        ? [empty("settings.devices.noneUnpaired")]
        : overview.unpaired.map((caller) =>
            el("li", { class: "devices-caller", dataset: { ip: caller.ip } }, t("settings.devices.caller", { ip: caller.ip, when: when(caller.lastSeen), n: caller.n })),
          )),
    );
    refusals.replaceChildren(
      ...(overview.refusals.length === 0
        ? [empty("settings.devices.noneRefused")]
        : overview.refusals.map((refusal) =>
            el("li", { class: "devices-refusal", dataset: { ip: refusal.ip } }, t("settings.devices.refusal", { ip: refusal.ip, when: when(refusal.at), cmd: refusal.cmd })),
          )),
    );
  };
  live.redraw(drawLists);

  let channelState: { up: boolean; addr: string | null } | undefined;
  const drawChannel = () => {
    if (!channelState) return channelLine.set("settings.devices.checking");
    if (channelState.addr) return channelLine.set("settings.devices.on", { addr: channelState.addr });
    if (!channelState.up) return channelLine.set("settings.devices.noTailnet");
    channelLine.set("settings.devices.notServing");
  };

  const refresh = async () => {
    listError.textContent = "";
    try {
      const next = await commands.list();
      if (destroyed) return;
      overview = next;
      drawLists();
    } catch (error) {
      if (!destroyed) listError.textContent = errorText(error);
    }
  };

  const start = async () => {
    drawChannel();
    const ws = workspaceRoot();
    writableRow.hidden = !ws;
    if (ws)
      commands.writableGet(ws).then(
        (on) => {
          writable.checked = on;
        },
        (error) => {
          writableError.textContent = errorText(error);
        },
      );
    try {
      const status = await commands.status();
      const addr = await commands.addr();
      if (destroyed) return;
      channelState = { up: status.up, addr };
      drawChannel();
    } catch (error) {
      if (!destroyed) channelLine.raw(errorText(error));
    }
  };

  const unlisten = commands.onPaired(() => void refresh());
  void start();
  void refresh();
  return {
    refresh,
    destroy: () => {
      destroyed = true;
      unlisten();
      liveLink.destroy();
      live.dispose();
    },
  };
}
