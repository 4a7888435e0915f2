import { button, el, replaceChildren } from "../../ui/dom";
import { copyText } from "../../ui/copyText";
import { nativeLabel, t } from "../../base/i18n";
import type { TextKey } from "../../base/lang/en";
import { LiveTexts } from "../../base/liveTexts";
import { errorText } from "../../base/native";
import { openUrl } from "../../base/shell";
import {
  installGate,
  installLog,
  runInstalls,
  toolsCommands,
  type DoctorReport,
  type InstallOutcome,
  type InstallStep,
  type SpeechModelStatus,
  type SpeechQuality,
  type ToolStatus,
} from "../../base/toolsDiag";
import "./tools.css";

// Settings ▸ Tools: the outside programs the app leans on, found or not, with their health, the
// install command of each, and installs of the missing ones while their log streams in; below
// them the local speech model. Every text from the tools themselves (names, paths, versions,
// hints, log lines, errors) is shown as text.

export interface ToolsSection {
  element: HTMLElement;
  destroy(): void;
}

// What one row's install came to: running, an outcome, or a call that failed outright.
type RowResult = { running: true } | { outcome: InstallOutcome } | { error: string };

const CATEGORY_KEYS: Record<string, TextKey> = {
  runtime: "tools.category.runtime",
  media: "tools.category.media",
  office: "tools.category.office",
  doc: "tools.category.doc",
  diagram: "tools.category.diagram",
  publishing: "tools.category.publishing",
  education: "tools.category.education",
  notebook: "tools.category.notebook",
  "ai-cli": "tools.category.ai-cli",
  terminal: "tools.category.terminal",
};

// How a run's three states read: going on, done, not done.
const INSTALL_WORDS: [TextKey, TextKey, TextKey] = ["tools.installing", "tools.installed", "tools.installFailed"];
const DOWNLOAD_WORDS: [TextKey, TextKey, TextKey] = ["tools.downloading", "tools.downloaded", "tools.downloadFailed"];

// A row offers an install only when the tool is missing and this system has a way to get it.
export function installable(status: ToolStatus): boolean {
  return !status.found && !status.unsupported && !status.not_needed;
}

