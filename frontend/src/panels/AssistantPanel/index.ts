import { invoke, listen } from "../../ipc";
import { button, el } from "../../ui/dom";
import { errorText } from "../../base/native";
import type { PanelHost, PanelInstance } from "../api";
import {
  allowlistFromText,
  inboxPathOf,
  localTime,
  newTaskId,
  progressFrom,
  scheduleText,
  taskFromForm,
  type AssistantTask,
  type CliStatus,
  type PendingSend,
  type TaskForm,
  weekdayName,
} from "./model";
import { t } from "../../base/i18n";
import type { TextKey } from "../../base/lang/en";
import { LiveTexts } from "../../base/liveTexts";
import "./style.css";
import { frame } from "../../base/page";

const inboxPath = () => inboxPathOf(frame()?.settings.settings);

// The assistant's scheduled tasks: the list with schedule, switch, last run and its result;
// a form for a new task; drafts waiting for approval; the e-mail allow-list; the agent CLIs
// found on this machine and the Gemini key (typed in, never shown back). Every command error
// shows in its own section with the app's text.

const REFRESH_MS = 15_000;

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  const tx = new LiveTexts();
  const status = el("p", { class: "assistant-status", role: "status" });
  const progress = el("p", { class: "assistant-progress", hidden: true });
  const tasksBox = el("div", { class: "assistant-tasks", id: "assistant-tasks" });
  const formBox = el("form", { class: "assistant-form", id: "assistant-form" });
  const pendingBox = el("div", { class: "assistant-pending", id: "assistant-pending" });
  const allowBox = el("div", { class: "assistant-allow" });
  const agentsBox = el("div", { class: "assistant-agents", id: "assistant-agents" });
  const keyBox = el("div", { class: "assistant-key" });
  const section = (title: TextKey, ...children: HTMLElement[]) =>
    el("section", null, el("h3", null, tx.node(title)), ...children);
  container.append(
    el(
      "div",
      { class: "assistant-panel", id: "assistant-panel" },
      status,
      progress,
      section("asst.tasks", tasksBox),
      section("asst.newTask", formBox),
      section("asst.waiting", pendingBox),
      section("asst.allowList", allowBox),
      section("asst.agents", agentsBox, keyBox),
    ),
  );

  const say = (text: string, error = false) => {
    status.textContent = text;
    status.classList.toggle("error", error);
  };
  const attempt = async <T>(work: () => Promise<T>): Promise<T | undefined> => {
    try {
      return await work();
    } catch (error) {
      say(errorText(error), true);
      return undefined;
    }
  };

  let tasks: AssistantTask[] = [];
  let pending: PendingSend[] = [];
  let clis: CliStatus[] = [];
  const running = new Set<string>();

  const renderTasks = () => {
    if (tasks.length === 0) {
      tasksBox.replaceChildren(el("p", { class: "assistant-empty" }, t("asst.noTasks")));
      return;
    }
    tasksBox.replaceChildren(
      ...tasks.map((task) => {
        const toggle = el("input", {
          type: "checkbox",
          title: task.enabled ? t("asst.enabled") : t("asst.disabled"),
          attrs: { "aria-label": t("asst.enabledFor", { title: task.title }) },
          on: { change: () => void setEnabled(task, toggle.checked) },
        });
        toggle.checked = task.enabled;
        const last = task.lastRun;
        const result = last
          ? el(
              "div",
              { class: `assistant-result ${last.ok ? "ok" : "failed"}`, dataset: { task: task.id } },
              el("span", { class: "assistant-when" }, `${last.ok ? "✓" : "✗"} ${localTime(last.at)}${last.wrote ? t("asst.changedFiles") : ""}`),
              el("pre", null, last.summary),
            )
          : el("div", { class: "assistant-result none" }, t("asst.notRun"));
        return el(
          "div",
          { class: "assistant-task", dataset: { id: task.id } },
          el(
            "div",
            { class: "assistant-task-head" },
            toggle,
            el("strong", null, task.title),
            el(
              "span",
              { class: "assistant-meta" },
              `${task.cli} · ${scheduleText(task.schedule)}${task.write ? t("asst.mayEdit") : ""}${task.emailTo ? ` · ✉ ${task.emailTo}` : ""}`,
            ),
          ),
          el("div", { class: "assistant-meta" }, task.nextRun ? t("asst.next", { when: localTime(task.nextRun) }) : t("asst.notScheduled")),
          result,
          el(
            "div",
            { class: "assistant-actions" },
            button(running.has(task.id) ? t("asst.running") : t("asst.runNow"), () => void runNow(task), {
              class: "assistant-run",
              attrs: { disabled: running.has(task.id) },
            }),
            button(t("asst.delete"), () => void remove(task), { class: "assistant-delete" }),
          ),
        );
      }),
    );
  };

  const renderPending = () => {
    if (pending.length === 0) {
      pendingBox.replaceChildren(el("p", { class: "assistant-empty" }, t("asst.noDrafts")));
      return;
    }
    pendingBox.replaceChildren(
      ...pending.map((draft) =>
        el(
          "div",
          { class: "assistant-draft", dataset: { id: draft.id } },
          el("div", null, el("strong", null, draft.subject), ` → ${draft.recipient}`),
          el("pre", null, draft.body),
          el(
            "div",
            { class: "assistant-actions" },
            button(t("asst.approve"), () => void approve(draft), { class: "assistant-approve" }),
            button(t("asst.reject"), () => void reject(draft), { class: "assistant-reject" }),
          ),
        ),
      ),
    );
  };

  const renderAgents = () => {
    agentsBox.replaceChildren(
      el(
        "ul",
        null,
        ...clis.map((cli) =>
          el(
            "li",
            { dataset: { cli: cli.id } },
            `${cli.id}: ${cli.installed ? t("asst.installed") : t("asst.notInstalled")}${cli.installed ? (cli.authed ? t("asst.setUp") : t("asst.notSetUp")) : ""}`,
          ),
        ),
      ),
    );
    const select = formBox.querySelector<HTMLSelectElement>("select[name=cli]");
    if (select && select.options.length === 0) {
      for (const cli of clis) select.append(el("option", { attrs: { value: cli.id } }, cli.id));
      const ready = clis.find((c) => c.installed && c.authed) ?? clis.find((c) => c.installed);
      if (ready) select.value = ready.id;
    }
  };

  const refresh = async () => {
    const [t, p, a, c, k] = await Promise.all([
      attempt(() => invoke<AssistantTask[]>("assistant_task_list", { inboxPath: inboxPath() })),
      attempt(() => invoke<PendingSend[]>("assistant_pending_list")),
      attempt(() => invoke<string[]>("assistant_allowlist_get")),
      attempt(() => invoke<CliStatus[]>("dispatch_available_clis")),
      attempt(() => invoke<boolean>("gemini_api_key_status")),
    ]);
    if (t) tasks = t;
    if (p) pending = p;
    if (c) clis = c;
    renderTasks();
    renderPending();
    renderAgents();
    if (a && document.activeElement !== allowText) allowText.value = a.join("\n");
    if (k !== undefined) keyStored = k;
    showKeyState();
  };

  const setEnabled = async (task: AssistantTask, enabled: boolean) => {
    const list = await attempt(() => invoke<AssistantTask[]>("assistant_task_set_enabled", { id: task.id, enabled, inboxPath: inboxPath() }));
    if (list) tasks = list;
    renderTasks();
  };
  const remove = async (task: AssistantTask) => {
    const list = await attempt(() => invoke<AssistantTask[]>("assistant_task_delete", { id: task.id, inboxPath: inboxPath() }));
    if (list) tasks = list;
    renderTasks();
  };
  const runNow = async (task: AssistantTask) => {
    running.add(task.id);
    renderTasks();
    say(t("asst.runningTask", { title: task.title }));
    const list = await attempt(() => invoke<AssistantTask[]>("assistant_task_run_now", { id: task.id, inboxPath: inboxPath() }));
    running.delete(task.id);
    if (list) {
      tasks = list;
      say(t("asst.finishedTask", { title: task.title }));
    }
    renderTasks();
  };
  const approve = async (draft: PendingSend) => {
    const list = await attempt(() => invoke<PendingSend[]>("assistant_pending_approve", { id: draft.id }));
    if (list) {
      pending = list;
      say(t("asst.sentTo", { recipient: draft.recipient }));
    }
    renderPending();
  };
  const reject = async (draft: PendingSend) => {
    const list = await attempt(() => invoke<PendingSend[]>("assistant_pending_reject", { id: draft.id }));
    if (list) pending = list;
    renderPending();
  };

  // ---- the new-task form ----
  const input = (name: string, props: Record<string, string> = {}) =>
    el("input", { attrs: { name, ...props } });
  const field = (label: TextKey, control: HTMLElement, name: string) =>
    el("label", { class: "assistant-field", dataset: { field: name } }, el("span", null, tx.node(label)), control);
  const title = input("title");
  const prompt = el("textarea", { attrs: { name: "prompt", rows: 3 } });
  const cwd = tx.placeholder(input("cwd"), "asst.folderPlaceholder");
  const cli = el("select", { attrs: { name: "cli" } });
  const write = el("input", { type: "checkbox", attrs: { name: "write" } });
  const kind = el(
    "select",
    { attrs: { name: "kind" } },
    ...(["interval", "daily", "weekly", "once"] as const).map((k) => el("option", { attrs: { value: k } }, tx.node(`asst.kind.${k}` as TextKey))),
  );
  const everyMins = input("everyMins", { type: "number", min: "1", value: "60" });
  const time = input("time", { value: "09:00", placeholder: "HH:MM" });
  const weekday = el(
    "select",
    { attrs: { name: "weekday" } },
    ...[0, 1, 2, 3, 4, 5, 6].map((day) => {
      const option = el("option", { attrs: { value: day } });
      tx.redraw(() => (option.textContent = weekdayName(day)));
      option.textContent = weekdayName(day);
      return option;
    }),
  );
  const onceAt = input("onceAt", { type: "datetime-local" });
  const emailTo = tx.placeholder(input("emailTo", { type: "email" }), "asst.optional");
  const formError = el("p", { class: "assistant-form-error", role: "alert" });
  const scheduleFields = {
    interval: field("asst.everyMins", everyMins, "everyMins"),
    time: field("asst.at", time, "time"),
    weekday: field("asst.on", weekday, "weekday"),
    once: field("asst.when", onceAt, "onceAt"),
  };
  const showScheduleFields = () => {
    scheduleFields.interval.hidden = kind.value !== "interval";
    scheduleFields.time.hidden = kind.value !== "daily" && kind.value !== "weekly";
    scheduleFields.weekday.hidden = kind.value !== "weekly";
    scheduleFields.once.hidden = kind.value !== "once";
  };
  kind.addEventListener("change", showScheduleFields);
  cwd.value = host.workspaceRoot() ?? "";
  formBox.append(
    field("asst.title", title, "title"),
    field("asst.prompt", prompt, "prompt"),
    field("asst.folder", cwd, "cwd"),
    field("asst.agent", cli, "cli"),
    field("asst.mayEditFiles", write, "write"),
    field("asst.schedule", kind, "kind"),
    scheduleFields.interval,
    scheduleFields.time,
    scheduleFields.weekday,
    scheduleFields.once,
    field("asst.emailTo", emailTo, "emailTo"),
    formError,
    el("button", { type: "submit", class: "assistant-save" }, tx.node("asst.save")),
  );
  showScheduleFields();
  formBox.addEventListener("submit", (event) => {
    event.preventDefault();
    const form: TaskForm = {
      title: title.value,
      prompt: prompt.value,
      cwd: cwd.value,
      cli: cli.value,
      write: write.checked,
      kind: kind.value as TaskForm["kind"],
      everyMins: everyMins.value,
      time: time.value,
      weekday: weekday.value,
      onceAt: onceAt.value,
      emailTo: emailTo.value,
    };
    const task = taskFromForm(form, newTaskId());
    if (typeof task === "string") {
      formError.textContent = task;
      return;
    }
    formError.textContent = "";
    void (async () => {
      const list = await attempt(() => invoke<AssistantTask[]>("assistant_task_upsert", { task, inboxPath: inboxPath() }));
      if (!list) return;
      tasks = list;
      renderTasks();
      title.value = "";
      prompt.value = "";
      say(t("asst.saved", { title: task.title }));
    })();
  });

  // ---- allow-list and key ----
  const allowText = tx.placeholder(el("textarea", { attrs: { rows: 3 } }), "asst.allowPlaceholder");
  allowBox.append(
    allowText,
    tx.text(button("", () =>
      void attempt(async () => {
        await invoke("assistant_allowlist_set", { recipients: allowlistFromText(allowText.value) });
        say(t("asst.allowSaved"));
      }),
    ), "asst.saveAllow"),
  );
  const keyState = el("p", { class: "assistant-key-state" });
  let keyStored: boolean | undefined;
  const showKeyState = () => {
    if (keyStored !== undefined) keyState.textContent = keyStored ? t("asst.keyStored") : t("asst.noKey");
  };
  const keyInput = el("input", {
    type: "password",
    attrs: { name: "geminiKey", autocomplete: "off" },
  });
  tx.placeholder(keyInput, "asst.keyPlaceholder");
  keyBox.append(
    keyState,
    keyInput,
    tx.text(button("", () =>
      void attempt(async () => {
        const stored = await invoke<boolean>("gemini_set_api_key", { apiKey: keyInput.value });
        keyInput.value = "";
        say(stored ? t("asst.keySaved") : t("asst.keyRemoved"));
        await refresh();
      }),
    ), "asst.setKey"),
    tx.text(button("", () =>
      void attempt(async () => {
        await invoke("gemini_clear_api_key");
        say(t("asst.keyRemoved"));
        await refresh();
      }),
    ), "asst.clearKey"),
  );

  // Streaming output of agent runs, as the dispatch reports it.
  const unlisten = listen("dispatch:progress", (payload) => {
    const p = progressFrom(payload);
    if (!p) return;
    progress.hidden = false;
    progress.textContent = t("asst.output", { bytes: p.bytes, tail: p.tail });
  });

  // What the panel draws from its data is drawn again in the new language; a passing status
  // line keeps the language it was said in.
  tx.redraw(() => {
    renderTasks();
    renderPending();
    renderAgents();
    showKeyState();
  });

  void refresh();
  const timer = window.setInterval(() => void refresh(), REFRESH_MS);
  return {
    destroy() {
      window.clearInterval(timer);
      tx.dispose();
      unlisten();
    },
    focus() {
      title.focus();
    },
  };
}
