import { listen, windowLabel } from "../../ipc";
import { button, el, replaceChildren } from "../../ui/dom";
import { t, translations } from "../../base/i18n";
import { errorText } from "../../base/native";
import { saveDialog } from "../../base/shell";
import { RestoreGuard } from "../../base/backups";
import {
  FEEDBACK_LIMIT,
  ProgressBar,
  charCount,
  confirmPositions,
  confirmed,
  feedbackCommands,
  megabytes,
  printPage,
  relayCommands,
  relayCredential,
  syncCommands,
  type RelayProgress,
  type RemoteSnap,
  type RemoteWorkspace,
} from "../../base/relay";
import "./sync.css";

// Settings ▸ Sync: the sync key (create a recovery phrase, confirm four of its words, keep it as
// a file, a printed page or a mail; import a phrase; forget the key), the relay's credential for
// this window and the workspaces the relay holds. The Backups section gains the relay's versions
// of the workspace (push, pull, workspace state) and About the feedback form. The phrase lives
// only in this section's memory while it is shown; relay ids, error texts and the words go into
// the page as text.

export interface SyncSection {
  destroy(): void;
}

interface Shown {
  words: string[];
  positions: number[];
  typed: string[];
  confirmed: boolean;
  mailTo: string;
}

const when = (secs: number) => (secs > 0 ? new Date(secs * 1000).toLocaleString(translations.current) : "—");

