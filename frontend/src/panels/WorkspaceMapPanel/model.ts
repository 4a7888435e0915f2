// What the map panel knows and decides, without the page: the records the native side answers
// (read defensively, since an older app or a damaged map may answer less), which build to ask
// for, and how each progress event changes the status line and the bar.

export interface MapDoc {
  id: number;
  rel_path: string;
  doc_date: string;
  doc_type: string;
  summary: string;
  verdict: string;
  entities: string[];
  topics: string[];
  canonical: boolean;
  status: string;
  superseded: boolean;
  confidence: number;
  cluster: string;
}

export interface MapRelation {
  from_path: string;
  to_path: string;
  rel_type: string;
  confidence: number;
  source: string;
}

export interface MapData {
  built: boolean;
  documents: MapDoc[];
  relations: MapRelation[];
}

export interface DocMatch {
  rel_path: string;
  summary: string;
  verdict: string;
  doc_date: string;
  topics: string[];
  entities: string[];
  canonical: boolean;
}

export interface BuildSummary {
  scanned: number;
  kept: number;
  extracted: number;
  skipped: number;
  failed: number;
  relations: number;
}

type Fields = Record<string, unknown>;

const isObject = (value: unknown): value is Fields => typeof value === "object" && value !== null && !Array.isArray(value);
const str = (value: unknown): string => (typeof value === "string" ? value : "");
const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);

// A document without a path cannot be shown or opened, so it is left out.
function readDoc(value: unknown): MapDoc | undefined {
  if (!isObject(value) || typeof value.rel_path !== "string" || value.rel_path === "") return undefined;
  return {
    id: num(value.id),
    rel_path: value.rel_path,
    doc_date: str(value.doc_date),
    doc_type: str(value.doc_type),
    summary: str(value.summary),
    verdict: str(value.verdict),
    entities: strings(value.entities),
    topics: strings(value.topics),
    canonical: value.canonical === true,
    status: str(value.status),
    superseded: value.superseded === true,
    confidence: num(value.confidence),
    cluster: str(value.cluster),
  };
}

function readRelation(value: unknown): MapRelation | undefined {
  if (!isObject(value) || typeof value.from_path !== "string" || typeof value.to_path !== "string") return undefined;
  return {
    from_path: value.from_path,
    to_path: value.to_path,
    rel_type: str(value.rel_type),
    confidence: num(value.confidence),
    source: str(value.source),
  };
}

export function emptyMap(): MapData {
  return { built: false, documents: [], relations: [] };
}

// The snapshot, keeping the documents' order (the native side sorts them) and only relations
// whose two ends are documents of the snapshot.
export function readMapData(value: unknown): MapData {
  if (!isObject(value)) return emptyMap();
  const documents = (Array.isArray(value.documents) ? value.documents : [])
    .map(readDoc)
    .filter((d): d is MapDoc => d !== undefined);
  const known = new Set(documents.map((d) => d.rel_path));
  const relations = (Array.isArray(value.relations) ? value.relations : [])
    .map(readRelation)
    .filter((r): r is MapRelation => r !== undefined && known.has(r.from_path) && known.has(r.to_path));
  return { built: value.built === true, documents, relations };
}

export function readMatches(value: unknown): DocMatch[] {
  if (!Array.isArray(value)) return [];
  const out: DocMatch[] = [];
  for (const item of value) {
    if (!isObject(item) || typeof item.rel_path !== "string" || item.rel_path === "") continue;
    out.push({
      rel_path: item.rel_path,
      summary: str(item.summary),
      verdict: str(item.verdict),
      doc_date: str(item.doc_date),
      topics: strings(item.topics),
      entities: strings(item.entities),
      canonical: item.canonical === true,
    });
  }
  return out;
}

export function readBuildSummary(value: unknown): BuildSummary {
  const v = isObject(value) ? value : {};
  return {
    scanned: num(v.scanned),
    kept: num(v.kept),
    extracted: num(v.extracted),
    skipped: num(v.skipped),
    failed: num(v.failed),
    relations: num(v.relations),
  };
}

// ---------------------------------------------------------------------------------------------
// Which build to ask for

export type Extractor = "api" | "claude" | "codex" | "gemini";
export const EXTRACTORS: readonly Extractor[] = ["api", "claude", "codex", "gemini"];

export function readExtractor(value: unknown): Extractor {
  return EXTRACTORS.find((e) => e === value) ?? "api";
}

// The chat endpoint chosen in the AI settings.
export interface ChatEndpoint {
  presetId: string;
  endpoint: string;
  model: string;
  apiKey: string;
}

export interface BuildChoice {
  // An update reads only documents never read before; a rebuild reads every document again.
  full: boolean;
  extractor: Extractor;
  twoPass: boolean;
}

export type BuildRequest = { ok: true; args: Record<string, unknown> } | { ok: false; reason: "noModel" };

