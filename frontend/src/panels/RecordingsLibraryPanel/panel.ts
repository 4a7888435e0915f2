import { button, el, replaceChildren } from "../../ui/dom";
import { t, translations } from "../../base/i18n";
import { basename } from "../../base/paths";
import { lineText } from "../../base/progressLines";
import { appendJournal } from "../../base/writeJournal";
import type { PanelHost, PanelInstance } from "../api";
import {
  AUDIO_EXTENSIONS,
  IMPORT_PROGRESS,
  MEETING_PROGRESS,
  TREE_DRAG_TYPE,
  VOICE_STATE,
  dateText,
  documentFolderOf,
  droppedAudio,
  durationText,
  extraHits,
  filterRows,
  isBusy,
  mergeByDocument,
  otherWorkspaces,
  progressLine,
  progressShare,
  readActionItems,
  readDetail,
  readDigest,
  readHits,
  readRows,
  routeOffer,
  rowTitle,
  sidecarOf,
  statusKey,
  type ActionItemRow,
  type Detail,
  type DocumentGroup,
  type RecordingRow,
  type VoiceHit,
  type WorkspaceChoice,
} from "./model";

// The recordings panel: the workspace's memos with their status, length and document, found by
// label and transcript; one recording's texts and what can be done with it; imports with their
// progress; the memos and notes of each document; and the action items of every meeting summary.
// Every name, transcript, snippet, model reason and error is shown as text.

export interface ChatEndpoint {
  presetId: string;
  endpoint: string;
  model: string;
  apiKey: string;
}

export interface Choice<T> {
  label: string;
  value: T;
  primary?: boolean;
  danger?: boolean;
}

export interface RecordingsPanelDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
  openFile(path: string): Promise<unknown>;
  // A router id of the page ("open_workspace_map", the meeting jobs' items); whether it has one.
  run(id: string): Promise<unknown>;
  hasRoute(id: string): boolean;
  chatEndpoint(): ChatEndpoint;
  errorText(error: unknown): string;
  pickAudio(): Promise<string[] | null>;
  pickDocument(folder: string): Promise<string | null>;
  pickSaveTarget(name: string): Promise<string | null>;
  choose<T>(title: string, message: string, choices: Choice<T>[], cancel: T): Promise<T>;
  prompt(title: string, value: string): Promise<string | null>;
  // The viewer's Markdown renderer (sanitised HTML); without it minutes and summaries show as text.
  renderMarkdown?(text: string): Promise<string>;
}

type Tab = "recordings" | "documents" | "actions";

const SEARCH_DELAY_MS = 200;
// The meeting jobs' items: minutes of the recording in front, a summary and digest of the
// transcript in front. The panel brings the file to the front and asks for the item.
export const MINUTES_ROUTE = "audio_meeting_minutes";
export const SUMMARY_ROUTE = "audio_meeting_summary";