export function mountSync(page: HTMLElement, workspaceRoot: () => string | undefined): SyncSection {
  const box = el("div", { class: "sync", id: "sync-section" });
  page.append(box);
  let hasKey: boolean | undefined;
  let shown: Shown | undefined;
  let importing = false;
  let importText = "";
  let remote: RemoteWorkspace[] | undefined;
  let message: { text: string; error: boolean } | undefined;
  const forget = new RestoreGuard();
  let alive = true;

  const say = (text: string, error = false) => {
    message = { text, error };
    draw();
  };
  const failed = (error: unknown) => say(errorText(error), true);

  const refreshStatus = () =>
    syncCommands.status().then(
      (s) => {
        hasKey = s.hasKey;
        if (alive) draw();
      },
      failed,
    );

  const create = () => {
    syncCommands.create().then((phrase) => {
      const words = phrase.split(" ");
      shown = { words, positions: confirmPositions(words.length), typed: ["", "", "", ""], confirmed: false, mailTo: "" };
      hasKey = true;
      message = undefined;
      draw();
    }, failed);
  };

  const keepSection = (s: Shown) => {
    const phrase = s.words.join(" ");
    const mailInput = el("input", {
      id: "sync-mail-address",
      type: "email",
      attrs: { "aria-label": t("sync.mailAddress"), placeholder: t("sync.mailAddress") },
      on: { input: () => (s.mailTo = mailInput.value) },
    });
    mailInput.value = s.mailTo;
    return el(
      "div",
      { class: "sync-keep" },
      el("p", null, t("sync.keepIntro")),
      el(
        "div",
        { class: "settings-row" },
        button(t("sync.saveFile"), () => {
          saveDialog({ defaultPath: "corvane-recovery-phrase.txt", filters: [{ name: t("sync.textFiles"), extensions: ["txt"] }] }).then((path) => {
            if (!path) return;
            syncCommands.save(path, phrase, t("sync.fileBody")).then(() => say(t("sync.saved", { path })), failed);
          }, failed);
        }, { id: "sync-save" }),
        button(t("sync.print"), () => {
          const html = printPage(
            { product: "Corvane Pro", title: t("sync.printTitle"), explanation: t("sync.fileBody"), date: new Date().toLocaleDateString(translations.current), lang: translations.current },
            phrase,
          );
          syncCommands.print(html).then((path) => say(t("sync.printed", { path })), failed);
        }, { id: "sync-print" }),
      ),
      el(
        "div",
        { class: "settings-row" },
        mailInput,
        button(t("sync.mail"), () => {
          const email = s.mailTo.trim();
          if (!email) return;
          syncCommands.mail(email, phrase, relayCredential.get()).then(() => say(t("sync.mailSent", { email })), failed);
        }, { id: "sync-mail" }),
      ),
      button(t("sync.done"), () => {
        shown = undefined;
        message = undefined;
        draw();
      }, { id: "sync-done", class: "primary" }),
    );
  };

  const phraseSection = (s: Shown) => {
    const words = el("ol", { class: "sync-words", id: "sync-words" }, ...s.words.map((w, i) => el("li", { class: "sync-word", dataset: { n: String(i + 1) } }, w)));
    if (s.confirmed) return el("div", { class: "sync-phrase" }, el("p", { class: "settings-hint" }, t("sync.showOnce")), words, keepSection(s));
    const inputs = s.positions.map((p, i) => {
      const input = el("input", {
        id: `sync-confirm-${i}`,
        type: "text",
        attrs: { spellcheck: "false", autocomplete: "off", "aria-label": t("sync.wordN", { n: p + 1 }) },
        on: { input: () => (s.typed[i] = input.value) },
      });
      input.value = s.typed[i] ?? "";
      return el("label", { class: "sync-confirm" }, t("sync.wordN", { n: p + 1 }), input);
    });
    return el(
      "div",
      { class: "sync-phrase" },
      el("p", { class: "settings-hint" }, t("sync.showOnce")),
      words,
      el("p", null, t("sync.confirmIntro")),
      el("div", { class: "sync-confirm-row" }, ...inputs),
      button(t("sync.check"), () => {
        if (confirmed(s.words, s.positions, s.typed)) {
          s.confirmed = true;
          message = undefined;
          draw();
        } else say(t("sync.confirmWrong"), true);
      }, { id: "sync-check", class: "primary" }),
    );
  };

  const importSection = () => {
    const area = el("textarea", {
      id: "sync-import-text",
      attrs: { rows: 3, spellcheck: "false", autocomplete: "off", "aria-label": t("sync.importLabel") },
      on: { input: () => (importText = area.value) },
    });
    area.value = importText;
    return el(
      "div",
      { class: "sync-import" },
      el("label", { attrs: { for: "sync-import-text" } }, t("sync.importLabel")),
      area,
      button(t("sync.importButton"), () => {
        syncCommands.importPhrase(importText).then(() => {
          importText = "";
          importing = false;
          hasKey = true;
          say(t("sync.imported"));
        }, failed);
      }, { id: "sync-import-go", class: "primary" }),
    );
  };

  const loadRemote = () => {
    const token = relayCredential.get();
    if (!token) return say(t("sync.needToken"), true);
    relayCommands.workspaces(token).then((list) => {
      remote = list;
      if (alive) draw();
    }, failed);
  };

  const remoteSection = () => {
    const token = el("input", {
      id: "sync-token",
      type: "password",
      attrs: { autocomplete: "off", "aria-label": t("sync.token") },
      on: { input: () => relayCredential.set(token.value) },
    });
    token.value = relayCredential.get();
    const root = workspaceRoot();
    return el(
      "div",
      { class: "sync-remote" },
      el("h3", null, t("sync.workspaces")),
      el("div", { class: "settings-row" }, el("label", { attrs: { for: "sync-token" } }, t("sync.token")), token),
      el("p", { class: "settings-hint" }, t("sync.tokenHint")),
      button(t("sync.refresh"), loadRemote, { id: "sync-ws-refresh" }),
      remote === undefined
        ? null
        : remote.length === 0
          ? el("p", { class: "settings-hint", id: "sync-ws-none" }, t("sync.none"))
          : el(
              "ul",
              { class: "sync-ws-list", id: "sync-ws-list" },
              ...remote.map((w) =>
                el(
                  "li",
                  { class: "sync-ws", dataset: { id: w.id } },
                  el("code", { class: "sync-ws-id" }, w.id),
                  el("span", { class: "settings-hint" }, t("sync.wsLine", { when: when(w.lastAt), size: megabytes(w.bytes), versions: w.versions })),
                  button(t("sync.useHere"), () => {
                    if (!root || !root.startsWith("/")) return say(t("sync.noWorkspace"), true);
                    relayCommands.adopt(root, w.id).then(() => say(t("sync.adopted", { id: w.id })), failed);
                  }, { class: "sync-use" }),
                ),
              ),
            ),
    );
  };

  function draw() {
    if (!alive) return;
    replaceChildren(
      box,
      el("p", { class: "settings-hint" }, t("sync.intro")),
      el("p", { class: "sync-status", id: "sync-status", dataset: { hasKey: String(hasKey ?? "") } }, hasKey === undefined ? "" : hasKey ? t("sync.hasKey") : t("sync.noKey")),
      shown
        ? phraseSection(shown)
        : el(
            "div",
            { class: "settings-row" },
            button(t("sync.create"), create, { id: "sync-create", class: "primary" }),
            button(t("sync.haveOne"), () => {
              importing = !importing;
              draw();
            }, { id: "sync-import-open" }),
            hasKey
              ? button(forget.armed === "key" ? t("sync.forgetConfirm") : t("sync.forget"), () => {
                  if (!forget.click("key")) return draw();
                  syncCommands.forget().then(() => {
                    hasKey = false;
                    say(t("sync.forgotten"));
                  }, failed);
                }, { id: "sync-forget", class: forget.armed === "key" ? "armed" : "" })
              : null,
          ),
      !shown && importing ? importSection() : null,
      message ? el("p", { class: message.error ? "settings-error" : "settings-status", id: "sync-message", role: message.error ? "alert" : "status" }, message.text) : null,
      remoteSection(),
    );
  }

  const off = translations.subscribe(() => draw());
  draw();
  void refreshStatus();
  return {
    destroy: () => {
      alive = false;
      shown = undefined;
      off();
    },
  };
}

