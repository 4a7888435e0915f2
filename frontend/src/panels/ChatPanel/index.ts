import { invoke, listen } from "../../ipc";
import { button, el } from "../../ui/dom";
import { errorText, native } from "../../base/native";
import type { PanelHost, PanelInstance } from "../api";
import { viewApi } from "../../base/viewApi";
import { loadMarkdownRenderer, type MarkdownRenderer } from "../../views/document/markdown";
import { regionStore } from "../AgentSidebar/regions";
import { statePush } from "../../link/statePush";
import { ChatIntake, type IncomingMessage } from "./intake";
import { ChatSession, type Decision } from "./session";
import { PRESETS, apiKey, endpointWithKey, loadEndpoint, saveEndpoint, setApiKey } from "../../base/chatEndpoint";
import type { ToolCall } from "./stream";
import { textOf, type ChatMessage, type ContentPart } from "./threads";
import { t as tr } from "../../base/i18n";
import type { TextKey } from "../../base/lang/en";
import { LiveTexts } from "../../base/liveTexts";
import { toolClaims } from "../../base/workspaceTools";
import { UNTITLED } from "./threads";
import { Dictation, buttonFace, insertAtCaret, type DictationState } from "./dictation";
import { frame as pageFrame } from "../../base/page";
import { homeDir } from "../../base/shellPlugins";
import { voiceCommands } from "../../base/voiceCommands";
import { chatDonePing, chatWaitingPing, sendSessionPing, type SessionPing } from "../../base/sessionPing";
import "./style.css";

// The in-app chat beside the documents: threads kept in the workspace's history, an
// OpenAI-compatible endpoint, answers streamed in as Markdown (through the viewer's renderer and
// its sanitiser), the app's tools offered to the model with a permission prompt per call, the
// current region or sketch attached as a picture, and messages that agents post from outside.

interface Attachment {
  label: string;
  part: ContentPart;
}

