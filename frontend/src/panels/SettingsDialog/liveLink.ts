import { button, el } from "../../ui/dom";
import { LiveTexts } from "../../base/liveTexts";
import { errorText } from "../../base/native";
import { liveConnection, type LiveConnectionApi, type LiveStatus, type LiveWorkspace } from "../../base/liveChannel";
import "./devices.css";

// Settings ▸ Devices ▸ Work on another desktop: this page pairs with the person's home desktop
// (its address, the code its connect dialog shows, this device's name), shows that it answers,
// forgets it again, and offers the workspaces it serves. The token that pairing gives stays in
// the connection and is never shown. Addresses, names, paths and error texts come from outside
// and are set as text.

export interface LiveLinkSection {
  destroy(): void;
}

export function mountLiveLink(parent: HTMLElement, api: LiveConnectionApi | undefined = liveConnection()): LiveLinkSection {
  const live = new LiveTexts();
  let destroyed = false;
  const root = el("div", { class: "devices-live", id: "settings-live" });
  const status = el("p", { class: "settings-status live-status", role: "status" });
  const statusLine = live.slotText(status);
  const reach = el("p", { class: "settings-status live-reach", role: "status" });
  const reachLine = live.slotText(reach);
  const error = el("p", { class: "settings-error live-error", role: "alert" });

  const input = (id: string) => el("input", { id, type: "text", attrs: { spellcheck: "false", autocomplete: "off" } });
  const addr = input("live-addr");
  addr.placeholder = "100.64.0.2:8788";
  const code = input("live-code");
  const name = input("live-name");
  const row = (field: HTMLInputElement, key: Parameters<LiveTexts["text"]>[1]) =>
    el("div", { class: "settings-row" }, live.text(el("label", { attrs: { for: field.id } }), key), field);
  const pairButton = live.text(button("", () => void pair(), { id: "live-pair", class: "primary" }), "live.pair");
  const form = el("div", { class: "live-form" }, row(addr, "live.addr"), row(code, "live.code"), row(name, "live.deviceName"), pairButton);

  const picker = el("ul", { class: "live-workspaces", id: "live-workspaces", hidden: true });
  const openButton = live.text(button("", () => void pick(), { id: "live-open" }), "live.openWorkspace");
  const disconnectButton = live.text(button("", () => disconnect(), { id: "live-disconnect" }), "live.disconnect");
  const connected = el("div", { class: "live-connected" }, el("div", { class: "settings-row" }, openButton, disconnectButton), picker);

  root.append(live.text(el("h3"), "live.title"), live.text(el("p", { class: "settings-hint" }), "live.intro"), status, reach, form, connected, error);
  parent.append(root);
  // A page without a live connection (another window kind) has nothing to offer here.
  root.hidden = api === undefined;

  let reachState: { addr: string; status?: LiveStatus; error?: string } | undefined;
  const drawReach = () => {
    if (!reachState) return reachLine.raw("");
    if (reachState.error !== undefined) return reachLine.raw(reachState.error);
    if (!reachState.status) return reachLine.set("live.checking", { addr: reachState.addr });
    reachLine.set("live.reachable", { addr: reachState.status.liveAddr ?? reachState.addr, platform: reachState.status.platform });
  };

  // Asks the connected desktop whether it answers; only the latest question's answer is shown.
  let asked = 0;
  const check = async () => {
    const link = api?.current();
    if (!api || !link) return;
    const mine = ++asked;
    reachState = { addr: link.addr };
    drawReach();
    try {
      const answer = await api.status();
      if (destroyed || mine !== asked) return;
      reachState = { addr: link.addr, status: answer };
    } catch (failure) {
      if (destroyed || mine !== asked) return;
      reachState = { addr: link.addr, error: errorText(failure) };
    }
    reach.classList.toggle("error", reachState.error !== undefined);
    drawReach();
  };

  const draw = () => {
    const link = api?.current();
    form.hidden = link !== undefined;
    connected.hidden = link === undefined;
    if (link) statusLine.set("live.connected", { addr: link.addr, name: link.name });
    else {
      statusLine.raw("");
      reachState = undefined;
      drawReach();
      picker.hidden = true;
      picker.replaceChildren();
    }
  };

  let pairing = false;
  const pair = async () => {
    if (!api || pairing) return;
    error.textContent = "";
    pairing = true;
    pairButton.disabled = true;
    statusLine.set("live.pairing");
    try {
      await api.pair(addr.value, code.value, name.value);
      if (destroyed) return;
      // The code is good once; what was typed besides it stays for the next pairing.
      code.value = "";
      draw();
      void check();
    } catch (failure) {
      if (destroyed) return;
      statusLine.raw("");
      error.textContent = errorText(failure);
    } finally {
      pairing = false;
      pairButton.disabled = false;
    }
  };

  const disconnect = () => {
    error.textContent = "";
    api?.disconnect();
  };

  const choose = async (workspace: LiveWorkspace) => {
    error.textContent = "";
    try {
      await api?.openWorkspace(workspace.path);
    } catch (failure) {
      if (!destroyed) error.textContent = errorText(failure);
    }
  };

  const pick = async () => {
    if (!api) return;
    error.textContent = "";
    let workspaces: LiveWorkspace[];
    try {
      workspaces = await api.workspaces();
    } catch (failure) {
      if (!destroyed) error.textContent = errorText(failure);
      return;
    }
    if (destroyed) return;
    picker.hidden = false;
    picker.replaceChildren(
      ...(workspaces.length === 0
        ? [live.text(el("li", { class: "devices-empty" }), "live.noWorkspaces")]
        : workspaces.map((workspace) =>
            el(
              "li",
              { class: "live-workspace", dataset: { path: workspace.path } },
              el("span", { class: "live-workspace-name" }, workspace.name),
              el("span", { class: "live-workspace-path" }, workspace.path),
              live.text(button("", () => void choose(workspace), { class: "live-workspace-open" }), "live.open"),
            ),
          )),
    );
  };

  const unsubscribe = api?.subscribe(() => {
    if (!destroyed) draw();
  });
  draw();
  void check();
  return {
    destroy: () => {
      destroyed = true;
      unsubscribe?.();
      live.dispose();
    },
  };
}