// The relay's versions of a local workspace, under its snapshots in the Backups section.
export function mountRelayBackups(container: HTMLElement, root: string, onPulled: () => void): { destroy(): void } {
  const box = el("div", { class: "relay-backups", id: "relay-backups" });
  container.append(box);
  let versions: RemoteSnap[] | undefined;
  let workspaceId: string | undefined;
  let message: { text: string; error: boolean } | undefined;
  let percent: number | undefined;
  let alive = true;
  const say = (text: string, error = false) => {
    message = { text, error };
    draw();
  };
  const failed = (error: unknown) => say(errorText(error), true);
  const token = () => relayCredential.get();
  const bars = ["backup", "sidecar"].map(
    (kind) =>
      new ProgressBar(() => workspaceId, kind, (p) => {
        percent = p;
        draw();
      }),
  );
  const unlisten = listen<RelayProgress>("relay:progress", (event) => bars.forEach((bar) => bar.take(event)));

  const load = () => {
    if (!token()) return;
    relayCommands.backups(root, token()).then((list) => {
      versions = list;
      draw();
    }, failed);
  };

  function draw() {
    if (!alive) return;
    replaceChildren(
      box,
      el("h3", null, t("sync.offMachine")),
      !token() ? el("p", { class: "settings-hint" }, t("sync.needToken")) : null,
      el(
        "div",
        { class: "settings-row" },
        button(t("sync.push"), () => {
          if (!token()) return say(t("sync.needToken"), true);
          relayCommands.push(root, token()).then((answer) => {
            workspaceId = answer.workspaceId;
            say(t("sync.pushed", { version: answer.version, size: megabytes(answer.bytes) }));
            load();
          }, failed);
        }, { id: "relay-push", class: "primary" }),
        button(t("sync.sidecar"), () => {
          if (!token()) return say(t("sync.needToken"), true);
          relayCommands.syncSidecar(root, token()).then((answer) => {
            workspaceId = answer.workspaceId;
            const text = t("sync.sidecarDone", { updated: answer.updated });
            say(answer.conflicts.length ? `${text} · ${t("sync.conflicts", { names: answer.conflicts.join(", ") })}` : text);
          }, failed);
        }, { id: "relay-sidecar" }),
        button(t("sync.refresh"), load, { id: "relay-refresh" }),
      ),
      percent === undefined
        ? null
        : el("div", { class: "relay-progress", id: "relay-progress", role: "progressbar", attrs: { "aria-valuenow": percent, "aria-valuemin": 0, "aria-valuemax": 100 } },
            el("div", { class: "relay-progress-fill", style: { width: `${percent}%` } }),
            el("span", null, t("sync.uploading", { percent }))),
      versions === undefined
        ? null
        : versions.length === 0
          ? el("p", { class: "settings-hint", id: "relay-none" }, t("sync.noVersions"))
          : el(
              "ul",
              { class: "relay-versions", id: "relay-versions" },
              ...versions.map((v) =>
                el(
                  "li",
                  { class: "relay-version", dataset: { version: String(v.version) } },
                  el("span", null, t("sync.versionLine", { version: v.version, when: when(v.at), size: megabytes(v.bytes) })),
                  button(t("sync.pull"), () => {
                    relayCommands.pull(root, token(), v.version).then((count) => {
                      say(t("sync.pulled", { count }));
                      onPulled();
                    }, failed);
                  }, { class: "relay-pull" }),
                ),
              ),
            ),
      message ? el("p", { class: message.error ? "settings-error" : "settings-status", id: "relay-message", role: message.error ? "alert" : "status" }, message.text) : null,
    );
  }

  const off = translations.subscribe(() => draw());
  draw();
  load();
  return {
    destroy: () => {
      alive = false;
      off();
      unlisten();
      bars.forEach((bar) => bar.dispose());
    },
  };
}