export function mount(container: HTMLElement, host: PanelHost): PanelInstance {
  const root = host.workspaceRoot();
  const tx = new LiveTexts();
  const cleanups: (() => void)[] = [() => tx.dispose()];
  let renderer: MarkdownRenderer | undefined;
  loadMarkdownRenderer()
    .then((r) => {
      renderer = r;
      render();
    })
    .catch(() => undefined);

  // --- settings ---------------------------------------------------------------------------
  const stored = loadEndpoint();
  // Provider names are names; only the two that say something are translated.
  const presetNames: Record<string, TextKey> = { custom: "chat.other", ollama: "chat.ollama" };
  const presetSelect = tx.label(el("select", { class: "chat-preset", attrs: { name: "preset" } },
    ...PRESETS.map((p) => el("option", { attrs: { value: p.id } }, presetNames[p.id] ? tx.node(presetNames[p.id]) : p.label))), "chat.provider");
  presetSelect.value = PRESETS.some((p) => p.id === stored.presetId) ? stored.presetId : "custom";
  const endpointInput = tx.label(el("input", { type: "url", class: "chat-endpoint", attrs: { name: "endpoint", placeholder: "https://…/v1", spellcheck: "false" } }), "chat.endpoint");
  endpointInput.value = stored.endpoint;
  const modelInput = tx.label(tx.placeholder(el("input", { type: "text", class: "chat-model", attrs: { name: "model", spellcheck: "false" } }), "chat.modelPlaceholder"), "chat.model");
  modelInput.value = stored.model;
  const keyInput = tx.label(el("input", { type: "password", class: "chat-key", attrs: { name: "apiKey", autocomplete: "off" } }), "chat.apiKey");
  const keyPlaceholder = () => (keyInput.placeholder = apiKey() ? tr("chat.keySet") : tr("chat.keyOptional"));
  keyPlaceholder();
  tx.redraw(keyPlaceholder);
  const current = () => ({ presetId: presetSelect.value, endpoint: endpointInput.value.trim(), model: modelInput.value.trim() });
  const remember = () => saveEndpoint(current());
  presetSelect.addEventListener("change", () => {
    const preset = PRESETS.find((p) => p.id === presetSelect.value);
    if (preset && preset.endpoint !== "") endpointInput.value = preset.endpoint;
    remember();
  });
  endpointInput.addEventListener("change", remember);
  modelInput.addEventListener("change", remember);
  keyInput.addEventListener("change", () => {
    setApiKey(keyInput.value);
    keyInput.value = "";
    keyPlaceholder();
  });
  const settingsBox = el(
    "details",
    { class: "chat-settings", id: "chat-settings" },
    el("summary", null, tx.node("chat.settings")),
    el("label", { class: "chat-field" }, tx.node("chat.provider"), presetSelect),
    el("label", { class: "chat-field" }, tx.node("chat.endpoint"), endpointInput),
    el("label", { class: "chat-field" }, tx.node("chat.model"), modelInput),
    el("label", { class: "chat-field" }, tx.node("chat.apiKey"), keyInput),
    el("p", { class: "chat-muted" }, tx.node("chat.keyHint")),
  );
  if (stored.endpoint === "" || stored.model === "") settingsBox.open = true;

  // --- conversation -----------------------------------------------------------------------
  const threadSelect = tx.label(el("select", { class: "chat-threads", id: "chat-threads" }), "chat.conversation");
  threadSelect.addEventListener("change", () => session.select(threadSelect.value));
  const log = el("div", { class: "chat-log", id: "chat-log", role: "log", attrs: { "aria-live": "polite" } });
  const status = el("p", { class: "chat-status", role: "status", hidden: true });
  const pendingBox = el("div", { class: "chat-pending", id: "chat-pending", hidden: true });
  const attachBox = el("div", { class: "chat-attachments", id: "chat-attachments" });
  const input = tx.label(tx.placeholder(el("textarea", { class: "chat-input", id: "chat-input", attrs: { rows: 3 } }), "chat.inputPlaceholder"), "chat.message");
  const sendButton = tx.text(button("", () => void send(), { class: "chat-send", id: "chat-send" }), "chat.send");
  const newButton = tx.text(button("", () => session.newThread(), { class: "chat-new", id: "chat-new" }), "chat.newChat");
  const stopButton = tx.text(button("", () => void session.stop(), { class: "chat-stop", id: "chat-stop", hidden: true }), "chat.stop");
  // --- dictation --------------------------------------------------------------------------
  const dictation = new Dictation(
    {
      // The microphone check of every recording start; a page without one records as it is.
      guardian: () => pageFrame()?.micGuardian?.() ?? Promise.resolve("go"),
      home: () => homeDir(),
      start: (targetDir, label) => voiceCommands.start(targetDir, label),
      stop: () => voiceCommands.stop(),
      transcribe: (clipPath) => invoke<string>("capture_studio_transcribe_clip", { clipPath }),
    },
    {
      insert: (words) => {
        insertAtCaret(input, words);
        input.focus();
      },
      say: (text) => say(text),
      error: (text) => host.notice(text),
    },
  );
  const dictateButton = button("", () => void dictation.press(), { class: "chat-dictate", id: "chat-dictate" });
  const drawDictation = (state: DictationState) => {
    const face = buttonFace(state, dictation.elapsedMs());
    dictateButton.dataset.state = state.kind;
    dictateButton.disabled = face.disabled;
    dictateButton.textContent = face.text;
    dictateButton.title = face.title;
  };
  drawDictation(dictation.state);
  cleanups.push(dictation.subscribe(drawDictation));
  tx.redraw(() => drawDictation(dictation.state));
  cleanups.push(() => void dictation.abandon());

  let attachments: Attachment[] = [];
  const asking = new Map<string, (d: Decision) => void>();
  // Cards the person opened stay open while the answer goes on streaming.
  const openCards = new Set<string>();

  const session = new ChatSession({
    invoke,
    listen,
    workspace: () => root,
    endpoint: () => endpointWithKey(current()),
    ask: (call) =>
      new Promise<Decision>((resolve) => {
        asking.set(call.id, resolve);
        ping(chatWaitingPing(root, call.name || undefined));
        render();
      }),
    changed: () => scheduleRender(),
    // The chat has no prompt of its own: the workspace tools' skills hint is the whole of it.
    systemPrompt: () => toolClaims.skillsHint(),
  });

  // The person's phone hears when an answer ends or a tool call waits for them.
  const ping = (p: SessionPing) => void sendSessionPing((cmd, args) => invoke(cmd, args), pageFrame()?.settings.settings, p);
  const lastAnswer = (): string | undefined => {
    const messages = session.active?.messages ?? [];
    const last = messages[messages.length - 1];
    return last && last.role === "assistant" ? textOf(last.content) : undefined;
  };

  const send = async () => {
    const ep = current();
    if (ep.endpoint === "" || ep.model === "") {
      settingsBox.open = true;
      say(tr("chat.setEndpointFirst"));
      return;
    }
    settingsBox.open = false;
    info = undefined;
    const text = input.value;
    const parts = attachments.map((a) => a.part);
    if (text.trim() === "" && parts.length === 0) return;
    input.value = "";
    attachments = [];
    renderAttachments();
    await session.send(text, parts);
    const answer = lastAnswer();
    if (answer !== undefined && answer.trim() !== "" && !session.error) ping(chatDonePing(answer, root));
  };
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      void send();
    }
  });

  // A passing word for the person (a missing setting, an image scan's progress); errors of the
  // conversation come first.
  let info: string | undefined;
  const say = (text: string | undefined) => {
    info = text;
    showStatus();
  };
  const showStatus = () => {
    const text = session.error ?? session.saveError ?? info;
    status.hidden = !text;
    status.textContent = text ?? "";
    status.classList.toggle("error", !!session.error);
  };

  let frame: number | undefined;
  const scheduleRender = () => {
    if (frame !== undefined) return;
    frame = requestAnimationFrame(() => {
      frame = undefined;
      render();
    });
  };

  const render = () => {
    const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
    threadSelect.replaceChildren(
      ...session.threads.map((t) => el("option", { attrs: { value: t.id } }, t.title === UNTITLED ? tr("chat.newChat") : t.title)),
    );
    if (session.activeId) threadSelect.value = session.activeId;
    threadSelect.disabled = session.busy;
    newButton.disabled = session.busy;
    const thread = session.active;
    const messages = thread?.messages ?? [];
    const nodes: HTMLElement[] = [];
    for (const message of messages) {
      const node = messageNode(message, messages);
      if (node) nodes.push(node);
    }
    if (session.live) nodes.push(bubble("assistant live", markdown(session.live.text || "…")));
    if (nodes.length === 0) nodes.push(el("p", { class: "chat-muted chat-empty" }, tr("chat.empty")));
    log.replaceChildren(...nodes);
    if (atBottom || session.busy) log.scrollTop = log.scrollHeight;
    sendButton.hidden = session.busy;
    stopButton.hidden = !session.busy;
    showStatus();
  };

  const messageNode = (message: ChatMessage, all: ChatMessage[]): HTMLElement | null => {
    if (message.role === "tool") return null;
    if (message.origin !== undefined) {
      // Posted from outside: always plain text.
      const role = message.kind === "note" ? "note" : message.role;
      return bubble(`${role} incoming`, [el("div", { class: "chat-origin" }, role === "note" ? tr("chat.noteFromAgent") : role === "user" ? tr("chat.postedAsYou") : tr("chat.agent")), el("div", { class: "chat-text" }, textOf(message.content))]);
    }
    if (message.role === "user") {
      const images = typeof message.content === "string" ? [] : message.content.filter((p) => p.type === "image");
      return bubble("user", [
        el("div", { class: "chat-text" }, textOf(message.content)),
        images.length > 0 ? el("div", { class: "chat-muted" }, images.length === 1 ? tr("chat.picture") : tr("chat.pictures", { count: images.length })) : null,
      ]);
    }
    if (message.role === "assistant") {
      const body = textOf(message.content);
      const cards = (message.tool_calls ?? []).map((call) => toolCard(call, all));
      if (body === "" && cards.length === 0) return null;
      return bubble("assistant", [...(body === "" ? [] : markdown(body)), ...cards]);
    }
    return null;
  };

  const toolCard = (call: ToolCall, all: ChatMessage[]): HTMLElement => {
    const result = all.find((m) => m.role === "tool" && m.tool_call_id === call.id);
    const state = session.callState.get(call.id) ?? (result ? "done" : undefined);
    const resolve = asking.get(call.id);
    const decide = (decision: Decision) => {
      asking.delete(call.id);
      resolve?.(decision);
      render();
    };
    const details = el(
      "details",
      { class: `chat-tool ${state ?? ""}`, dataset: { call: call.id, tool: call.name } },
      el("summary", null, el("span", { class: "chat-tool-name" }, call.name), el("span", { class: "chat-muted" }, stateText(state))),
      el("div", { class: "chat-muted" }, tr("chat.arguments")),
      el("pre", { class: "chat-tool-args" }, prettyJson(call.arguments)),
      result ? el("div", { class: "chat-muted" }, tr("chat.result")) : null,
      result ? el("pre", { class: "chat-tool-result" }, textOf(result.content)) : null,
    );
    details.open = openCards.has(call.id);
    details.addEventListener("toggle", () => {
      if (details.open) openCards.add(call.id);
      else openCards.delete(call.id);
    });
    if (resolve) {
      details.open = true;
      details.append(
        el(
          "div",
          { class: "chat-permission", role: "group", attrs: { "aria-label": tr("chat.allowTool", { tool: call.name }) } },
          el("span", null, tr("chat.letRun", { tool: call.name })),
          button(tr("chat.allowOnce"), () => decide("once"), { class: "chat-allow-once" }),
          button(tr("chat.alwaysAllow"), () => decide("always"), { class: "chat-allow-always", title: root ? tr("chat.forWorkspace") : tr("chat.everywhere") }),
          button(tr("chat.deny"), () => decide("deny"), { class: "chat-deny" }),
        ),
      );
    }
    return details;
  };

  const markdown = (text: string): Node[] => {
    if (!renderer) return [el("div", { class: "chat-text" }, text)];
    const html = renderer(text).html;
    const parsed = new DOMParser().parseFromString(`<!doctype html><body>${html}</body>`, "text/html");
    const box = el("div", { class: "chat-markdown" });
    for (const node of [...parsed.body.childNodes]) box.append(document.importNode(node, true));
    return [box];
  };

  // Links in answers open in the desktop's browser, never inside the page.
  log.addEventListener("click", (event) => {
    const link = (event.target as Element | null)?.closest?.("a[href]");
    if (!link) return;
    event.preventDefault();
    const href = link.getAttribute("href") ?? "";
    if (/^https?:\/\//i.test(href)) native.openExternal(href).catch((error) => say(errorText(error)));
  });

  // --- attachments ------------------------------------------------------------------------
  const renderAttachments = () => {
    attachBox.replaceChildren(
      ...attachments.map((a, i) =>
        el("span", { class: "chat-chip" }, a.label, button("×", () => {
          attachments = attachments.filter((_, j) => j !== i);
          renderAttachments();
        }, { class: "chat-chip-remove", attrs: { "aria-label": tr("chat.remove", { label: a.label }) } })),
      ),
    );
  };
  const png = (data: string): ContentPart => ({ type: "image", source: { kind: "base64", media_type: "image/png", data } });
  const attachRegion = () => {
    const region = regionStore.current;
    if (!region) {
      say(tr("chat.noRegion"));
      return;
    }
    attachments = [...attachments, { label: tr("chat.region", { index: region.index }), part: png(region.base64) }];
    renderAttachments();
  };
  const attachSelection = () => {
    const passage = statePush()?.selection.lastSelectedPassage();
    if (passage === undefined) {
      say(tr("chat.selectFirst"));
      return;
    }
    const words = passage.trim().split(/\s+/).length;
    attachments = [...attachments, {
      label: words === 1 ? tr("chat.selectionWord") : tr("chat.selectionWords", { count: words }),
      part: { type: "text", text: `The passage I selected in the document:\n\n${passage}` },
    }];
    renderAttachments();
  };
  const attachSketch = async () => {
    try {
      const data = await invoke<string | null>("sketch_get_current_b64");
      if (typeof data !== "string" || data === "") {
        say(tr("chat.noSketch"));
        return;
      }
      attachments = [...attachments, { label: tr("chat.sketch"), part: png(data) }];
      renderAttachments();
    } catch (error) {
      say(errorText(error));
    }
  };

  // Reads the image open in the viewer into a Markdown scan beside it, through an agent CLI or,
  // failing that, this endpoint.
  let reading = false;
  const readImage = async () => {
    const path = activeTabPath();
    if (!path || !/\.(png|jpe?g|gif|webp)$/i.test(path)) {
      say(tr("chat.openImage"));
      return;
    }
    if (reading) return;
    reading = true;
    const stop = listen<unknown>("vision-read:progress", (payload) => {
      const line = (payload as { line?: unknown } | null)?.line;
      if (typeof line === "string") say(line);
    });
    try {
      const ep = endpointWithKey(current());
      const args: Record<string, unknown> = { imagePath: path, presetId: ep.presetId, endpoint: ep.endpoint, model: ep.model };
      if (ep.apiKey !== "") args.apiKey = ep.apiKey;
      const written = await invoke<string>("vision_read", args);
      say(tr("chat.scanWritten", { path: written }));
    } catch (error) {
      say(errorText(error));
    } finally {
      stop();
      reading = false;
    }
  };

  // --- messages from outside --------------------------------------------------------------
  const intake = new ChatIntake({
    workspace: () => root,
    storage: safeStorage(),
    now: () => Date.now(),
    append: (m: IncomingMessage) => {
      const message: ChatMessage = { role: m.role === "user" ? "user" : "assistant", content: m.content, origin: m.origin ?? "trusted", ts: m.ts };
      if (m.role === "note") message.kind = "note";
      session.appendIncoming(message);
    },
    changed: () => renderPending(),
  });
  const renderPending = () => {
    const pending = intake.pending;
    pendingBox.hidden = pending.length === 0;
    pendingBox.replaceChildren(
      el("p", { class: "chat-pending-title" }, pending.length === 1 ? tr("chat.pendingOne") : tr("chat.pendingMany", { count: pending.length })),
      el(
        "ul",
        null,
        ...pending.map((m) => el("li", { class: "chat-pending-item", dataset: { role: m.role } }, el("strong", null, `${m.role}: `), m.content)),
      ),
      el(
        "div",
        { class: "chat-row" },
        button(tr("chat.allowOnce"), () => intake.allowOnce(), { class: "chat-inject-once" }),
        button(tr("chat.allowAlways"), () => intake.allowAlways(), { class: "chat-inject-always" }),
        button(tr("chat.block"), () => intake.block(), { class: "chat-inject-block" }),
      ),
    );
  };
  cleanups.push(listen<unknown>("corvane:chatpanel-incoming", (payload) => void intake.receive(payload)));

  // The stored choice is read again whenever the panel becomes visible.
  const onVisible = () => {
    if (document.visibilityState === "visible" && !container.closest("[hidden]")) intake.refresh();
  };
  document.addEventListener("visibilitychange", onVisible);
  cleanups.push(() => document.removeEventListener("visibilitychange", onVisible));
  const observer = new MutationObserver(onVisible);
  observer.observe(container, { attributes: true, attributeFilter: ["hidden"] });
  cleanups.push(() => observer.disconnect());

  container.append(
    el(
      "div",
      { class: "chat-panel", id: "chat-panel" },
      el("div", { class: "chat-row chat-head" }, threadSelect, newButton),
      settingsBox,
      pendingBox,
      log,
      status,
      attachBox,
      input,
      el(
        "div",
        { class: "chat-row" },
        tx.text(button("", attachSelection, { class: "chat-attach-selection" }), "chat.attachSelection"),
        tx.text(button("", attachRegion, { class: "chat-attach-region" }), "chat.attachRegion"),
        tx.text(button("", () => void attachSketch(), { class: "chat-attach-sketch" }), "chat.attachSketch"),
        tx.title(tx.text(button("", () => void readImage(), { class: "chat-read-image" }), "chat.readImage"), "chat.readImageTitle"),
        el("span", { class: "chat-spacer" }),
        dictateButton,
        stopButton,
        sendButton,
      ),
    ),
  );
  // Messages and pending posts are drawn from their data; the attachment chips keep the names
  // they were given.
  tx.redraw(() => {
    render();
    renderPending();
  });
  render();
  void session.load();

  return {
    destroy() {
      if (frame !== undefined) cancelAnimationFrame(frame);
      for (const resolve of asking.values()) resolve("deny");
      asking.clear();
      if (session.busy) void session.stop();
      for (const cleanup of cleanups) cleanup();
    },
    focus() {
      input.focus();
    },
  };
}

function bubble(kind: string, children: (Node | null)[]): HTMLElement {
  return el("div", { class: `chat-message ${kind}` }, ...children);
}

function stateText(state: string | undefined): string {
  switch (state) {
    case "asking":
    case "running":
    case "declined":
    case "failed":
    case "done":
      return tr(`chat.state.${state}`);
    default:
      return "";
  }
}

function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

function safeStorage(): { getItem(key: string): string | null; setItem(key: string, value: string): void } {
  try {
    return window.localStorage;
  } catch {
    const memory = new Map<string, string>();
    return { getItem: (k) => memory.get(k) ?? null, setItem: (k, v) => void memory.set(k, v) };
  }
}

// The path of the active tab: the focused pane's.
function activeTabPath(): string | undefined {
  const api = viewApi();
  if (!api) return undefined;
  const pane = api.panes().find((p) => p.focused) ?? api.panes()[0];
  return api.tabs().find((t) => t.id === pane?.tabId)?.path || undefined;
}
