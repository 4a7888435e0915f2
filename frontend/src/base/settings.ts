import type { Language } from "./i18n";

// The person's settings of the application frame. They live in the page's local storage, which
// every window of the app shares and which survives restarts; a window hears another window's
// change through the storage event.

export type LanguageSetting = "system" | Language;
export type ThemeSetting = "system" | "light" | "dark";

export interface FrameSettings {
  language: LanguageSetting;
  theme: ThemeSetting;
  restoreWindowsOnLaunch: boolean;
  windowAutoStack: boolean;
  documentationUrl: string;
  campusUrl: string;
  communityUrl: string;
  // Whether the tray card comes up to offer recording when a meeting starts.
  meetingPrompt: boolean;
  // Phone jobs: the shared folder a cloud-drive client syncs (used only while the switch is on),
  // this desktop's name on the phone (empty: the system's name), whether it is a designated
  // compute node, and where captures are computed ("local": here only; anything else lets
  // them go to another desktop).
  phoneFolderOn: boolean;
  phoneFolder: string;
  deviceName: string;
  designatedNode: boolean;
  computeMode: string;
  // Whether a terminal agent's answer goes to the phone as a session ping.
  phoneRelay: boolean;
}

export const SETTINGS_KEY = "corvane.settings";
// The writer's name that notes and bookmarks beside the documents carry.
export const WRITER_KEY = "corvane:writer";

export const defaultSettings: FrameSettings = {
  language: "system",
  theme: "system",
  restoreWindowsOnLaunch: false,
  windowAutoStack: false,
  documentationUrl: "",
  campusUrl: "",
  communityUrl: "",
  meetingPrompt: true,
  phoneFolderOn: false,
  phoneFolder: "",
  deviceName: "",
  designatedNode: false,
  computeMode: "local",
  phoneRelay: false,
};

const LANGUAGE_SETTINGS: readonly string[] = ["system", "en", "ko", "ja", "zh-CN"];
const THEME_SETTINGS: readonly string[] = ["system", "light", "dark"];

// Reads stored settings; anything missing or of the wrong shape keeps its default.
export function parseSettings(text: string | null): FrameSettings {
  const settings = { ...defaultSettings };
  if (!text) return settings;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return settings;
  }
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return settings;
  const r = raw as Record<string, unknown>;
  if (typeof r.language === "string" && LANGUAGE_SETTINGS.includes(r.language)) settings.language = r.language as LanguageSetting;
  if (typeof r.theme === "string" && THEME_SETTINGS.includes(r.theme)) settings.theme = r.theme as ThemeSetting;
  for (const key of ["restoreWindowsOnLaunch", "windowAutoStack", "meetingPrompt"] as const) if (typeof r[key] === "boolean") settings[key] = r[key];
  for (const key of ["phoneFolderOn", "designatedNode", "phoneRelay"] as const) if (typeof r[key] === "boolean") settings[key] = r[key];
  for (const key of ["phoneFolder", "deviceName"] as const) if (typeof r[key] === "string") settings[key] = r[key].trim();
  if (typeof r.computeMode === "string" && r.computeMode.trim() !== "") settings.computeMode = r.computeMode.trim();
  for (const key of ["documentationUrl", "campusUrl", "communityUrl"] as const) if (typeof r[key] === "string") settings[key] = r[key].trim();
  return settings;
}

type Listener = (settings: FrameSettings, changed: (keyof FrameSettings)[]) => void;

export class SettingsStore {
  private value: FrameSettings;
  private readonly listeners = new Set<Listener>();

  constructor(private readonly storage: Pick<Storage, "getItem" | "setItem"> | undefined = safeStorage()) {
    this.value = parseSettings(this.read(SETTINGS_KEY));
  }

  get settings(): Readonly<FrameSettings> {
    return this.value;
  }

  update(patch: Partial<FrameSettings>): void {
    const next = parseSettings(JSON.stringify({ ...this.value, ...patch }));
    const changed = (Object.keys(next) as (keyof FrameSettings)[]).filter((k) => next[k] !== this.value[k]);
    if (changed.length === 0) return;
    this.value = next;
    try {
      this.storage?.setItem(SETTINGS_KEY, JSON.stringify(next));
    } catch {
      // Storage full or unavailable: the change lasts as long as this page.
    }
    this.emit(changed);
  }

  // Another window changed the stored settings.
  reload(): void {
    const next = parseSettings(this.read(SETTINGS_KEY));
    const changed = (Object.keys(next) as (keyof FrameSettings)[]).filter((k) => next[k] !== this.value[k]);
    this.value = next;
    if (changed.length > 0) this.emit(changed);
  }

  get writer(): string {
    return this.read(WRITER_KEY) ?? "";
  }

  set writer(name: string) {
    try {
      this.storage?.setItem(WRITER_KEY, name.trim());
    } catch {
      // As above.
    }
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private emit(changed: (keyof FrameSettings)[]): void {
    for (const listener of [...this.listeners]) listener(this.value, changed);
  }

  private read(key: string): string | null {
    try {
      return this.storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }
}

function safeStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}