export function mountTools(parent: HTMLElement, commands = toolsCommands, gate = installGate, log = installLog): ToolsSection {
  const live = new LiveTexts();
  let statuses: ToolStatus[] | undefined;
  let loadError: string | undefined;
  let brewPresent = false;
  const reports = new Map<string, DoctorReport>();
  const results = new Map<string, RowResult>();
  let system: RowResult | undefined;
  const chosen = new Set<string>();
  let quality: SpeechQuality = "accurate";
  let speech: SpeechModelStatus | undefined;
  let speechError: string | undefined;
  let speechResult: RowResult | undefined;
  let doctoring = false;
  let destroyed = false;

  const root = el("div", { class: "tools-section", id: "settings-tools" });
  const intro = live.text(el("p", { class: "settings-hint" }), "tools.intro");
  const doctorButton = live.text(button("", () => void healthCheck(), { id: "tools-health-check" }), "tools.healthCheck");
  const installButton = live.text(button("", () => void installChosen(), { id: "tools-install-selected", class: "primary" }), "tools.installSelected");
  const statusLine = el("p", { class: "settings-status tools-status", role: "status" });
  const status = live.slotText(statusLine);
  const systemBox = el("div", { class: "tools-system" });
  const list = el("ul", { class: "tools-list" });
  live.label(list, "tools.listLabel");
  const speechBox = el("div", { class: "tools-speech", id: "tools-speech" });
  const logPane = el("pre", { class: "tools-log", id: "tools-log", tabIndex: 0, attrs: { "aria-live": "polite" } });
  live.label(logPane, "tools.log");
  root.append(
    intro,
    el("div", { class: "settings-row tools-actions" }, doctorButton, installButton),
    statusLine,
    systemBox,
    list,
    live.text(el("h3", null), "tools.speech"),
    speechBox,
    live.text(el("h3", null), "tools.log"),
    logPane,
  );
  parent.append(root);

  // The log pane holds what the page's log kept, then every new line as it comes.
  const appendLine = (line: string) => {
    const atEnd = logPane.scrollTop + logPane.clientHeight >= logPane.scrollHeight - 4;
    logPane.append(document.createTextNode(`${line}\n`));
    while (logPane.childNodes.length > log.limit) logPane.firstChild?.remove();
    if (atEnd) logPane.scrollTop = logPane.scrollHeight;
  };
  const stopLog = log.subscribe(appendLine);
  for (const line of log.lines) logPane.append(document.createTextNode(`${line}\n`));

  // What an install (or the model's download) came to, in the words of its kind.
  const resultView = (result: RowResult | undefined, extraClass = "", words = INSTALL_WORDS) => {
    if (!result) return null;
    const [running, done, failed] = words;
    if ("running" in result) return el("div", { class: `tool-outcome running ${extraClass}` }, t(running));
    if ("error" in result)
      return el(
        "div",
        { class: `tool-outcome failed ${extraClass}`, dataset: { ok: "false" } },
        el("span", { class: "tool-outcome-state" }, t(failed)),
        el("pre", { class: "tool-outcome-log" }, result.error),
      );
    const { ok, command, log: text } = result.outcome;
    return el(
      "div",
      { class: `tool-outcome ${ok ? "ok" : "failed"} ${extraClass}`, dataset: { ok: String(ok) } },
      el("span", { class: "tool-outcome-state" }, t(ok ? done : failed)),
      command ? el("code", { class: "tool-outcome-command" }, command) : null,
      text ? el("pre", { class: "tool-outcome-log" }, text) : null,
    );
  };

  const row = (tool: ToolStatus) => {
    const report = reports.get(tool.id);
    const broken = report?.state === "broken";
    const busy = gate.busy;
    let pick: HTMLElement = el("span", { class: "tool-pick-space" });
    if (installable(tool)) {
      const box = el("input", {
        type: "checkbox",
        class: "tool-pick",
        id: `tool-pick-${tool.id}`,
        attrs: { "aria-label": t("tools.pick", { name: tool.name }), disabled: busy },
        on: {
          change: () => {
            if (box.checked) chosen.add(tool.id);
            else chosen.delete(tool.id);
            drawActions();
          },
        },
      });
      box.checked = chosen.has(tool.id);
      pick = box;
    }
    const hint = tool.install_hint.linux;
    const category = CATEGORY_KEYS[tool.category];
    return el(
      "li",
      {
        class: `tool-row${tool.found ? " found" : ""}${broken ? " broken" : ""}`,
        dataset: { tool: tool.id, found: String(tool.found), ...(report ? { state: report.state } : {}) },
        title: broken && report?.detail ? report.detail : undefined,
      },
      el(
        "div",
        { class: "tool-head" },
        pick,
        el("label", { class: "tool-name", attrs: { for: installable(tool) ? `tool-pick-${tool.id}` : undefined } }, tool.name),
        el("span", { class: "tool-category" }, category ? t(category) : tool.category),
        tool.unsupported ? el("span", { class: "tool-badge tool-unsupported" }, t("tools.windowsNA")) : null,
        tool.not_needed ? el("span", { class: "tool-badge tool-not-needed" }, t("tools.notNeeded")) : null,
        broken ? el("span", { class: "tool-badge tool-broken", title: report?.detail ?? undefined }, t("tools.broken")) : null,
        el(
          "span",
          { class: `tool-state${tool.found ? "" : " missing"}` },
          tool.found ? [tool.path ?? "", tool.version].filter((part) => part).join(" · ") : t("tools.notFound"),
        ),
      ),
      tool.used_by.length > 0 ? el("div", { class: "tool-used" }, t("tools.usedBy", { labels: nativeLabel(`tools.usedBy.${tool.id}`, tool.used_by.join(", ")) })) : null,
      el(
        "div",
        { class: "tool-hint" },
        el("code", { class: "tool-hint-text" }, hint),
        button(t("tools.copy"), (event) => {
          const target = event.currentTarget as HTMLButtonElement;
          void copyText(hint, root).then((copied) => {
            if (copied) target.textContent = t("tools.copied");
          });
        }, { class: "tool-copy", title: t("tools.copyTitle") }),
        tool.doc_url
          ? button(t("tools.docs"), () => {
              openUrl(tool.doc_url ?? "").catch((error) => status.raw(errorText(error)));
            }, { class: "tool-docs", title: tool.doc_url })
          : null,
      ),
      resultView(results.get(tool.id)),
    );
  };

  const drawActions = () => {
    const busy = gate.busy;
    installButton.disabled = busy || chosen.size === 0;
    doctorButton.disabled = busy || doctoring || statuses === undefined;
  };

  const drawRows = () => {
    if (loadError !== undefined) list.replaceChildren(el("li", { class: "settings-error", role: "alert" }, loadError));
    else if (statuses === undefined) list.replaceChildren(el("li", { class: "settings-hint tools-loading" }, t("tools.checking")));
    else if (statuses.length === 0) list.replaceChildren(el("li", { class: "settings-hint" }, t("tools.none")));
    else list.replaceChildren(...statuses.map(row));
    if (system) replaceChildren(systemBox, el("span", { class: "tool-name" }, t("tools.systemStep")), resultView(system, "tools-system-outcome"));
    else systemBox.replaceChildren();
    drawActions();
  };

  const drawSpeech = () => {
    const busy = gate.busy;
    const select = el(
      "select",
      {
        id: "tools-speech-quality",
        attrs: { disabled: busy, "aria-label": t("tools.quality") },
        on: {
          change: () => {
            quality = select.value as SpeechQuality;
            speechResult = undefined;
            void loadSpeech();
          },
        },
      },
      el("option", { attrs: { value: "accurate" } }, t("tools.quality.accurate")),
      el("option", { attrs: { value: "fast" } }, t("tools.quality.fast")),
    );
    select.value = quality;
    replaceChildren(
      speechBox,
      el(
        "div",
        { class: "tools-speech-row", dataset: speech ? { cached: String(speech.cached), model: speech.model_id } : {} },
        el("span", { class: "tools-speech-label" }, speech ? `${speech.label} · ${speech.size_label}` : speechError ?? t("tools.checking")),
        select,
        speech ? el("span", { class: `tools-speech-state${speech.cached ? "" : " missing"}` }, t(speech.cached ? "tools.speechCached" : "tools.speechMissing")) : null,
        speech && !speech.cached ? button(t("tools.download"), () => void download(), { id: "tools-speech-download", attrs: { disabled: busy } }) : null,
      ),
      resultView(speechResult, "", DOWNLOAD_WORDS),
    );
  };

  const drawAll = () => {
    drawRows();
    drawSpeech();
  };
  live.redraw(drawAll);

  // The tools and whether the package manager is there come together, so a run decides on both
  // as they were at the same moment.
  let loads = 0;
  const loadTools = async () => {
    const mine = ++loads;
    try {
      const [found, brew] = await Promise.all([commands.detect(), commands.brewPresent()]);
      if (destroyed || mine !== loads) return;
      statuses = found;
      brewPresent = brew;
      loadError = undefined;
      for (const id of [...chosen]) if (!found.some((s) => s.id === id && installable(s))) chosen.delete(id);
    } catch (error) {
      if (destroyed || mine !== loads) return;
      loadError = errorText(error);
    }
    drawRows();
  };
  let speechLoads = 0;
  const loadSpeech = async () => {
    const mine = ++speechLoads;
    try {
      const answer = await commands.speechModel(quality);
      if (destroyed || mine !== speechLoads) return;
      speech = answer;
      speechError = undefined;
    } catch (error) {
      if (destroyed || mine !== speechLoads) return;
      speech = undefined;
      speechError = errorText(error);
    }
    drawSpeech();
  };

  const healthCheck = async () => {
    doctoring = true;
    drawActions();
    status.set("tools.doctorRunning");
    try {
      const answer = await commands.doctor();
      if (destroyed) return;
      reports.clear();
      for (const report of answer) reports.set(report.id, report);
      const count = (state: DoctorReport["state"]) => answer.filter((r) => r.state === state).length;
      const counts = { ok: count("ok"), missing: count("missing"), broken: count("broken") };
      status.set("tools.doctorSummary", counts);
    } catch (error) {
      if (!destroyed) status.raw(errorText(error));
    } finally {
      doctoring = false;
    }
    if (!destroyed) drawRows();
  };

  const record = (step: InstallStep) => {
    if (step.kind === "system") system = { outcome: step.outcome };
    else if (step.kind === "start") results.set(step.id, { running: true });
    else if (step.kind === "tool") results.set(step.id, { outcome: step.outcome });
    else if (step.id === null) system = { error: step.error };
    else results.set(step.id, { error: step.error });
    if (!destroyed) drawRows();
  };

  const installChosen = async () => {
    if (!statuses) return;
    // In the table's order, whatever order they were ticked in.
    const ids = statuses.filter((s) => chosen.has(s.id) && installable(s)).map((s) => s.id);
    if (ids.length === 0) return;
    const ran = await gate.run(async () => {
      system = undefined;
      for (const id of ids) results.delete(id);
      status.set("tools.installingSelected");
      const tried = await runInstalls(ids, brewPresent, commands, record);
      chosen.clear();
      if (!destroyed) status.set(tried ? "tools.runDone" : "tools.systemStopped");
    });
    if (!ran) status.set("tools.busy");
  };

  const download = async () => {
    const asked = quality;
    const ran = await gate.run(async () => {
      speechResult = { running: true };
      drawSpeech();
      try {
        speechResult = { outcome: await commands.downloadSpeechModel(asked) };
      } catch (error) {
        speechResult = { error: errorText(error) };
      }
    });
    if (!ran) status.set("tools.busy");
  };

  // Any install or download of the page, this section's or a notice's: controls wait while it
  // runs, and afterwards the tools and the model are asked for again.
  const stopGate = gate.subscribe((busy) => {
    if (destroyed) return;
    drawAll();
    if (!busy) {
      void loadTools();
      void loadSpeech();
    }
  });

  drawAll();
  void loadTools();
  void loadSpeech();

  return {
    element: root,
    destroy: () => {
      destroyed = true;
      stopLog();
      stopGate();
      live.dispose();
      root.remove();
    },
  };
}
