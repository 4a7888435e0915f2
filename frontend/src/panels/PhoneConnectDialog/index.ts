import { invoke, listen } from "../../ipc";
import { button, el } from "../../ui/dom";
import { copyText } from "../../ui/copyText";
import { LiveTexts } from "../../base/liveTexts";
import { errorText } from "../../base/native";
import type { PanelHost, PanelInstance } from "../api";
import { DEVICE_PAIRED_EVENT, type PairedEvent } from "../../base/liveChannel";
import "./phoneConnect.css";

// Connect a Phone: shows this desktop's live address and a one-time pairing code for the phone
// or tablet to type in. The code works once and for ten minutes; "New code" replaces it (the old
// one stops working) and closing the dialog closes the pairing window. When a device pairs, the
// dialog says which one. The address, the device's name and platform and error texts are
// outside text, set as text.

export type { PairedEvent };

export const phoneConnectCommands = {
  status: () => invoke<{ up: boolean; ip: string | null }>("tailscale_status"),
  addr: () => invoke<string | null>("live_addr"),
  open: () => invoke<string>("live_pair_open"),
  close: () => invoke<null>("live_pair_close"),
  onPaired: (handler: (event: PairedEvent) => void) => listen<PairedEvent>(DEVICE_PAIRED_EVENT, handler),
};

export type PhoneConnectCommands = typeof phoneConnectCommands;

export function mountPhoneConnect(container: HTMLElement, commands: PhoneConnectCommands = phoneConnectCommands): PanelInstance & { ready: Promise<void> } {
  const live = new LiveTexts();
  let destroyed = false;
  const status = el("p", { class: "settings-status phone-connect-status", role: "status" });
  const statusLine = live.slotText(status);
  const addr = el("code", { class: "phone-connect-addr" });
  const code = el("code", { class: "phone-connect-code" });
  const error = el("p", { class: "settings-error phone-connect-error", role: "alert" });
  const paired = el("p", { class: "settings-status phone-connect-paired", role: "status" });
  const pairedLine = live.slotText(paired);
  const copy = (node: HTMLElement) => () => void copyText(node.textContent ?? "", container);
  const newCode = live.text(button("", () => void openCode(), { id: "phone-connect-new", class: "primary" }), "phoneConnect.newCode");
  const details = el(
    "div",
    { class: "phone-connect-details" },
    live.text(el("h3"), "phoneConnect.address"),
    el("div", { class: "settings-row" }, addr, live.text(button("", copy(addr), { class: "phone-connect-copy-addr" }), "phoneConnect.copy")),
    live.text(el("h3"), "phoneConnect.code"),
    el("div", { class: "settings-row" }, code, live.text(button("", copy(code), { class: "phone-connect-copy-code" }), "phoneConnect.copy")),
    live.text(el("p", { class: "settings-hint" }), "phoneConnect.codeHint"),
    newCode,
  );
  details.hidden = true;
  const root = el("div", { class: "phone-connect", id: "phone-connect" }, live.text(el("p", { class: "settings-hint" }), "phoneConnect.intro"), status, details, paired, error);
  container.append(root);

  const openCode = async () => {
    error.textContent = "";
    try {
      const next = await commands.open();
      if (destroyed) return;
      code.textContent = next;
    } catch (failure) {
      if (!destroyed) error.textContent = errorText(failure);
    }
  };

  const unlisten = commands.onPaired((event) => {
    pairedLine.set("phoneConnect.paired", { name: event.name || event.deviceId, platform: event.platform });
    code.textContent = "";
  });

  const start = async () => {
    statusLine.set("phoneConnect.checking");
    try {
      const tailnet = await commands.status();
      if (destroyed) return;
      if (!tailnet.up) {
        statusLine.set("phoneConnect.noTailnet");
        return;
      }
      const address = await commands.addr();
      if (destroyed) return;
      if (!address) {
        statusLine.set("phoneConnect.notServing");
        return;
      }
      addr.textContent = address;
      statusLine.set("phoneConnect.ready");
      details.hidden = false;
      await openCode();
    } catch (failure) {
      if (!destroyed) error.textContent = errorText(failure);
    }
  };

  const ready = start();
  return {
    ready,
    destroy: () => {
      destroyed = true;
      unlisten();
      live.dispose();
      commands.close().catch(() => undefined);
    },
  };
}

export function mount(container: HTMLElement, _host: PanelHost): PanelInstance {
  return mountPhoneConnect(container);
}
