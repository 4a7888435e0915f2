import { invoke, listen } from "../../ipc";
import { button, el } from "../../ui/dom";
import { errorText } from "../../base/native";
import { Debouncer } from "../../base/timers";
import { viewApi } from "../../base/viewApi";
import { page } from "../../base/page";
import type { PanelHost, PanelInstance } from "../api";
import { AiWrites, oversizedNote } from "./aiWrites";
import { afterPaint, captureRegionPixels, dragRegion } from "./capture";
import {
  AGENT_SCOPES,
  SCOPE_KEYS,
  scopeLabel,
  hyperframesLine,
  hyperframesPending,
  memoReadByAgent,
  providerLine,
  providerScope,
  scopeFrom,
  type HyperframesResult,
  type MemoState,
  type ProviderStatus,
  type ScopeFlags,
} from "./model";
import { pushRegions, regionStore, sendToPad } from "./regions";
import { t } from "../../base/i18n";
import type { TextKey } from "../../base/lang/en";
import { LiveTexts } from "../../base/liveTexts";
import "./style.css";

// The right sidebar's agent section: what this window shows agents (captured regions and the
// scope switches), the memo the person leaves for them, prompts that let an agent change files
// with one-click undo, the agent CLIs that carry this app's MCP entry, and the HyperFrames
// project's state. Everything an agent or a file supplies is shown as text.

