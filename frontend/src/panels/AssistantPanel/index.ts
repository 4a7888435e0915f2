import { invoke, listen } from "../../ipc";
import { button, el } from "../../ui/dom";
import { errorText } from "../../app/native";
import type { PanelHost, PanelInstance } from "../../app/panels";
import {
  allowlistFromText,
  localTime,
  newTaskId,
  progressFrom,
  scheduleText,
  taskFromForm,
  type AssistantTask,
  type CliStatus,
  type PendingSend,
  type TaskForm,
} from "./model";
import "./style.css";

// The assistant's scheduled tasks: the list with schedule, switch, last run and its result;
// a form for a new task; drafts waiting for approval; the e-mail allow-list; the agent CLIs
// found on this machine and the Gemini key (typed in, never shown back). Every command error
// shows in its own section with the app's text.

const REFRESH_MS = 15_000;

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  const status = el("p", { class: "assistant-status", role: "status" });
  const progress = el("p", { class: "assistant-progress", hidden: true });
  const tasksBox = el("div", { class: "assistant-tasks", id: "assistant-tasks" });
  const formBox = el("form", { class: "assistant-form", id: "assistant-form" });
  const pendingBox = el("div", { class: "assistant-pending", id: "assistant-pending" });
  const allowBox = el("div", { class: "assistant-allow" });
  const agentsBox = el("div", { class: "assistant-agents", id: "assistant-agents" });
  const keyBox = el("div", { class: "assistant-key" });
  const section = (title: string, ...children: HTMLElement[]) =>
    el("section", null, el("h3", null, title), ...children);
  container.append(
    el(
      "div",
      { class: "assistant-panel", id: "assistant-panel" },
      status,
      progress,
      section("Tasks", tasksBox),
      section("New task", formBox),
      section("Waiting for approval", pendingBox),
      section("E-mail allow-list", allowBox),
      section("Agents", agentsBox, keyBox),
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
      tasksBox.replaceChildren(el("p", { class: "assistant-empty" }, "No tasks yet."));
      return;
    }
    tasksBox.replaceChildren(
      ...tasks.map((task) => {
        const toggle = el("input", {
          type: "checkbox",
          title: task.enabled ? "Enabled" : "Disabled",
          attrs: { "aria-label": `Enabled: ${task.title}` },
          on: { change: () => void setEnabled(task, toggle.checked) },
        });
        toggle.checked = task.enabled;
        const last = task.lastRun;
        const result = last
          ? el(
              "div",
              { class: `assistant-result ${last.ok ? "ok" : "failed"}`, dataset: { task: task.id } },
              el("span", { class: "assistant-when" }, `${last.ok ? "✓" : "✗"} ${localTime(last.at)}${last.wrote ? " · changed files" : ""}`),
              el("pre", null, last.summary),
            )
          : el("div", { class: "assistant-result none" }, "Not run yet.");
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
              `${task.cli} · ${scheduleText(task.schedule)}${task.write ? " · may edit" : ""}${task.emailTo ? ` · ✉ ${task.emailTo}` : ""}`,
            ),
          ),
          el("div", { class: "assistant-meta" }, task.nextRun ? `next ${localTime(task.nextRun)}` : "not scheduled"),
          result,
          el(
            "div",
            { class: "assistant-actions" },
            button(running.has(task.id) ? "Running…" : "Run now", () => void runNow(task), {
              class: "assistant-run",
              attrs: { disabled: running.has(task.id) },
            }),
            button("Delete", () => void remove(task), { class: "assistant-delete" }),
          ),
        );
      }),
    );
  };

  const renderPending = () => {
    if (pending.length === 0) {
      pendingBox.replaceChildren(el("p", { class: "assistant-empty" }, "No drafts."));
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
            button("Approve and send", () => void approve(draft), { class: "assistant-approve" }),
            button("Reject", () => void reject(draft), { class: "assistant-reject" }),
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
            `${cli.id}: ${cli.installed ? "installed" : "not installed"}${cli.installed ? (cli.authed ? ", set up" : ", not set up") : ""}`,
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
      attempt(() => invoke<AssistantTask[]>("assistant_task_list")),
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
    if (k !== undefined) keyState.textContent = k ? "A Gemini key is stored." : "No Gemini key stored.";
  };

  const setEnabled = async (task: AssistantTask, enabled: boolean) => {
    const list = await attempt(() => invoke<AssistantTask[]>("assistant_task_set_enabled", { id: task.id, enabled }));
    if (list) tasks = list;
    renderTasks();
  };
  const remove = async (task: AssistantTask) => {
    const list = await attempt(() => invoke<AssistantTask[]>("assistant_task_delete", { id: task.id }));
    if (list) tasks = list;
    renderTasks();
  };
  const runNow = async (task: AssistantTask) => {
    running.add(task.id);
    renderTasks();
    say(`Running “${task.title}”…`);
    const list = await attempt(() => invoke<AssistantTask[]>("assistant_task_run_now", { id: task.id }));
    running.delete(task.id);
    if (list) {
      tasks = list;
      say(`“${task.title}” finished.`);
    }
    renderTasks();
  };
  const approve = async (draft: PendingSend) => {
    const list = await attempt(() => invoke<PendingSend[]>("assistant_pending_approve", { id: draft.id }));
    if (list) {
      pending = list;
      say(`Sent to ${draft.recipient}.`);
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
  const field = (label: string, control: HTMLElement, name: string) =>
    el("label", { class: "assistant-field", dataset: { field: name } }, el("span", null, label), control);
  const title = input("title");
  const prompt = el("textarea", { attrs: { name: "prompt", rows: 3 } });
  const cwd = input("cwd", { placeholder: "workspace folder" });
  const cli = el("select", { attrs: { name: "cli" } });
  const write = el("input", { type: "checkbox", attrs: { name: "write" } });
  const kind = el(
    "select",
    { attrs: { name: "kind" } },
    ...(["interval", "daily", "weekly", "once"] as const).map((k) => el("option", { attrs: { value: k } }, k)),
  );
  const everyMins = input("everyMins", { type: "number", min: "1", value: "60" });
  const time = input("time", { value: "09:00", placeholder: "HH:MM" });
  const weekday = el(
    "select",
    { attrs: { name: "weekday" } },
    ...["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"].map((d, i) =>
      el("option", { attrs: { value: i } }, d),
    ),
  );
  const onceAt = input("onceAt", { type: "datetime-local" });
  const emailTo = input("emailTo", { type: "email", placeholder: "optional" });
  const formError = el("p", { class: "assistant-form-error", role: "alert" });
  const scheduleFields = {
    interval: field("Every (minutes)", everyMins, "everyMins"),
    time: field("At", time, "time"),
    weekday: field("On", weekday, "weekday"),
    once: field("When", onceAt, "onceAt"),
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
    field("Title", title, "title"),
    field("Prompt", prompt, "prompt"),
    field("Folder", cwd, "cwd"),
    field("Agent", cli, "cli"),
    field("May edit files (needs git)", write, "write"),
    field("Schedule", kind, "kind"),
    scheduleFields.interval,
    scheduleFields.time,
    scheduleFields.weekday,
    scheduleFields.once,
    field("E-mail result to", emailTo, "emailTo"),
    formError,
    el("button", { type: "submit", class: "assistant-save" }, "Save task"),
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
      const list = await attempt(() => invoke<AssistantTask[]>("assistant_task_upsert", { task }));
      if (!list) return;
      tasks = list;
      renderTasks();
      title.value = "";
      prompt.value = "";
      say(`Saved “${task.title}”.`);
    })();
  });

  // ---- allow-list and key ----
  const allowText = el("textarea", { attrs: { rows: 3, placeholder: "one address or @domain per line" } });
  allowBox.append(
    allowText,
    button("Save allow-list", () =>
      void attempt(async () => {
        await invoke("assistant_allowlist_set", { recipients: allowlistFromText(allowText.value) });
        say("Allow-list saved.");
      }),
    ),
  );
  const keyState = el("p", { class: "assistant-key-state" });
  const keyInput = el("input", {
    type: "password",
    attrs: { name: "geminiKey", autocomplete: "off", placeholder: "Gemini API key" },
  });
  keyBox.append(
    keyState,
    keyInput,
    button("Set key", () =>
      void attempt(async () => {
        const stored = await invoke<boolean>("gemini_set_api_key", { apiKey: keyInput.value });
        keyInput.value = "";
        say(stored ? "Gemini key stored." : "Gemini key removed.");
        await refresh();
      }),
    ),
    button("Clear key", () =>
      void attempt(async () => {
        await invoke("gemini_clear_api_key");
        say("Gemini key removed.");
        await refresh();
      }),
    ),
  );

  // Streaming output of agent runs, as the dispatch reports it.
  const unlisten = listen("dispatch:progress", (payload) => {
    const p = progressFrom(payload);
    if (!p) return;
    progress.hidden = false;
    progress.textContent = `Agent output: ${p.bytes} bytes — ${p.tail}`;
  });

  void refresh();
  const timer = window.setInterval(() => void refresh(), REFRESH_MS);
  return {
    destroy() {
      window.clearInterval(timer);
      unlisten();
    },
    focus() {
      title.focus();
    },
  };
}
