import { button, el } from "../../ui/dom";
import { t } from "../../base/i18n";
import { invoke } from "../../ipc";
import { errorText } from "../../base/native";
import { openDialog } from "../../base/shellPlugins";
import type { FrameSettings } from "../../base/settings";
import { onShareInboxError, shareInboxError } from "../../base/shareInboxStatus";
import "./phone.css";

// Settings ▸ Phone: the shared folder phone jobs arrive in (chosen by the person, shown as text),
// this desktop's name on the phone, whether it is a designated compute node and where captures
// are computed, with this desktop's id and platform for reference. The page's phone module acts
// on these settings in every window. The presence rule (hold pings while the person sits at this
// desktop, and after how many idle seconds they count as away) is the native side's, read when
// the section opens and shown back as stored; the terminal's phone relay is a page setting.

export interface DeviceIdentity {
  id: string;
  defaultName: string;
  platform: string;
}

export interface PresenceRule {
  enabled: boolean;
  thresholdSecs: number;
}

export interface PhoneWiring {
  settings: { get(): Readonly<FrameSettings>; update(patch: Partial<FrameSettings>): void };
  identity(): Promise<DeviceIdentity>;
  presence: { get(): Promise<PresenceRule>; set(rule: PresenceRule): Promise<void> };
  chooseFolder(start: string | undefined): Promise<string | undefined>;
}

export interface PhoneSection {
  element: HTMLElement;
  readonly loaded: Promise<void>;
  destroy(): void;
}

export function defaultPhoneWiring(settings: PhoneWiring["settings"]): PhoneWiring {
  return {
    settings,
    identity: () => invoke<DeviceIdentity>("device_identity"),
    presence: {
      get: () => invoke<PresenceRule>("get_presence_notify"),
      set: (rule) => invoke<null>("set_presence_notify", { enabled: rule.enabled, thresholdSecs: rule.thresholdSecs }).then(() => undefined),
    },
    chooseFolder: async (start) => (await openDialog({ directory: true, title: t("phone.chooseTitle"), defaultPath: start }))[0],
  };
}