const SETTINGS_POLL_MS = 4000;
const HYPERFRAMES_POLL_MS = 2500;
const MEMO_SAVE_MS = 600;

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  const root = host.workspaceRoot();
  const tx = new LiveTexts();
  const cleanups: (() => void)[] = [() => tx.dispose()];
  const visible = () => document.visibilityState === "visible" && container.isConnected && !container.closest("[hidden]");
  const section = (title: TextKey, id: string, ...children: (HTMLElement | null)[]) =>
    el("section", { class: "agent-section", id }, el("h3", null, tx.node(title)), ...children);

  // --- regions ----------------------------------------------------------------------------
  const regionError = el("p", { class: "agent-error", role: "alert", hidden: true });
  const regionList = el("ul", { class: "agent-regions", id: "agent-regions" });
  const captureButton = tx.title(tx.text(button("", () => void captureRegion(), {
    class: "agent-capture",
    id: "agent-capture-region",
  }), "agent.capture"), "agent.captureTitle");
  const clearButton = tx.text(button("", () => {
    regionStore.clear();
    void pushRegions(invoke, regionStore);
  }, { class: "agent-clear-regions" }), "agent.clear");

  const renderRegions = () => {
    const regions = regionStore.regions;
    clearButton.hidden = regions.length === 0;
    if (regions.length === 0) {
      regionList.replaceChildren(el("li", { class: "agent-empty" }, t("agent.noRegions")));
      return;
    }
    regionList.replaceChildren(
      ...regions.map((region) =>
        el(
          "li",
          { class: "agent-region", dataset: { id: region.id, index: String(region.index) } },
          el("img", { class: "agent-region-thumb", attrs: { src: `data:image/png;base64,${region.base64}`, alt: t("agent.region", { index: region.index }) } }),
          el(
            "div",
            { class: "agent-region-meta" },
            el("strong", null, t("agent.region", { index: region.index })),
            el("span", { class: "agent-muted" }, `${region.source} · ${region.width}×${region.height}`),
          ),
          button(t("pad.send"), () => {
            sendToPad(invoke, region).then(
              (seq) => host.notice(t("pad.sent", { seq })),
              (error) => host.notice(t("pad.failed", { error: errorText(error) })),
            );
          }, { class: "agent-region-pad" }),
          button("×", () => {
            if (regionStore.remove(region.id)) void pushRegions(invoke, regionStore);
          }, { class: "agent-region-remove", title: t("agent.removeRegion", { index: region.index }), attrs: { "aria-label": t("agent.removeRegion", { index: region.index }) } }),
        ),
      ),
    );
  };
  cleanups.push(regionStore.subscribe(renderRegions));

  let capturing = false;
  const captureRegion = async () => {
    const area = page()?.layout.panes;
    if (capturing || !area || area.getBoundingClientRect().width === 0) {
      if (!capturing) showError(regionError, t("agent.openDocFirst"));
      return;
    }
    capturing = true;
    captureButton.setAttribute("aria-pressed", "true");
    regionError.hidden = true;
    try {
      const rect = await dragRegion(area);
      if (!rect) return;
      await afterPaint();
      const picture = await captureRegionPixels(rect);
      regionStore.add(picture, activeTabTitle(), rect);
      await pushRegions(invoke, regionStore);
      window.dispatchEvent(new CustomEvent("corvane:user-action:region_captured", { detail: { ...rect } }));
    } catch (error) {
      showError(regionError, t("agent.captureFailed", { error: errorText(error) }));
    } finally {
      capturing = false;
      captureButton.removeAttribute("aria-pressed");
    }
  };

  // --- scope switches ---------------------------------------------------------------------
  let scope: ScopeFlags | undefined;
  const scopeError = el("p", { class: "agent-error", role: "alert", hidden: true });
  const scopeBox = el("div", { class: "agent-scope", id: "agent-scope" });
  const renderScope = () => {
    if (!scope) return;
    const flags = scope;
    scopeBox.replaceChildren(
      ...SCOPE_KEYS.map((key) => {
        const box = el("input", {
          type: "checkbox",
          dataset: { scope: key },
          on: { change: () => void setScope({ ...flags, [key]: box.checked }) },
        });
        box.checked = flags[key];
        return el("label", { class: "agent-switch" }, box, scopeLabel(key));
      }),
    );
  };
  const setScope = async (next: ScopeFlags) => {
    scope = next;
    renderScope();
    try {
      await invoke("mcp_bridge_set_scope", { scope: next });
      scopeError.hidden = true;
    } catch (error) {
      showError(scopeError, errorText(error));
    }
  };
  invoke("mcp_bridge_get_scope")
    .then((value) => {
      scope = scopeFrom(value);
      renderScope();
    })
    .catch((error) => showError(scopeError, errorText(error)));

  // --- memo -------------------------------------------------------------------------------
  let memo: MemoState | undefined;
  let consumed = false;
  const memoArea = tx.label(tx.placeholder(el("textarea", {
    class: "agent-memo-text",
    id: "agent-memo",
    attrs: { rows: 4 },
  }), "agent.memoPlaceholder"), "agent.memoLabel");
  const memoMark = el("span", { class: "agent-memo-mark", id: "agent-memo-mark" });
  const memoError = el("p", { class: "agent-error", role: "alert", hidden: true });
  const renderMemoMark = () => {
    const read = consumed || memoReadByAgent(memo);
    memoMark.textContent = read ? t("agent.memoRead") : memo && memo.current.trim() !== "" ? t("agent.memoUnread") : "";
    memoMark.classList.toggle("read", read);
  };
  const memoSaver = new Debouncer(MEMO_SAVE_MS, () => void saveMemo());
  const saveMemo = async () => {
    if (!root) return;
    try {
      memo = (await invoke("workspace_memo_set", { workspaceRoot: root, text: memoArea.value })) as MemoState;
      consumed = false;
      memoError.hidden = true;
    } catch (error) {
      showError(memoError, errorText(error));
    }
    renderMemoMark();
  };
  memoArea.addEventListener("input", () => memoSaver.trigger());
  const loadMemo = async () => {
    if (!root) return;
    try {
      memo = (await invoke("workspace_memo_get", { workspaceRoot: root })) as MemoState;
      if (!memoSaver.pending && document.activeElement !== memoArea) memoArea.value = memo.current;
    } catch (error) {
      showError(memoError, errorText(error));
    }
    renderMemoMark();
  };
  const archiveMemo = async () => {
    if (!root) return;
    memoSaver.cancel();
    try {
      memo = (await invoke("workspace_memo_archive", { workspaceRoot: root })) as MemoState;
      memoArea.value = memo.current;
      consumed = false;
    } catch (error) {
      showError(memoError, errorText(error));
    }
    renderMemoMark();
  };
  cleanups.push(
    listen<unknown>("corvane:memo-consumed", (payload) => {
      if (typeof payload !== "string" || payload !== root) return;
      consumed = true;
      renderMemoMark();
      void loadMemo();
    }),
  );
  memoArea.disabled = !root;
  void loadMemo();

  // --- AI writes --------------------------------------------------------------------------
  const writesBox = el("div", { class: "agent-writes", id: "agent-writes" });
  const promptArea = tx.label(tx.placeholder(el("textarea", {
    class: "agent-prompt",
    id: "agent-write-prompt",
    attrs: { rows: 3 },
  }), "agent.promptPlaceholder"), "agent.promptLabel");
  const cliSelect = tx.label(el("select", { class: "agent-cli" }), "agent.agent");
  for (const cli of ["claude", "codex", "gemini"]) cliSelect.append(el("option", { attrs: { value: cli } }, cli));
  const writes = new AiWrites(invoke, listen, () => renderWrites());
  cliSelect.addEventListener("change", () => writes.setCli(cliSelect.value));
  const renderWrites = () => {
    const s = writes.state;
    const running = s.phase.kind === "running";
    const children: (HTMLElement | null)[] = [];
    children.push(
      el(
        "div",
        { class: "agent-row" },
        button(t("agent.undo"), () => void writes.undo(), { class: "agent-undo", attrs: { disabled: !s.history?.can_undo || running } }),
        button(t("agent.redo"), () => void writes.redo(), { class: "agent-redo", attrs: { disabled: !s.history?.can_redo || running } }),
        s.history ? el("span", { class: "agent-muted" }, t("agent.undoSteps", { count: s.history.undo_depth })) : null,
      ),
    );
    if (s.needsGit) {
      children.push(
        el(
          "div",
          { class: "agent-git-offer", id: "agent-git-offer", dataset: { state: s.needsGit } },
          el(
            "p",
            null,
            s.needsGit === "norepo"
              ? t("agent.noRepo")
              : t("agent.noCommit"),
          ),
          s.keptPrompt ? el("p", { class: "agent-muted" }, t("agent.promptKept")) : null,
          button(s.settingUpGit ? t("agent.settingUpGit") : t("agent.setUpGit"), () => void writes.setUpGit(), {
            class: "agent-git-setup",
            attrs: { disabled: s.settingUpGit },
          }),
        ),
      );
    }
    const phase = s.phase;
    if (phase.kind === "running")
      children.push(el("pre", { class: "agent-progress" }, phase.tail === "" ? t("agent.working", { bytes: phase.bytes }) : phase.tail));
    if (phase.kind === "cancelled") children.push(el("p", { class: "agent-muted" }, t("agent.cancelled")));
    if (phase.kind === "failed") children.push(el("p", { class: "agent-error" }, phase.error));
    if (phase.kind === "done") {
      const note = oversizedNote(phase.result);
      children.push(
        el(
          "div",
          { class: "agent-write-result" },
          el("pre", { class: "agent-answer" }, phase.result.result),
          phase.result.diff === ""
            ? el("p", { class: "agent-muted" }, t("agent.noChanges"))
            : el("pre", { class: "agent-diff", id: "agent-diff" }, ...diffLines(phase.result.diff)),
          note ? el("p", { class: "agent-muted" }, note) : null,
        ),
      );
    }
    if (s.error) children.push(el("p", { class: "agent-error" }, s.error));
    writesBox.replaceChildren(
      ...children.filter((c): c is HTMLElement => c !== null),
      promptArea,
      el(
        "div",
        { class: "agent-row" },
        cliSelect,
        running
          ? button(t("agent.stop"), () => void writes.cancel(), { class: "agent-write-stop" })
          : button(t("agent.run"), () => void runPrompt(), { class: "agent-write-run", attrs: { disabled: !root } }),
      ),
    );
  };
  const runPrompt = async () => {
    const text = promptArea.value;
    await writes.run(text);
    if (writes.state.phase.kind === "done") promptArea.value = "";
  };
  promptArea.disabled = !root;
  renderWrites();
  void writes.setWorkspace(root);
  invoke("dispatch_available_clis")
    .then((value) => {
      if (!Array.isArray(value)) return;
      const installed = value.find((c) => c && typeof c === "object" && (c as { installed?: unknown }).installed === true) as
        | { id?: unknown }
        | undefined;
      if (installed && typeof installed.id === "string" && [...cliSelect.options].some((o) => o.value === installed.id)) {
        cliSelect.value = installed.id;
        writes.setCli(installed.id);
      }
    })
    .catch(() => undefined);

  // --- agent settings ---------------------------------------------------------------------
  const settingsBox = el("ul", { class: "agent-providers", id: "agent-providers" });
  const portLine = el("p", { class: "agent-muted", id: "agent-port" });
  const settingsError = el("p", { class: "agent-error", role: "alert", hidden: true });
  let rows: ProviderStatus[] = [];
  // undefined until the app answered.
  let bridgePort: number | null | undefined;
  const showPort = () => {
    if (bridgePort !== undefined) portLine.textContent = bridgePort !== null ? t("agent.bridgePort", { port: bridgePort }) : t("agent.noBridge");
  };
  const renderSettings = () => {
    settingsBox.replaceChildren(
      ...rows.map((row) => {
        const scopeSelect = row.installed
          ? el(
              "select",
              {
                class: "agent-provider-scope",
                attrs: { "aria-label": t("agent.scopeFor", { name: row.label }) },
                on: { change: () => void settingsCall("mcp_install", { provider: row.provider, scope: scopeSelect!.value }) },
              },
              ...AGENT_SCOPES.map((s) => el("option", { attrs: { value: s } }, t(`agent.scope.${s}`))),
            )
          : null;
        if (scopeSelect) scopeSelect.value = providerScope(row);
        return el(
          "li",
          { class: "agent-provider", dataset: { provider: row.provider } },
          el("span", { class: `agent-dot${row.installed ? " on" : ""}`, attrs: { "aria-label": row.installed ? t("agent.connected") : t("agent.notConnected") } }),
          el("div", { class: "agent-provider-text" }, el("strong", null, row.label), el("span", { class: "agent-muted" }, providerLine(row))),
          scopeSelect,
          row.installed
            ? button(t("agent.disconnect"), () => void settingsCall("mcp_uninstall", { provider: row.provider }), { class: "agent-disconnect" })
            : button(t("agent.connect"), () => void settingsCall("mcp_install", { provider: row.provider }), { class: "agent-connect" }),
        );
      }),
    );
  };
  const loadSettings = async () => {
    const [port, status] = await Promise.allSettled([invoke("mcp_bridge_port"), invoke("mcp_list_status")]);
    if (port.status === "fulfilled")
      bridgePort = typeof port.value === "number" ? port.value : null;
    showPort();
    if (status.status === "fulfilled" && Array.isArray(status.value)) {
      rows = status.value as ProviderStatus[];
      renderSettings();
    } else if (status.status === "rejected") showError(settingsError, errorText(status.reason));
  };
  const settingsCall = async (cmd: string, args: Record<string, unknown>) => {
    try {
      await invoke(cmd, args);
      settingsError.hidden = true;
    } catch (error) {
      showError(settingsError, errorText(error));
    }
    await loadSettings();
  };
  void loadSettings();
  const settingsTimer = window.setInterval(() => {
    if (visible()) void loadSettings();
  }, SETTINGS_POLL_MS);
  cleanups.push(() => window.clearInterval(settingsTimer));

  // --- HyperFrames ------------------------------------------------------------------------
  const hyperLine = el("p", { class: "agent-hyperframes", id: "agent-hyperframes", hidden: true });
  let hyperTimer: number | undefined;
  let lastHyper: HyperframesResult | undefined;
  let alive = true;
  const detect = async () => {
    hyperTimer = undefined;
    if (!root) return;
    let result: HyperframesResult | undefined;
    try {
      result = (await invoke("mcp_bridge_detect_hyperframes", { root })) as HyperframesResult;
    } catch {
      result = undefined;
    }
    if (!alive) return;
    lastHyper = result;
    const line = hyperframesLine(result);
    hyperLine.hidden = line === undefined;
    hyperLine.textContent = line ?? "";
    if (result?.pairs?.length) hyperLine.title = result.pairs.map((p) => `${p.stem}: ${p.output}`).join("\n");
    if (hyperframesPending(result)) hyperTimer = window.setTimeout(() => void detect(), HYPERFRAMES_POLL_MS);
  };
  void detect();
  cleanups.push(() => {
    alive = false;
    if (hyperTimer !== undefined) window.clearTimeout(hyperTimer);
  });

  // --- layout -----------------------------------------------------------------------------
  container.append(
    el(
      "div",
      { class: "agent-sidebar", id: "agent-sidebar" },
      section(
        "agent.context",
        "agent-context",
        el("div", { class: "agent-row" }, captureButton, clearButton),
        regionError,
        regionList,
        el("h4", null, tx.node("agent.mayRead")),
        scopeBox,
        scopeError,
        hyperLine,
      ),
      section(
        "agent.memo",
        "agent-memo-section",
        memoArea,
        el("div", { class: "agent-row" }, memoMark, tx.text(button("", () => void archiveMemo(), { class: "agent-memo-archive", attrs: { disabled: !root } }), "agent.archive")),
        memoError,
      ),
      section("agent.writes", "agent-writes-section", writesBox),
      section("agent.settings", "agent-settings", portLine, settingsBox, settingsError),
    ),
  );
  renderRegions();
  // Lists and lines drawn from the app's answers are drawn again in the new language.
  tx.redraw(() => {
    renderRegions();
    renderScope();
    renderMemoMark();
    renderWrites();
    renderSettings();
    showPort();
    const line = hyperframesLine(lastHyper);
    if (line !== undefined) hyperLine.textContent = line;
  });

  const onVisible = () => {
    if (visible()) void loadSettings();
  };
  document.addEventListener("visibilitychange", onVisible);
  cleanups.push(() => document.removeEventListener("visibilitychange", onVisible));

  return {
    destroy() {
      if (memoSaver.pending) {
        memoSaver.cancel();
        void saveMemo();
      }
      writes.dispose();
      for (const cleanup of cleanups) cleanup();
    },
    focus() {
      captureButton.focus();
    },
  };
}

function showError(node: HTMLElement, text: string): void {
  node.textContent = text;
  node.hidden = false;
}

// The title of the active tab: the focused pane's tab.
function activeTabTitle(): string {
  const api = viewApi();
  if (!api) return "";
  const pane = api.panes().find((p) => p.focused) ?? api.panes()[0];
  const tab = api.tabs().find((t) => t.id === pane?.tabId);
  return tab?.title ?? "";
}

// Diff lines as text, each marked for its colour.
function diffLines(diff: string): HTMLElement[] {
  return diff.split("\n").map((line) => {
    const kind = line.startsWith("+") && !line.startsWith("+++") ? "add" : line.startsWith("-") && !line.startsWith("---") ? "del" : line.startsWith("@@") ? "hunk" : "ctx";
    return el("span", { class: `diff-${kind}` }, `${line}\n`);
  });
}