// The feedback form of the About section.
export function mountFeedback(container: HTMLElement, version: string): { destroy(): void } {
  const box = el("div", { class: "feedback", id: "feedback-form" });
  container.append(box);
  const body = el("textarea", { id: "feedback-body", attrs: { rows: 5 } });
  const email = el("input", { id: "feedback-email", type: "email" });
  const count = el("span", { class: "feedback-count", id: "feedback-count" });
  const status = el("p", { class: "settings-status", id: "feedback-status", role: "status" });
  const title = el("h3");
  const bodyLabel = el("label", { attrs: { for: "feedback-body" } });
  const emailLabel = el("label", { attrs: { for: "feedback-email" } });
  const send = button("", () => {
    const text = body.value;
    if (charCount(text.trim()) > FEEDBACK_LIMIT) {
      status.className = "settings-error";
      status.textContent = t("feedback.tooLong");
      return;
    }
    const context = JSON.stringify({ app: version, system: navigator.userAgent, platform: navigator.platform, window: windowLabel() ?? "", language: translations.current });
    send.disabled = true;
    feedbackCommands.send(text, email.value.trim() === "" ? null : email.value, context).then(
      () => {
        send.disabled = false;
        status.className = "settings-status";
        status.textContent = t("feedback.sent");
        body.value = "";
        texts();
      },
      (error) => {
        send.disabled = false;
        status.className = "settings-error";
        status.textContent = errorText(error);
      },
    );
  }, { id: "feedback-send", class: "primary" });
  const texts = () => {
    title.textContent = t("feedback.title");
    bodyLabel.textContent = t("feedback.body");
    emailLabel.textContent = t("feedback.email");
    send.textContent = t("feedback.send");
    const n = charCount(body.value.trim());
    count.textContent = t("feedback.count", { count: n });
    count.classList.toggle("over", n > FEEDBACK_LIMIT);
  };
  body.addEventListener("input", texts);
  box.append(title, bodyLabel, body, count, emailLabel, email, send, status);
  texts();
  const off = translations.subscribe(texts);
  return { destroy: off };
}
