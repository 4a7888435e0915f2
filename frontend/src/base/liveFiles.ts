import { currentLiveRoute, invoke, LIVE_PREFIX, type LiveRoute } from "../ipc";
import { bytesToBase64, decodeText, parseDirEntries, toFileInfos } from "./remote";
import type { FileInfo } from "./native";
import { basename, dirname, joinPath, nfc } from "./paths";
import { t } from "./i18n";

// Files of the person's home desktop, reached through its live channel. Their addresses are
// "live:{path there}"; the other desktop confines every path to the workspaces it serves, so
// nothing here decides what may be read. The answers are checked before they are believed.

export function isLivePath(path: string): boolean {
  return path.startsWith(LIVE_PREFIX);
}

export function liveAddress(path: string): string {
  return `${LIVE_PREFIX}${path}`;
}

// The path on the other desktop that an address names.
export function livePath(address: string): string {
  if (!isLivePath(address)) throw new Error(`not a live address: ${address}`);
  return address.slice(LIVE_PREFIX.length);
}

export interface LiveRead {
  text: string | null;
  base64: string;
  sha: string;
  size: number;
}

export type LiveWriteAnswer = { ok: true; sha: string | null; size: number } | { conflict: true; currentSha: string | null };

export interface LiveWorkspaceEntry {
  name: string;
  path: string;
}

// The ten forwarding commands this page uses, each with the connection's address and token.
export interface LiveFsCalls {
  list(path: string): Promise<unknown>;
  read(path: string): Promise<unknown>;
  write(path: string, contentsB64: string, baseSha?: string): Promise<unknown>;
  ensureDir(path: string): Promise<unknown>;
  workspaces(): Promise<unknown>;
}

export function liveFsCalls(
  route: () => LiveRoute | undefined = currentLiveRoute,
  notConnected = () => t("live.notConnected"),
  send: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = (cmd, args) => invoke(cmd, args),
): LiveFsCalls {
  const call = (cmd: string, args: Record<string, unknown>) => {
    const to = route();
    if (!to) return Promise.reject(new Error(notConnected()));
    return send(cmd, { addr: to.addr, token: to.token, ...args });
  };
  return {
    list: (path) => call("live_fs_list", { path }),
    read: (path) => call("live_fs_read", { path }),
    write: (path, contentsB64, baseSha) => call("live_fs_write", baseSha === undefined ? { path, contentsB64 } : { path, contentsB64, baseSha }),
    ensureDir: (path) => call("live_fs_ensure_dir", { path }),
    workspaces: () => call("live_fs_workspaces", {}),
  };
}

const unexpected = (what: string) => new Error(`unexpected ${what} from the other desktop`);

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

export function parseListing(answer: unknown): unknown[] {
  if (!isObject(answer) || !Array.isArray(answer.entries)) throw unexpected("listing");
  return answer.entries;
}

export function parseRead(answer: unknown): LiveRead {
  if (!isObject(answer) || typeof answer.base64 !== "string" || typeof answer.sha !== "string") throw unexpected("file contents");
  let bytes: Uint8Array;
  try {
    bytes = Uint8Array.from(atob(answer.base64), (c) => c.charCodeAt(0));
  } catch {
    throw unexpected("file contents");
  }
  return { text: decodeText(bytes), base64: answer.base64, sha: answer.sha, size: bytes.length };
}

export function parseWrite(answer: unknown): LiveWriteAnswer {
  if (isObject(answer) && answer.conflict === true)
    return { conflict: true, currentSha: typeof answer.currentSha === "string" ? answer.currentSha : null };
  if (isObject(answer) && answer.ok === true)
    return { ok: true, sha: typeof answer.sha === "string" ? answer.sha : null, size: typeof answer.size === "number" ? answer.size : 0 };
  throw unexpected("write answer");
}

export function parseWorkspaces(answer: unknown): LiveWorkspaceEntry[] {
  if (!isObject(answer) || !Array.isArray(answer.workspaces)) throw unexpected("workspace list");
  const out: LiveWorkspaceEntry[] = [];
  for (const item of answer.workspaces)
    if (isObject(item) && typeof item.path === "string" && item.path !== "")
      out.push({ name: typeof item.name === "string" && item.name !== "" ? item.name : basename(item.path), path: item.path });
  return out;
}

