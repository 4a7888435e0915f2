import { invoke } from "../../ipc";
import { button, el, replaceChildren } from "../../ui/dom";
import { errorText } from "../../base/native";
import type { PanelHost, PanelInstance } from "../api";
import { frameCommands } from "../../base/frameCommands";
import { frame } from "../../base/page";
import { backupCommands, IDENTITY_COMMANDS, identityProblemText, RestoreGuard, type BackupSnap, type BackupStatus } from "../../base/backups";
import { LANGUAGE_NAMES, LANGUAGES, t, translations } from "../../base/i18n";
import type { TextKey } from "../../base/lang/en";
import type { FrameSettings, LanguageSetting, ThemeSetting } from "../../base/settings";
import { notificationCommands, withEdits, type NotificationPrefs } from "./notifications";
import { SETTINGS_TOOLS_COMMAND, settingsOpening, toolsCommands } from "../../base/toolsDiag";
import { mountTools, type ToolsSection } from "./tools";
import { mountAgents, type AgentsSection, type SkillsInventory } from "./agents";
import { mountSsh, type SshSection } from "./ssh";
import { mountRecording, type RecordingSection } from "./recording";
import { defaultPhoneWiring, mountPhone, type PhoneSection } from "./phone";
import { mountDevices, type DevicesSection } from "./devices";
import { mountFeedback, mountRelayBackups, mountSync, type SyncSection } from "./sync";

// The settings dialog: General, Notifications, Recording, Backups, Sync, Documents, Tools, Agents,
// AI, Devices, SSH hosts, Phone and About. Every command error shows in the section with its own
// text; nothing is retried by itself.

