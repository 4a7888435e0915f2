import "./main.css";
import { mountEventLog, TEST_PING } from "./eventLog";
import { CommandError, invoke, windowLabel } from "./ipc";

// One entry of a folder listing, as `list_files` sends it.
interface FileInfo {
  name: string;
  path: string;
  file_type: string;
  modified: string;
  size: number;
}

const app = document.getElementById("app")!;
app.innerHTML = `
  <header class="workspace-header">
    <button id="up" type="button" title="Up" hidden>↑</button>
    <h1 id="workspace-name">Corvane</h1>
    <p id="workspace-path" class="muted"></p>
  </header>
  <p id="status" class="muted"></p>
  <ul id="files" class="file-list"></ul>
  <footer class="debug muted">host: <span id="host-os"></span></footer>
`;

const byId = (id: string) => document.getElementById(id)!;
const status = byId("status");
const upButton = byId("up") as HTMLButtonElement;

mountEventLog(byId("app"), ["corvane:open-path", TEST_PING]);

function describeError(error: unknown): string {
  if (error instanceof CommandError && /^Command \S+ not found$/.test(error.message))
    return `“${error.cmd}” is not available in this build yet.`;
  return error instanceof Error ? error.message : String(error);
}

async function showHostOs(): Promise<void> {
  const target = byId("host-os");
  try {
    target.textContent = String(await invoke<string>("host_os"));
  } catch (error) {
    target.textContent = `error: ${describeError(error)}`;
  }
}

// The window's workspace: the one its creator queued for it, else `?workspace=` of the page
// address; empty when the window opens no workspace.
async function findWorkspace(): Promise<string> {
  const label = windowLabel();
  if (label !== undefined) {
    try {
      const queued = await invoke<string | null>("take_new_window_workspace", { label });
      if (typeof queued === "string" && queued !== "") return queued;
    } catch (error) {
      console.warn("[main] take_new_window_workspace:", describeError(error));
    }
  }
  return new URLSearchParams(location.search).get("workspace") ?? "";
}

function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

function fileRow(entry: FileInfo, open: (path: string) => void): HTMLLIElement {
  const row = document.createElement("li");
  row.dataset.type = entry.file_type;
  row.title = entry.path;
  const name = document.createElement(entry.file_type === "folder" ? "button" : "span");
  name.className = "file-name";
  name.textContent = entry.name;
  if (entry.file_type === "folder") name.addEventListener("click", () => open(entry.path));
  const details = document.createElement("span");
  details.className = "file-details muted";
  details.textContent = [entry.file_type === "folder" ? "" : formatSize(entry.size), entry.modified]
    .filter(Boolean)
    .join(" · ");
  row.append(name, details);
  return row;
}

// Folders opened below the workspace, so "up" can go back without parsing paths.
const trail: string[] = [];

async function showFolder(path: string): Promise<void> {
  byId("workspace-path").textContent = path;
  upButton.hidden = trail.length <= 1;
  status.textContent = "Loading…";
  const list = byId("files");
  list.replaceChildren();
  try {
    const entries = await invoke<FileInfo[]>("list_files", { path });
    // A slow listing may answer after the user moved on.
    if (trail[trail.length - 1] !== path) return;
    list.replaceChildren(...entries.map((entry) => fileRow(entry, enterFolder)));
    status.textContent = entries.length === 0 ? "This folder is empty." : "";
  } catch (error) {
    if (trail[trail.length - 1] === path) status.textContent = describeError(error);
  }
}

function enterFolder(path: string): void {
  trail.push(path);
  void showFolder(path);
}

upButton.addEventListener("click", () => {
  if (trail.length <= 1) return;
  trail.pop();
  void showFolder(trail[trail.length - 1]);
});

async function start(): Promise<void> {
  void showHostOs();
  const workspace = await findWorkspace();
  if (workspace === "") {
    status.textContent = "No workspace is open in this window.";
    return;
  }
  byId("workspace-name").textContent = workspace.split("/").filter(Boolean).pop() ?? workspace;
  enterFolder(workspace);
}

void start();