export function mountRecordingsPanel(container: HTMLElement, host: PanelHost, deps: RecordingsPanelDeps): PanelInstance {
  let tab: Tab = "recordings";
  let rows: RecordingRow[] = [];
  let hits: VoiceHit[] = [];
  let selected: string | undefined;
  let detail: Detail | undefined;
  let groups: DocumentGroup[] = [];
  let items: ActionItemRow[] = [];
  let listing = false;
  let message = "";
  let offer: { workspace: WorkspaceChoice; reason: string; confidence: number } | undefined;
  let searchTimer: ReturnType<typeof setTimeout> | undefined;
  let destroyed = false;
  // Rendered Markdown by its text, so a redraw does not flash the plain text again.
  const rendered = new Map<string, string>();

  const root = el("div", { class: "recordings-panel" });
  const tabs = el("div", { class: "recordings-tabs", role: "tablist" });
  const toolbar = el("div", { class: "recordings-toolbar" });
  const search = el("input", { class: "recordings-search", type: "search" });
  const bar = el("div", { class: "recordings-progress", hidden: true }, el("div", { class: "recordings-progress-fill" }));
  const status = el("div", { class: "recordings-status", role: "status" });
  const refreshButton = button("", () => void refresh(), { class: "recordings-refresh" });
  const importButton = button("", () => void pickAndImport(), { class: "recordings-import" });
  toolbar.append(search, refreshButton, importButton);
  const body = el("div", { class: "recordings-body" });
  root.append(tabs, toolbar, bar, status, body);
  container.append(root);

  const workspace = () => host.workspaceRoot();
  const fail = (error: unknown) => setMessage(t("recordings.failed", { error: deps.errorText(error) }));
  // A row's action that failed may have met a recording that vanished (or changed) since the
  // list was read: its error stays shown and the list is read again.
  const failOnRow = (error: unknown) => {
    fail(error);
    void refreshList();
  };
  function setMessage(text: string) {
    message = text;
    status.textContent = text;
  }

  // ---- reading ----

  async function refreshList() {
    const ws = workspace();
    if (!ws) return render();
    listing = true;
    render();
    try {
      rows = readRows(await deps.invoke("recordings_list", { workspacePath: ws }));
      if (message === t("recordings.loading")) setMessage("");
    } catch (error) {
      const text = deps.errorText(error);
      // Another build of the list still runs: this one is simply not needed.
      if (!isBusy(text)) setMessage(t("recordings.listFailed", { error: text }));
    } finally {
      listing = false;
    }
    if (selected && !rows.some((r) => r.path === selected)) {
      selected = undefined;
      detail = undefined;
    }
    render();
  }

  async function refreshDocuments() {
    const ws = workspace();
    if (!ws) return render();
    try {
      const [voice, notes] = await Promise.all([
        deps.invoke("voice_workspace_all_scan", { workspaceRoot: ws }),
        deps.invoke("notes_workspace_all_scan", { workspaceRoot: ws }),
      ]);
      groups = mergeByDocument(voice, notes);
    } catch (error) {
      const text = deps.errorText(error);
      if (!isBusy(text)) setMessage(t("recordings.scanFailed", { error: text }));
    }
    render();
  }

  async function refreshActions() {
    const ws = workspace();
    if (!ws) return render();
    try {
      items = readActionItems(await deps.invoke("recordings_action_items", { workspacePath: ws }));
    } catch (error) {
      fail(error);
    }
    render();
  }

  function refresh() {
    if (tab === "recordings") return refreshList();
    if (tab === "documents") return refreshDocuments();
    return refreshActions();
  }

  async function searchTranscripts() {
    const ws = workspace();
    const query = search.value;
    if (!ws || query.trim() === "") {
      hits = [];
      return render();
    }
    try {
      const found = readHits(await deps.invoke("voice_search", { workspaceRoot: ws, query }));
      if (search.value === query) hits = found;
    } catch (error) {
      fail(error);
    }
    render();
  }

  async function select(path: string) {
    selected = path;
    detail = undefined;
    offer = undefined;
    render();
    try {
      const read = readDetail(await deps.invoke("recording_detail", { m4aPath: path }));
      if (selected === path) detail = read;
    } catch (error) {
      failOnRow(error);
    }
    render();
  }

  // ---- actions ----

  async function importFiles(paths: string[]) {
    const ws = workspace();
    if (!ws) return;
    for (const source of paths) {
      setMessage(t("recordings.importing", { name: basename(source) }));
      showProgress(0);
      try {
        const memo = await deps.invoke("recordings_import", { workspacePath: ws, sourcePath: source });
        setMessage(t("recordings.imported", { name: typeof memo === "string" ? basename(memo) : basename(source) }));
      } catch (error) {
        setMessage(t("recordings.importFailed", { name: basename(source), error: deps.errorText(error) }));
      } finally {
        bar.hidden = true;
      }
    }
    await refreshList();
  }

  function showProgress(share: number | undefined) {
    bar.hidden = false;
    bar.classList.toggle("indeterminate", share === undefined);
    const fill = bar.firstElementChild as HTMLElement;
    fill.style.width = share === undefined ? "" : `${share}%`;
    bar.setAttribute("aria-valuenow", share === undefined ? "" : String(share));
  }

  async function rename(row: RecordingRow) {
    const label = await deps.prompt(t("recordings.renameTitle"), row.label);
    if (label === null) return;
    try {
      const renamed = await deps.invoke("voice_rename", { path: row.path, newLabel: label });
      if (typeof renamed === "string") selected = renamed;
      await refreshList();
      if (selected) await select(selected);
    } catch (error) {
      failOnRow(error);
    }
  }

  async function saveCopy(row: RecordingRow) {
    const target = await deps.pickSaveTarget(row.filename);
    if (!target) return;
    try {
      await deps.invoke("voice_save_as", { source: row.path, destination: target });
      setMessage(t("recordings.saved", { path: target }));
    } catch (error) {
      failOnRow(error);
    }
  }

  async function remove(row: RecordingRow) {
    const choice = await deps.choose<"only" | "all" | "cancel">(
      t("recordings.deleteTitle", { name: rowTitle(row) }),
      t("recordings.deleteMessage"),
      [
        { label: t("common.cancel"), value: "cancel" },
        { label: t("recordings.deleteOnly"), value: "only", danger: true },
        { label: t("recordings.deleteAll"), value: "all", danger: true },
      ],
      "cancel",
    );
    if (choice === "cancel") return;
    try {
      await deps.invoke("recording_delete", { m4aPath: row.path, includeDerived: choice === "all" });
      selected = undefined;
      detail = undefined;
      await refreshList();
    } catch (error) {
      failOnRow(error);
    }
  }

  // A placed transcript is a new text file this page asked for: the write journal gets its line
  // (no text before it). A journal or read failure never undoes or hides the placement.
  async function journalPlacement(path: string) {
    try {
      const text = await deps.invoke("read_file", { path });
      if (typeof text === "string") await appendJournal({ invoke: deps.invoke, now: () => new Date() }, path, "transcript", null, text);
    } catch {
      // nothing to record
    }
  }

  async function place(row: RecordingRow, choose: boolean) {
    let doc: string | null = row.sourceFile ? `${documentFolderOf(row.path)}/${row.sourceFile}` : null;
    if (choose || !doc) doc = await deps.pickDocument(documentFolderOf(row.path));
    if (!doc) return;
    try {
      const placed = (await deps.invoke("transcript_place_beside", { audioPath: row.path, docPath: doc })) as { path?: unknown; name?: unknown };
      setMessage(t("recordings.placed", { name: typeof placed?.name === "string" ? placed.name : "" }));
      if (typeof placed?.path === "string") {
        await journalPlacement(placed.path);
        await deps.openFile(placed.path);
      }
    } catch (error) {
      failOnRow(error);
    }
  }

  async function candidates(): Promise<WorkspaceChoice[]> {
    return otherWorkspaces(await deps.invoke("recent_workspaces_read", {}), workspace());
  }

  async function moveTo(row: RecordingRow, target: WorkspaceChoice) {
    try {
      await deps.invoke("recording_move", { m4aPath: row.path, targetWorkspace: target.path });
      setMessage(t("recordings.moved", { name: target.name }));
      selected = undefined;
      detail = undefined;
      offer = undefined;
      await refreshList();
    } catch (error) {
      failOnRow(error);
    }
  }

  async function move(row: RecordingRow) {
    let others: WorkspaceChoice[];
    try {
      others = await candidates();
    } catch (error) {
      return fail(error);
    }
    if (others.length === 0) return setMessage(t("recordings.noOtherWorkspaces"));
    const target = await deps.choose<WorkspaceChoice | null>(
      t("recordings.moveTitle"),
      rowTitle(row),
      [{ label: t("common.cancel"), value: null }, ...others.map((w) => ({ label: w.name, value: w }))],
      null,
    );
    if (target) await moveTo(row, target);
  }

  async function suggest(row: RecordingRow) {
    const chat = deps.chatEndpoint();
    if (!chat.endpoint.trim() || !chat.model.trim()) return setMessage(t("recordings.pickModel"));
    let others: WorkspaceChoice[];
    try {
      others = await candidates();
    } catch (error) {
      return fail(error);
    }
    if (others.length === 0) return setMessage(t("recordings.noOtherWorkspaces"));
    setMessage(t("recordings.suggesting"));
    const names = others.map((w) => w.name);
    try {
      const answer = await deps.invoke("recording_route_suggest", {
        transcriptPath: sidecarOf(row.path, ".minutes.md"),
        workspaces: names,
        presetId: chat.presetId,
        endpoint: chat.endpoint,
        model: chat.model,
        apiKey: chat.apiKey || null,
      });
      const found = routeOffer(answer, names);
      if (selected !== row.path) return;
      if (!found) {
        offer = undefined;
        setMessage(t("recordings.noSuggestion"));
      } else {
        offer = { workspace: others[names.indexOf(found.workspace)], reason: found.reason, confidence: found.confidence };
        setMessage("");
      }
    } catch (error) {
      setMessage(t("recordings.suggestFailed", { error: deps.errorText(error) }));
    }
    render();
  }

  async function addToMap(row: RecordingRow) {
    const ws = workspace();
    if (!ws) return;
    try {
      await deps.invoke("recordings_add_to_map", { workspacePath: ws, summaryPath: sidecarOf(row.path, ".summary.md") });
      await deps.run("open_workspace_map");
      host.notice(t("recordings.addedToMap", { name: rowTitle(row) }));
    } catch (error) {
      failOnRow(error);
    }
  }

  // Minutes (and after them summary and digest) through the page's meeting jobs, which show
  // their own progress; the row is read again once the job ends.
  async function makeWithJob(row: RecordingRow, route: string, front: string) {
    const off = MEETING_PROGRESS.map((name) =>
      deps.listen(name, (payload) => {
        const line = progressLine(payload);
        if (line) setMessage(lineText(line));
      }),
    );
    try {
      await deps.openFile(front);
      await deps.run(route);
    } catch (error) {
      fail(error);
    } finally {
      for (const stop of off) stop();
    }
    await refreshList();
    if (selected === row.path) await select(row.path);
  }

  async function tick(item: ActionItemRow, done: boolean) {
    // Shown at once; turned back when the file could not be changed.
    item.done = done;
    render();
    try {
      await deps.invoke("action_item_set_done", { summaryPath: item.summaryPath, line: item.line, done });
    } catch (error) {
      item.done = !done;
      fail(error);
    }
    await refreshActions();
  }

  // ---- drawing ----

  function render() {
    if (destroyed) return;
    replaceChildren(
      tabs,
      ...(["recordings", "documents", "actions"] as const).map((id) =>
        button(t(id === "recordings" ? "recordings.tabRecordings" : id === "documents" ? "recordings.tabDocuments" : "recordings.tabActions"), () => {
          tab = id;
          render();
          void refresh();
        }, { class: `recordings-tab${tab === id ? " active" : ""}`, role: "tab", attrs: { "aria-selected": tab === id, "data-tab": id } }),
      ),
    );
    // The toolbar's controls stay in place, so the search box keeps its focus while one types.
    search.placeholder = t("recordings.searchPlaceholder");
    search.hidden = tab !== "recordings";
    refreshButton.textContent = t("recordings.refresh");
    importButton.textContent = t("recordings.import");
    importButton.title = t("recordings.importTitle");
    importButton.hidden = tab !== "recordings";
    status.textContent = message;
    const ws = workspace();
    if (!ws) return replaceChildren(body, el("p", { class: "recordings-empty" }, t("recordings.noWorkspace")));
    if (tab === "recordings") replaceChildren(body, ...recordingsView());
    else if (tab === "documents") replaceChildren(body, ...documentsView());
    else replaceChildren(body, ...actionsView());
  }

  function recordingsView(): HTMLElement[] {
    const shown = filterRows(rows, search.value);
    const list = el("ul", { class: "recordings-list" });
    for (const row of shown) {
      const meta = [dateText(row.createdAtMs), durationText(row.durationSec), row.sourceFile ?? ""].filter(Boolean).join(" · ");
      list.append(
        el(
          "li",
          { class: `recordings-row${row.path === selected ? " selected" : ""}`, dataset: { path: row.path } },
          button("", () => void select(row.path), { class: "recordings-row-button" }),
        ),
      );
      const b = list.lastElementChild!.firstElementChild as HTMLButtonElement;
      b.append(
        el("span", { class: "recordings-title" }, rowTitle(row)),
        el("span", { class: `recordings-badge status-${row.status}` }, t(statusKey(row.status))),
        el("span", { class: "recordings-meta" }, meta),
      );
    }
    const out: HTMLElement[] = [];
    if (rows.length === 0) out.push(el("p", { class: "recordings-empty" }, listing ? t("recordings.loading") : t("recordings.empty")));
    else out.push(list);
    const more = extraHits(hits, shown);
    if (more.length > 0) {
      const hitList = el("ul", { class: "recordings-hits" });
      for (const hit of more)
        hitList.append(
          el("li", null, button("", () => void select(hit.path), { class: "recordings-hit" })),
        );
      more.forEach((hit, i) => {
        const b = hitList.children[i].firstElementChild as HTMLButtonElement;
        const row = rows.find((r) => r.path === hit.path);
        b.append(el("span", { class: "recordings-title" }, row ? rowTitle(row) : hit.filename), el("span", { class: "recordings-snippet" }, hit.snippet));
      });
      out.push(el("h3", { class: "recordings-heading" }, t("recordings.transcriptHits")), hitList);
    }
    const row = rows.find((r) => r.path === selected);
    if (row) out.push(detailView(row));
    return out;
  }

  function detailView(row: RecordingRow): HTMLElement {
    const actions = el(
      "div",
      { class: "recordings-actions" },
      button(t("recordings.play"), () => void deps.openFile(row.path).catch(fail), { class: "recordings-play" }),
      row.hasMinutes ? button(t("recordings.openMinutes"), () => void deps.openFile(sidecarOf(row.path, ".minutes.md")).catch(fail)) : null,
      row.hasSummary ? button(t("recordings.openSummary"), () => void deps.openFile(sidecarOf(row.path, ".summary.md")).catch(fail)) : null,
      button(t("recordings.rename"), () => void rename(row)),
      button(t("recordings.saveCopy"), () => void saveCopy(row)),
      button(t("recordings.delete"), () => void remove(row), { class: "danger" }),
      row.sourceFile ? button(t("recordings.place"), () => void place(row, false), { title: t("recordings.placeTitle"), class: "recordings-place" }) : null,
      button(t("recordings.placeChoose"), () => void place(row, true)),
      button(t("recordings.move"), () => void move(row)),
      row.hasMinutes ? button(t("recordings.suggest"), () => void suggest(row), { title: t("recordings.suggestTitle"), class: "recordings-suggest" }) : null,
      row.hasSummary ? button(t("recordings.addToMap"), () => void addToMap(row), { class: "recordings-map" }) : null,
      !row.hasMinutes && deps.hasRoute(MINUTES_ROUTE)
        ? button(t("recordings.makeMinutes"), () => void makeWithJob(row, MINUTES_ROUTE, row.path), { class: "recordings-make-minutes" })
        : null,
      row.hasMinutes && !row.hasSummary && deps.hasRoute(SUMMARY_ROUTE)
        ? button(t("recordings.makeSummary"), () => void makeWithJob(row, SUMMARY_ROUTE, sidecarOf(row.path, ".minutes.md")), { class: "recordings-make-summary" })
        : null,
    );
    const parts: HTMLElement[] = [el("h3", { class: "recordings-heading" }, rowTitle(row)), actions];
    if (offer)
      parts.push(
        el(
          "div",
          { class: "recordings-offer" },
          el("span", null, t("recordings.suggestion", { name: offer.workspace.name, percent: Math.round(offer.confidence * 100), reason: offer.reason })),
          button(t("recordings.moveThere"), () => void moveTo(row, offer!.workspace), { class: "primary recordings-move-there" }),
        ),
      );
    if (detail) {
      const section = (title: string, text: string | undefined, cls: string) =>
        text === undefined ? null : el("section", { class: `recordings-text ${cls}` }, el("h4", null, title), el("pre", null, text));
      const markdown = (title: string, text: string | undefined, cls: string) => {
        const box = section(title, text, cls);
        if (!box || text === undefined || !deps.renderMarkdown) return box;
        const plain = box.querySelector("pre")!;
        const show = (html: string) => {
          const body = el("div", { class: "recordings-markdown" });
          body.innerHTML = html;  // the viewer's sanitiser has run over it
          plain.replaceWith(body);
        };
        const known = rendered.get(text);
        if (known !== undefined) show(known);
        else
          deps.renderMarkdown(text).then((html) => {
            rendered.set(text, html);
            if (plain.isConnected) show(html);
          }, () => undefined);
        return box;
      };
      const sections = [
        section(t("recordings.transcript"), detail.transcript, "transcript"),
        markdown(t("recordings.minutes"), detail.minutes, "minutes"),
        markdown(t("recordings.summary"), detail.summary, "summary"),
        detail.digest === undefined ? null : digestView(detail.digest),
      ].filter((s): s is HTMLElement => s !== null);
      if (sections.length === 0) parts.push(el("p", { class: "recordings-empty" }, t("recordings.nothingYet")));
      parts.push(...sections);
    }
    return el("div", { class: "recordings-detail" }, ...parts);
  }

  function digestView(raw: string): HTMLElement {
    const digest = readDigest(raw);
    const box = el("section", { class: "recordings-text digest" }, el("h4", null, t("recordings.digest")));
    if (!digest) {
      box.append(el("pre", null, raw));
      return box;
    }
    if (digest.title) box.append(el("p", { class: "recordings-digest-title" }, digest.title));
    const part = (title: string, lines: string[]) => {
      if (lines.length === 0) return;
      box.append(el("h5", null, title), el("ul", null, ...lines.map((line) => el("li", null, line))));
    };
    part(t("recordings.digestTldr"), digest.tldr);
    part(t("recordings.digestDecisions"), digest.decisions);
    part(t("recordings.digestActions"), digest.actionItems);
    part(t("recordings.digestQuestions"), digest.openQuestions);
    part(t("recordings.digestQuotes"), digest.quotes);
    return box;
  }

  function documentsView(): HTMLElement[] {
    if (groups.length === 0) return [el("p", { class: "recordings-empty" }, t("recordings.noDocuments"))];
    return groups.map((g) =>
      el(
        "section",
        { class: "recordings-document" },
        el("h3", { class: "recordings-heading" }, g.stem || t("recordings.noDocument")),
        g.memos.length > 0 ? el("h4", null, t("recordings.memos")) : null,
        ...g.memos.map((m) =>
          el(
            "div",
            { class: "recordings-memo" },
            button(m.filename, () => void deps.openFile(m.path).catch(fail), { class: "recordings-link" }),
            m.preview ? el("p", { class: "recordings-snippet" }, m.preview) : null,
          ),
        ),
        g.notes.length > 0 ? el("h4", null, t("recordings.notes")) : null,
        ...g.notes.map((n) => button(n.filename, () => void deps.openFile(n.path).catch(fail), { class: "recordings-link recordings-note" })),
      ),
    );
  }

  function actionsView(): HTMLElement[] {
    if (items.length === 0) return [el("p", { class: "recordings-empty" }, t("recordings.noActions"))];
    const list = el("ul", { class: "recordings-action-items" });
    for (const item of items) {
      const box = el("input", { type: "checkbox", class: "recordings-tick", attrs: { "aria-label": item.text } });
      box.checked = item.done;
      box.addEventListener("change", () => void tick(item, box.checked));
      list.append(
        el(
          "li",
          { class: `recordings-action${item.done ? " done" : ""}`, dataset: { line: String(item.line), summary: item.summaryPath } },
          box,
          button(item.text, () => void deps.openFile(item.summaryPath).catch(fail), { class: "recordings-link recordings-action-text" }),
          el("span", { class: "recordings-meta" }, [item.recordingLabel, dateText(item.dateMs)].filter(Boolean).join(" · ")),
        ),
      );
    }
    return [list];
  }

  async function pickAndImport() {
    const picked = await deps.pickAudio();
    if (picked && picked.length > 0) await importFiles(picked);
  }

  // ---- wiring ----

  search.addEventListener("input", () => {
    render();
    if (searchTimer !== undefined) clearTimeout(searchTimer);
    searchTimer = setTimeout(() => void searchTranscripts(), SEARCH_DELAY_MS);
  });
  root.addEventListener("dragover", (event) => {
    const types = event.dataTransfer?.types ?? [];
    if (types.includes("text/uri-list") || types.includes(TREE_DRAG_TYPE) || types.includes("Files")) {
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
    }
  });
  root.addEventListener("drop", (event) => {
    const data = event.dataTransfer;
    if (!data) return;
    const paths = droppedAudio(data.getData("text/uri-list"), data.getData(TREE_DRAG_TYPE));
    event.preventDefault();
    if (paths.length > 0) void importFiles(paths);
  });
  const unlisten = [
    deps.listen(IMPORT_PROGRESS, (payload) => showProgress(progressShare(payload))),
    deps.listen(VOICE_STATE, (payload) => {
      const recording = typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>).recording : undefined;
      // A memo just stopped: it is a new row and a new memo beside its document.
      if (recording === false) {
        void refreshList();
        void refreshDocuments();
      }
    }),
  ];
  const unsubscribe = translations.subscribe(() => render());

  render();
  void refreshList();

  return {
    destroy() {
      destroyed = true;
      if (searchTimer !== undefined) clearTimeout(searchTimer);
      for (const off of unlisten) off();
      unsubscribe();
      root.remove();
    },
    focus() {
      search.focus();
    },
  };
}

export { AUDIO_EXTENSIONS };