export function mountPhone(parent: HTMLElement, wiring: PhoneWiring): PhoneSection {
  const s = () => wiring.settings.get();
  let destroyed = false;
  const root = el("div", { class: "phone-section", id: "settings-phone" });
  const row = (label: string, control: HTMLElement, id: string) =>
    el("div", { class: "settings-row" }, el("label", { attrs: { for: id } }, label), control);

  const on = el("input", { id: "phone-folder-on", type: "checkbox", on: { change: () => wiring.settings.update({ phoneFolderOn: on.checked }) } });
  on.checked = s().phoneFolderOn;
  const folderText = el("span", { class: "phone-folder-path", id: "phone-folder-path" });
  const showFolder = () => {
    folderText.textContent = s().phoneFolder || t("phone.noFolder");
    folderText.dataset.empty = String(s().phoneFolder === "");
  };
  showFolder();
  const status = el("p", { class: "settings-status", id: "phone-status", role: "status" });
  const choose = button(
    t("phone.choose"),
    () => {
      wiring.chooseFolder(s().phoneFolder || undefined).then(
        (path) => {
          if (destroyed || !path) return;
          wiring.settings.update({ phoneFolder: path });
          showFolder();
        },
        (error) => {
          status.className = "settings-error";
          status.textContent = errorText(error);
        },
      );
    },
    { id: "phone-folder-choose" },
  );
  const name = el("input", {
    id: "phone-device-name",
    type: "text",
    attrs: { spellcheck: "false" },
    on: { change: () => wiring.settings.update({ deviceName: name.value.trim() }) },
  });
  name.value = s().deviceName;
  const designated = el("input", {
    id: "phone-designated",
    type: "checkbox",
    on: { change: () => wiring.settings.update({ designatedNode: designated.checked }) },
  });
  designated.checked = s().designatedNode;
  const mode = el(
    "select",
    { id: "phone-compute-mode", on: { change: () => wiring.settings.update({ computeMode: mode.value }) } },
    el("option", { attrs: { value: "local" } }, t("phone.modeLocal")),
    el("option", { attrs: { value: "auto" } }, t("phone.modeAuto")),
  );
  mode.value = s().computeMode === "local" ? "local" : "auto";
  const relay = el("input", {
    id: "phone-relay",
    type: "checkbox",
    on: { change: () => wiring.settings.update({ phoneRelay: relay.checked }) },
  });
  relay.checked = s().phoneRelay;

  // The rule's controls wait for the stored rule; each change saves both values and shows the
  // stored (clamped) one back.
  const hold = el("input", { id: "phone-presence-hold", type: "checkbox", attrs: { disabled: "" } });
  const away = el("input", {
    id: "phone-presence-away",
    type: "number",
    attrs: { min: "10", max: "3600", step: "1", disabled: "" },
  });
  const fail = (error: unknown) => {
    if (destroyed) return;
    status.className = "settings-error";
    status.textContent = errorText(error);
  };
  const show = (rule: PresenceRule) => {
    hold.checked = rule.enabled;
    away.value = String(rule.thresholdSecs);
    hold.disabled = false;
    away.disabled = false;
  };
  const savePresence = () => {
    const secs = Math.round(Number(away.value));
    const rule: PresenceRule = { enabled: hold.checked, thresholdSecs: Number.isFinite(secs) && secs >= 0 ? secs : 90 };
    wiring.presence
      .set(rule)
      .then(() => wiring.presence.get())
      .then((stored) => {
        if (!destroyed) show(stored);
      }, fail);
  };
  hold.addEventListener("change", savePresence);
  away.addEventListener("change", savePresence);
  const presenceLoaded = wiring.presence.get().then((rule) => {
    if (!destroyed) show(rule);
  }, fail);

  const inboxError = el("p", { class: "settings-error", id: "phone-share-error", role: "status" });
  const showInboxError = (text: string) => {
    inboxError.textContent = text;
    inboxError.hidden = text === "";
  };
  showInboxError(shareInboxError());
  const unlistenInbox = onShareInboxError(showInboxError);

  const id = el("code", { id: "phone-device-id" });
  const platform = el("code", { id: "phone-platform" });

  root.append(
    el("p", { class: "settings-hint" }, t("phone.intro")),
    row(t("phone.folderOn"), on, "phone-folder-on"),
    row(t("phone.folder"), el("span", { class: "phone-folder" }, folderText, choose), "phone-folder-choose"),
    row(t("phone.deviceName"), name, "phone-device-name"),
    row(t("phone.designated"), designated, "phone-designated"),
    row(t("phone.computeMode"), mode, "phone-compute-mode"),
    row(t("phone.presenceHold"), hold, "phone-presence-hold"),
    row(
      t("phone.awayAfter"),
      el("span", { class: "phone-away" }, away, el("span", {}, t("phone.seconds"))),
      "phone-presence-away",
    ),
    row(t("phone.relay"), relay, "phone-relay"),
    inboxError,
    row(t("phone.id"), id, "phone-device-id"),
    row(t("phone.platform"), platform, "phone-platform"),
    status,
  );
  parent.append(root);

  const identityLoaded = wiring.identity().then(
    (identity) => {
      if (destroyed) return;
      id.textContent = identity.id;
      platform.textContent = identity.platform;
      name.placeholder = identity.defaultName;
    },
    (error) => {
      if (destroyed) return;
      status.className = "settings-error";
      status.textContent = errorText(error);
    },
  );
  const loaded = Promise.all([identityLoaded, presenceLoaded]).then(() => undefined);
  return {
    element: root,
    loaded,
    destroy: () => {
      destroyed = true;
      unlistenInbox();
      root.remove();
    },
  };
}