// The arguments of one build. A map that was not built yet is grouped and related (synthesis)
// even on an update, so its first build gives a whole map. The chat model is only needed when
// the chat endpoint reads; without one nothing is sent.
export function buildRequest(workspacePath: string, choice: BuildChoice, builtBefore: boolean, chat: ChatEndpoint): BuildRequest {
  if (choice.extractor === "api" && chat.model.trim() === "") return { ok: false, reason: "noModel" };
  return {
    ok: true,
    args: {
      workspacePath,
      presetId: chat.presetId,
      endpoint: chat.endpoint,
      model: chat.model,
      apiKey: chat.apiKey === "" ? null : chat.apiKey,
      incremental: !choice.full,
      extractor: choice.extractor,
      synthesize: choice.full || !builtBefore,
      twoPass: choice.twoPass,
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Progress

export type Bar = { kind: "hidden" } | { kind: "indeterminate" } | { kind: "percent"; value: number };

// What an event asks of the panel: a new status text (a key of the translation table with its
// values), a new bar, and whether the snapshot is to be reloaded quietly. A member left out
// leaves that part unchanged.
export interface ProgressStep {
  text?: { key: ProgressText; vars?: Record<string, number> };
  bar?: Bar;
  reloadQuietly?: boolean;
}

export type ProgressText = "map.scanning" | "map.readingTotal" | "map.readingProgress" | "map.synthesizing" | "map.finishing";

export const BUILD_PROGRESS = "workspace_map:build-progress";
export const EXTRACT_PROGRESS = "workspace_map:extract-progress";
export const PARTIAL_REFRESH = "workspace_map:partial-refresh";

const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);

// One event of a build, for the panel of `workspacePath`; undefined when the event belongs to
// another workspace (the path is compared exactly as the build echoes it) or means nothing here.
export function progressStep(event: string, payload: unknown, workspacePath: string): ProgressStep | undefined {
  if (!isObject(payload) || payload.workspace_path !== workspacePath) return undefined;
  switch (event) {
    case BUILD_PROGRESS:
      switch (payload.phase) {
        case "scan":
          return { text: { key: "map.scanning" }, bar: { kind: "indeterminate" } };
        case "extract":
          return { text: { key: "map.readingTotal", vars: { total: count(payload.total) } }, bar: { kind: "percent", value: 0 } };
        case "synthesize":
          return { text: { key: "map.synthesizing" }, bar: { kind: "indeterminate" } };
        case "done":
          return { text: { key: "map.finishing" } };
        default:
          return undefined;
      }
    case EXTRACT_PROGRESS: {
      const done = count(payload.done);
      const total = count(payload.total);
      const step: ProgressStep = { text: { key: "map.readingProgress", vars: { done, total } } };
      if (total > 0) step.bar = { kind: "percent", value: Math.round((done / total) * 100) };
      return step;
    }
    case PARTIAL_REFRESH:
      return { reloadQuietly: true };
    default:
      return undefined;
  }
}

// ---------------------------------------------------------------------------------------------
// Topics

export interface Cluster {
  // Empty for the documents no synthesis grouped.
  label: string;
  docs: MapDoc[];
}

// The documents by topic: the larger topics first, then by label; the ungrouped ones last.
// Within a topic the snapshot's order (canonical first, newer first) stays.
export function clustersOf(documents: readonly MapDoc[]): Cluster[] {
  const byLabel = new Map<string, MapDoc[]>();
  for (const doc of documents) {
    const label = doc.cluster.trim();
    const list = byLabel.get(label);
    if (list) list.push(doc);
    else byLabel.set(label, [doc]);
  }
  const clusters = [...byLabel].map(([label, docs]) => ({ label, docs }));
  return clusters.sort((a, b) => {
    if ((a.label === "") !== (b.label === "")) return a.label === "" ? 1 : -1;
    return b.docs.length - a.docs.length || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0);
  });
}

// The colour slot of each topic label (the stylesheet has this many), by the topics' order.
export const CLUSTER_COLOURS = 8;

export function clusterSlots(clusters: readonly Cluster[]): Map<string, number> {
  const slots = new Map<string, number>();
  let next = 0;
  for (const c of clusters) if (c.label !== "") slots.set(c.label, next++ % CLUSTER_COLOURS);
  return slots;
}

// ---------------------------------------------------------------------------------------------
// Paths and texts

// The file a map path names: map paths are relative to the workspace with "/" between names.
export function documentPath(workspaceRoot: string, relPath: string): string {
  const root = workspaceRoot.endsWith("/") && workspaceRoot !== "/" ? workspaceRoot.slice(0, -1) : workspaceRoot;
  const rel = relPath.replace(/^\/+/, "");
  return root === "/" ? `/${rel}` : `${root}/${rel}`;
}

export function fileNameOf(relPath: string): string {
  const cut = Math.max(relPath.lastIndexOf("/"), relPath.lastIndexOf("\\"));
  return cut >= 0 ? relPath.slice(cut + 1) : relPath;
}

// The date as the person reads it: the day of a full timestamp.
export function shortDate(docDate: string): string {
  return [...docDate].slice(0, 10).join("");
}

export function percent(value: number): string {
  return `${Math.round(Math.min(1, Math.max(0, value)) * 100)} %`;
}