export type Section = "general" | "notifications" | "recording" | "backups" | "sync" | "documents" | "tools" | "agents" | "ai" | "devices" | "ssh" | "phone" | "about";
const SECTIONS: [Section, TextKey][] = [
  ["general", "settings.general"],
  ["notifications", "settings.notifications"],
  ["recording", "settings.recording"],
  ["backups", "settings.backups"],
  ["sync", "settings.sync"],
  ["documents", "settings.documents"],
  ["tools", "settings.tools"],
  ["agents", "settings.agents"],
  ["ai", "settings.ai"],
  ["devices", "settings.devices"],
  ["ssh", "settings.ssh"],
  ["phone", "settings.phone"],
  ["about", "settings.about"],
];

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  const f = frame();
  // The first opening after the first-run question (or one the badge asked for) shows Tools;
  // closing a dialog that opened there tells the native side the person has seen it.
  const openedOnTools = settingsOpening.takeTools();
  let section: Section = openedOnTools ? "tools" : "general";
  let tools: ToolsSection | undefined;
  let agents: AgentsSection | undefined;
  let ssh: SshSection | undefined;
  let recording: RecordingSection | undefined;
  let phone: PhoneSection | undefined;
  // The AI section is the video providers list, loaded as its own chunk.
  let ai: PanelInstance | undefined;
  let devices: DevicesSection | undefined;
  let sync: SyncSection | undefined;
  // The relay parts of Backups and About, gone with their section.
  let extras: { destroy(): void }[] = [];
  // The skills are read once, when the Agents section is first shown.
  let inventory: Promise<SkillsInventory> | undefined;
  const skills = () => (inventory ??= invoke<SkillsInventory>("skills_inventory"));
  let heading: HTMLElement | undefined;
  // Each drawing of a section; answers that arrive after the next one was drawn are dropped.
  let generation = 0;
  const nav = el("nav", { class: "settings-nav", attrs: { "aria-label": "Settings" } });
  const page = el("div", { class: "settings-page" });
  container.append(el("div", { class: "settings", id: "settings-dialog" }, nav, page));
  const guard = new RestoreGuard();

  const drawChrome = () => {
    // The dialog's frame names it in the page's language too.
    const title = container.closest(".panel-dialog-host")?.querySelector(".dock-title.on");
    if (title) title.textContent = t("settings.title");
    nav.replaceChildren(
      ...SECTIONS.map(([id, key]) =>
        button(t(key), () => show(id), { class: id === section ? "on" : "", dataset: { section: id } }),
      ),
    );
    page.dataset.section = section;
    const text = t(SECTIONS.find(([id]) => id === section)![1]);
    if (heading) heading.textContent = text;
    else heading = el("h2", null, text);
  };

  const render = () => {
    generation++;
    tools?.destroy();
    tools = undefined;
    agents?.destroy();
    agents = undefined;
    ssh?.destroy();
    ssh = undefined;
    recording?.destroy();
    recording = undefined;
    phone?.destroy();
    phone = undefined;
    ai?.destroy();
    ai = undefined;
    devices?.destroy();
    devices = undefined;
    sync?.destroy();
    sync = undefined;
    for (const extra of extras.splice(0)) extra.destroy();
    heading = undefined;
    drawChrome();
    page.replaceChildren(heading!);
    switch (section) {
      case "general":
        return general();
      case "notifications":
        return void notifications();
      case "recording":
        recording = mountRecording(page, {
          prompt: f ? { get: () => f.settings.settings.meetingPrompt, set: (meetingPrompt) => f.settings.update({ meetingPrompt }) } : undefined,
        });
        return;
      case "backups":
        return void backups();
      case "sync":
        sync = mountSync(page, () => host.workspaceRoot());
        return;
      case "documents":
        return void documents();
      case "tools":
        tools = mountTools(page);
        return;
      case "agents":
        agents = mountAgents(page, skills);
        return;
      case "devices":
        devices = mountDevices(page, () => host.workspaceRoot());
        return;
      case "ssh":
        ssh = mountSsh(page);
        return;
      case "phone":
        if (f) phone = mountPhone(page, defaultPhoneWiring({ get: () => f.settings.settings, update: (patch) => f.settings.update(patch) }));
        return;
      case "ai":
        return void providersSection(generation);
      case "about":
        return void about();
    }
  };

  const providersSection = async (drawn: number) => {
    try {
      // The providers list's own chunk, loaded when the section is first shown.
      const module = await import("../VideoProvidersList/index");
      if (drawn !== generation) return;
      const holder = el("div", { class: "settings-ai" });
      page.append(holder);
      ai = await module.mount(holder, host);
    } catch (error) {
      if (drawn === generation) page.append(el("p", { class: "settings-error" }, errorText(error)));
    }
  };

  const show = (id: Section) => {
    section = id;
    guard.reset();
    render();
  };

  const row = (label: string, control: HTMLElement, id?: string) =>
    el("div", { class: "settings-row" }, el("label", { attrs: { for: id } }, label), control);

  const general = () => {
    if (!f) return;
    const s = f.settings.settings;
    const select = <T extends string>(id: string, value: T, options: [T, string][], change: (value: T) => void) => {
      const node = el("select", { id, on: { change: () => change(node.value as T) } }, ...options.map(([v, label]) => el("option", { attrs: { value: v } }, label)));
      node.value = value;
      return node;
    };
    const check = (id: string, value: boolean, change: (value: boolean) => void) => {
      const node = el("input", { id, type: "checkbox", on: { change: () => change(node.checked) } });
      node.checked = value;
      return node;
    };
    const text = (id: string, value: string, change: (value: string) => void, type = "text") => {
      const node = el("input", { id, type, attrs: { spellcheck: "false" }, on: { change: () => change(node.value) } });
      node.value = value;
      return node;
    };
    const patch = (p: Partial<FrameSettings>) => f.settings.update(p);
    page.append(
      row(t("general.language"), select<LanguageSetting>("setting-language", s.language, [["system", t("general.languageSystem")], ...LANGUAGES.map((l): [LanguageSetting, string] => [l, LANGUAGE_NAMES[l]])], (language) => patch({ language })), "setting-language"),
      row(t("general.theme"), select<ThemeSetting>("setting-theme", s.theme, [["system", t("general.themeSystem")], ["light", t("general.themeLight")], ["dark", t("general.themeDark")]], (theme) => patch({ theme })), "setting-theme"),
      row(t("general.restore"), check("setting-restore", s.restoreWindowsOnLaunch, (restoreWindowsOnLaunch) => patch({ restoreWindowsOnLaunch })), "setting-restore"),
      row(t("general.stack"), check("setting-stack", s.windowAutoStack, (windowAutoStack) => patch({ windowAutoStack })), "setting-stack"),
      row(t("general.writer"), text("setting-writer", f.settings.writer, (name) => (f.settings.writer = name)), "setting-writer"),
      el("p", { class: "settings-hint" }, t("general.writerHint")),
      el("h3", null, t("general.addresses")),
      row(t("general.docsUrl"), text("setting-docs-url", s.documentationUrl, (documentationUrl) => patch({ documentationUrl }), "url"), "setting-docs-url"),
      row(t("general.campusUrl"), text("setting-campus-url", s.campusUrl, (campusUrl) => patch({ campusUrl }), "url"), "setting-campus-url"),
      row(t("general.communityUrl"), text("setting-community-url", s.communityUrl, (communityUrl) => patch({ communityUrl }), "url"), "setting-community-url"),
    );
  };

  const errorLine = (error: unknown) => el("p", { class: "settings-error", role: "alert" }, errorText(error));

  const notifications = async () => {
    const mine = generation;
    let prefs: NotificationPrefs;
    try {
      prefs = await notificationCommands.get();
    } catch (error) {
      if (generation === mine) page.append(errorLine(error));
      return;
    }
    if (generation !== mine) return;
    const status = el("p", { class: "settings-status", role: "status" });
    const save = (edit: Parameters<typeof withEdits>[1]) => {
      prefs = withEdits(prefs, edit);
      notificationCommands.set(prefs).then(
        () => {
          status.className = "settings-status";
          status.textContent = t("notif.saved");
        },
        (error) => {
          status.className = "settings-error";
          status.textContent = errorText(error);
        },
      );
    };
    const toggle = (id: string, value: boolean, change: (v: boolean) => void) => {
      const node = el("input", { id, type: "checkbox", on: { change: () => change(node.checked) } });
      node.checked = value;
      return node;
    };
    const kinds: [keyof NotificationPrefs["kinds"], TextKey][] = [
      ["info", "notif.kind.info"],
      ["success", "notif.kind.success"],
      ["warning", "notif.kind.warning"],
      ["needsInput", "notif.kind.needsInput"],
      ["error", "notif.kind.error"],
    ];
    const minutes = (m: number) => `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
    const parseTime = (v: string) => {
      const m = /^(\d{1,2}):(\d{2})$/.exec(v);
      return m ? Math.min(1439, Number(m[1]) * 60 + Number(m[2])) : undefined;
    };
    const dndOn = toggle("notif-dnd", prefs.dnd !== null, (on) => save({ dnd: on ? (prefs.dnd ?? { startMin: 22 * 60, endMin: 7 * 60 }) : null }));
    const time = (id: string, which: "startMin" | "endMin") => {
      const node = el("input", {
        id,
        type: "time",
        on: {
          change: () => {
            const v = parseTime(node.value);
            if (v !== undefined && prefs.dnd) save({ dnd: { ...prefs.dnd, [which]: v } });
          },
        },
      });
      node.value = minutes(prefs.dnd?.[which] ?? (which === "startMin" ? 22 * 60 : 7 * 60));
      return node;
    };
    page.append(
      el("p", { class: "settings-hint" }, t("notif.inWindow")),
      row(t("notif.enabled"), toggle("notif-enabled", prefs.enabled, (enabled) => save({ enabled })), "notif-enabled"),
      el("h3", null, t("notif.kinds")),
      ...kinds.map(([kind, key]) => row(t(key), toggle(`notif-kind-${kind}`, prefs.kinds[kind], (on) => save({ kinds: { ...prefs.kinds, [kind]: on } })), `notif-kind-${kind}`)),
      el("h3", null, t("notif.dnd")),
      row(t("notif.dnd"), dndOn, "notif-dnd"),
      row(t("notif.dndFrom"), time("notif-dnd-from", "startMin"), "notif-dnd-from"),
      row(t("notif.dndTo"), time("notif-dnd-to", "endMin"), "notif-dnd-to"),
      status,
    );
  };

  const backups = async () => {
    const mine = generation;
    const root = host.workspaceRoot();
    if (!root) {
      page.append(el("p", { class: "settings-hint" }, t("backup.noWorkspace")));
      return;
    }
    if (!root.startsWith("/")) {
      page.append(el("p", { class: "settings-hint" }, t("backup.remote")));
      return;
    }
    const box = el("div", { class: "backups", dataset: { workspace: root } });
    const message = el("p", { class: "settings-status", role: "status" });
    page.append(box, message);
    // A pulled chain shows in the snapshot list at once, ready to restore.
    extras.push(mountRelayBackups(page, root, () => void draw()));
    const say = (text: string, error = false) => {
      message.className = error ? "settings-error" : "settings-status";
      message.textContent = text;
    };
    // A snapshot git refused for want of the person's name or e-mail: what is missing and the
    // commands that set it, in place of git's own text.
    const failed = (error: unknown) => {
      const text = errorText(error);
      const problem = identityProblemText(text);
      if (!problem) return say(text, true);
      say(problem, true);
      message.append(el("pre", { class: "backup-identity-commands" }, IDENTITY_COMMANDS.join("\n")));
    };
    const draw = async () => {
      let status: BackupStatus;
      let list: BackupSnap[] = [];
      try {
        status = await backupCommands.status(root);
        if (status.enabled) list = await backupCommands.list(root);
      } catch (error) {
        if (generation === mine) box.replaceChildren(errorLine(error));
        return;
      }
      if (generation !== mine) return;
      const restore = (snap: BackupSnap) => {
        if (!guard.click(snap.sha)) {
          void draw();
          return;
        }
        backupCommands.restore(root, snap.sha).then(
          (answer) => {
            say(answer.changed ? t("backup.restored") : t("backup.unchanged"));
            if (answer.changed) f?.notify("success", t("backup.restored"), `${snap.label} — ${root}`);
            void draw();
          },
          (error) => say(errorText(error), true),
        );
      };
      replaceChildren(
        box,
        el("p", { class: "backup-state", dataset: { enabled: String(status.enabled), count: String(status.count) } }, status.enabled ? t("backup.on", { count: status.count }) : t("backup.off")),
        status.enabled && status.lastIso ? el("p", { class: "settings-hint" }, t("backup.last", { when: new Date(status.lastIso).toLocaleString(translations.current) })) : null,
        el(
          "div",
          { class: "settings-row" },
          status.enabled
            ? button(t("backup.take"), () => {
                backupCommands.snapshot(root, "manual snapshot").then(
                  (sha) => {
                    say(sha ? t("backup.taken") : t("backup.nothing"));
                    void draw();
                  },
                  failed,
                );
              }, { class: "primary", id: "backup-take" })
            : button(t("backup.turnOn"), () => {
                backupCommands.enable(root).then(() => void draw(), failed);
              }, { class: "primary", id: "backup-enable" }),
        ),
        status.enabled
          ? list.length > 0
            ? el(
                "ul",
                { class: "backup-list" },
                ...list.map((snap) =>
                  el(
                    "li",
                    { class: "backup-item", dataset: { sha: snap.sha } },
                    el("span", { class: "backup-label" }, snap.label),
                    el("span", { class: "backup-when" }, new Date(snap.ts * 1000).toLocaleString(translations.current)),
                    button(guard.armed === snap.sha ? t("backup.confirm") : t("backup.restore"), () => restore(snap), {
                      class: `backup-restore${guard.armed === snap.sha ? " armed" : ""}`,
                    }),
                  ),
                ),
              )
            : el("p", { class: "settings-hint" }, t("backup.empty"))
          : null,
      );
    };
    await draw();
  };

  const documents = async () => {
    const mine = generation;
    const line = el("p", { class: "settings-status docs-status" }, t("docs.checking"));
    page.append(line);
    try {
      const available = await invoke<boolean>("soffice_available");
      if (generation !== mine) return;
      line.dataset.available = String(available);
      line.textContent = available ? t("docs.available") : t("docs.missing");
    } catch (error) {
      if (generation === mine) line.replaceWith(errorLine(error));
    }
  };

  const about = async () => {
    const mine = generation;
    const version = await frameCommands.appVersion().catch(() => "");
    const name = await invoke<string>("plugin:app|name").catch(() => "Corvane Pro");
    let licences: string | undefined;
    try {
      // The asset table answers unknown paths with the main page (typed by the asked name): only
      // a text that is not a page counts.
      const response = await fetch("/licenses.txt");
      const text = response.ok ? await response.text() : "";
      if (text.trim() !== "" && !/^\s*<(!doctype|html)/i.test(text)) licences = text;
    } catch {
      licences = undefined;
    }
    if (generation !== mine) return;
    page.append(
      el("p", { class: "about-name" }, name),
      el("p", { class: "about-version" }, t("about.version", { version })),
      el("h3", null, t("about.licences")),
      licences ? el("pre", { class: "about-licences" }, licences) : el("p", { class: "settings-hint" }, t("about.noLicences")),
    );
    extras.push(mountFeedback(page, version));
  };

  // The Tools, Agents and SSH hosts sections follow the language in place: a switch must not
  // drop the install log, a run's outcomes or a half-typed host, nor read the skills again.
  // Sections that follow the language themselves keep what was typed into them.
  const unsubscribe = translations.subscribe(() => (tools || agents || ssh || sync || devices ? drawChrome() : render()));
  render();
  return {
    destroy: () => {
      unsubscribe();
      tools?.destroy();
      agents?.destroy();
      ssh?.destroy();
      recording?.destroy();
      phone?.destroy();
      ai?.destroy();
      devices?.destroy();
      sync?.destroy();
      for (const extra of extras.splice(0)) extra.destroy();
      if (openedOnTools) toolsCommands.markSeen().catch(() => undefined);
    },
    command: (id: string) => {
      if (id === "about_corvane") show("about");
      if (id === SETTINGS_TOOLS_COMMAND) show("tools");
    },
  };
}
