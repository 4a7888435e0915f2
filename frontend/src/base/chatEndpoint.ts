// Where the chat sends its requests, and the page's other model jobs (the workspace map, meeting
// summaries) with it. The address, model and preset are remembered in the page's local storage;
// the API key is not written anywhere: the app has no key-store command for it, so it lives in
// this module's memory until the window closes (and survives the chat panel being closed and
// opened again). It lives this low so that a job of the page reads the settings without loading
// the chat panel's code.

export interface Endpoint {
  presetId: string;
  endpoint: string;
  model: string;
  apiKey: string;
}

export const PRESETS: readonly { id: string; label: string; endpoint: string }[] = [
  { id: "openai", label: "OpenAI", endpoint: "https://api.openai.com/v1" },
  { id: "deepseek", label: "DeepSeek", endpoint: "https://api.deepseek.com/v1" },
  { id: "mistral", label: "Mistral", endpoint: "https://api.mistral.ai/v1" },
  { id: "ollama", label: "Ollama (local)", endpoint: "http://127.0.0.1:11434/v1" },
  { id: "together", label: "Together", endpoint: "https://api.together.xyz/v1" },
  { id: "groq", label: "Groq", endpoint: "https://api.groq.com/openai/v1" },
  { id: "cerebras", label: "Cerebras", endpoint: "https://api.cerebras.ai/v1" },
  { id: "custom", label: "Other (OpenAI-compatible)", endpoint: "" },
];

const STORAGE_KEY = "corvane.chat.endpoint";

let sessionKey = "";

export function apiKey(): string {
  return sessionKey;
}

export function setApiKey(key: string): void {
  sessionKey = key.trim();
}

export interface StoredEndpoint {
  presetId: string;
  endpoint: string;
  model: string;
}

export function loadEndpoint(storage: Pick<Storage, "getItem"> | undefined = safeStorage()): StoredEndpoint {
  const fallback: StoredEndpoint = { presetId: "custom", endpoint: "", model: "" };
  let raw: unknown;
  try {
    raw = JSON.parse(storage?.getItem(STORAGE_KEY) ?? "null");
  } catch {
    return fallback;
  }
  if (typeof raw !== "object" || raw === null) return fallback;
  const r = raw as Record<string, unknown>;
  return {
    presetId: typeof r.presetId === "string" ? r.presetId : fallback.presetId,
    endpoint: typeof r.endpoint === "string" ? r.endpoint : "",
    model: typeof r.model === "string" ? r.model : "",
  };
}

export function saveEndpoint(value: StoredEndpoint, storage: Pick<Storage, "setItem"> | undefined = safeStorage()): void {
  try {
    // Never the key: only these three members are written.
    storage?.setItem(STORAGE_KEY, JSON.stringify({ presetId: value.presetId, endpoint: value.endpoint, model: value.model }));
  } catch {
    // Without storage the settings last while the window is open.
  }
}

// Whether a model job can be sent at all: an address and a model name are both needed.
export function endpointReady(value: Pick<StoredEndpoint, "endpoint" | "model">): boolean {
  return value.endpoint.trim() !== "" && value.model.trim() !== "";
}

export function endpointWithKey(value: StoredEndpoint): Endpoint {
  return { ...value, apiKey: sessionKey };
}

function safeStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}