export function utf8Base64(text: string): string {
  return bytesToBase64(new TextEncoder().encode(text));
}

// A folder of the other desktop in the tree's terms, under its "live:" address.
export async function listLive(calls: LiveFsCalls, address: string): Promise<FileInfo[]> {
  return toFileInfos(address, parseDirEntries(parseListing(await calls.list(livePath(address)))));
}

// The other desktop answers a missing file with the error of its path check.
export function isMissingError(text: string): boolean {
  return text.startsWith("resolve failed:") || text.startsWith("not found:");
}

// ---------------------------------------------------------------------------------------------
// Sidecars of the other desktop's documents, at the places the local sidecar commands use there:
// "{folder}/.corvane/{kind}/{name}.json", else the older file beside the document.

export type LiveSidecarKind = "annotations" | "bookmarks" | "clips";

export function liveSidecarPath(documentPath: string, kind: LiveSidecarKind): string | undefined {
  const name = basename(documentPath);
  const folder = dirname(documentPath);
  if (name === "" || folder === "" || folder === documentPath) return undefined;
  return joinPath(joinPath(joinPath(folder, ".corvane"), kind), `${nfc(name)}.json`);
}

export function legacySidecarPath(documentPath: string, kind: LiveSidecarKind): string {
  if (kind === "annotations") return `${documentPath}.annotations.json`;
  const dot = documentPath.lastIndexOf(".");
  return `${dot < 0 ? documentPath : documentPath.slice(0, dot)}.${kind}.json`;
}

// The stored form the local sidecar writer keeps: keys in byte order, two-space indentation; a
// text that is not JSON unchanged.
export function storedSidecarText(json: string): string {
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return json;
  }
  const sorted = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(sorted);
    if (!isObject(v)) return v;
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(v).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))) out[key] = sorted(v[key]);
    return out;
  };
  return JSON.stringify(sorted(value), null, 2);
}

// An empty document is one the local writer would delete rather than keep.
export function isEmptySidecar(json: string): boolean {
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return false;
  }
  if (Array.isArray(value)) return value.length === 0;
  if (!isObject(value)) return false;
  return Object.entries(value).every(([key, v]) => key === "version" || v === null || (Array.isArray(v) && v.length === 0));
}

const errorOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

// The sidecar's text ("" when there is none) of a document given by its "live:" address.
export async function readLiveSidecar(calls: LiveFsCalls, address: string, kind: LiveSidecarKind): Promise<string> {
  const document = livePath(address);
  const place = liveSidecarPath(document, kind);
  if (!place) return "";
  for (const path of [place, legacySidecarPath(document, kind)]) {
    try {
      const read = parseRead(await calls.read(path));
      return read.text ?? "";
    } catch (error) {
      if (!isMissingError(errorOf(error))) throw error;
    }
  }
  return "";
}

// Writes the sidecar over the live channel. The channel cannot delete, so an empty document is
// written as it is where a sidecar exists (its marks must not come back) and not at all where
// none does. The folders are made first where the other desktop lets a device make them; where
// it does not, the write says why.
export async function writeLiveSidecar(calls: LiveFsCalls, address: string, kind: LiveSidecarKind, json: string): Promise<void> {
  const document = livePath(address);
  const place = liveSidecarPath(document, kind);
  if (!place) throw new Error("no parent dir");
  if (isEmptySidecar(json)) {
    try {
      await calls.read(place);
    } catch (error) {
      if (isMissingError(errorOf(error))) return;
      throw error;
    }
  }
  const kindFolder = dirname(place);
  for (const folder of [dirname(kindFolder), kindFolder]) {
    // A folder that is there already, or one the other desktop keeps to itself, is no reason
    // to stop: the write below tells.
    await calls.ensureDir(folder).catch(() => undefined);
  }
  parseWrite(await calls.write(place, utf8Base64(storedSidecarText(json))));
}
