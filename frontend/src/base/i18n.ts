import { en, type Pack, type TextKey } from "./lang/en";

// The page's texts in the person's language. English is built in; the other packs are loaded
// the first time they are chosen. A key a pack lacks shows its English text, so a pack that is
// behind never leaves a hole in the page.

export type Language = "en" | "ko" | "ja" | "zh-CN";
export const LANGUAGES: readonly Language[] = ["en", "ko", "ja", "zh-CN"];
// The name of each language in itself, as the language setting lists them.
export const LANGUAGE_NAMES: Record<Language, string> = { en: "English", ko: "한국어", ja: "日本語", "zh-CN": "简体中文" };

export type { Pack };
type PackLoader = () => Promise<{ default: Pack }>;

const packLoaders: Record<Exclude<Language, "en">, PackLoader> = {
  ko: () => import("./lang/ko"),
  ja: () => import("./lang/ja"),
  "zh-CN": () => import("./lang/zh-CN"),
};

// The language a locale name stands for ("ko-KR" → "ko", "zh_CN.UTF-8" → "zh-CN"); English for
// anything else, including the "C" and "POSIX" locales.
export function languageForLocale(locale: string | undefined | null): Language {
  const tag = (locale ?? "").trim().replace(/_/g, "-").toLowerCase();
  if (tag.startsWith("ko")) return "ko";
  if (tag.startsWith("ja")) return "ja";
  if (tag.startsWith("zh")) return "zh-CN";
  return "en";
}

// Fills "{name}" places from `vars`; a place without a value stays as written.
export function fill(text: string, vars?: Record<string, string | number>): string {
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

function countOf(vars: Record<string, string | number> | undefined): number | undefined {
  const value = vars?.count ?? vars?.n;
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

const pluralRules = new Map<Language, Intl.PluralRules>();

// "one", "other" and the rest, as the language's own rules name them (Korean, Japanese and
// Chinese have only "other").
export function pluralCategory(language: Language, count: number): Intl.LDMLPluralRule {
  let rules = pluralRules.get(language);
  if (!rules) {
    rules = new Intl.PluralRules(language);
    pluralRules.set(language, rules);
  }
  return rules.select(count);
}

type Listener = (language: Language) => void;

export class Translations {
  private language: Language = "en";
  private pack: Pack = {};
  private readonly listeners = new Set<Listener>();
  private wanted: Language = "en";
  // Packs loaded once: switching back to one applies it at once, before anything else runs.
  private readonly loaded = new Map<Language, Pack>([["en", {}]]);

  constructor(
    private readonly loaders: Record<Exclude<Language, "en">, PackLoader> = packLoaders,
    private readonly log: (text: string) => void = () => undefined,
  ) {}

  get current(): Language {
    return this.language;
  }

  // A text that counts (its "{count}", else its "{n}", is a number) takes the plural form the
  // table keeps for that number under "{key}#{category}" ("backup.on#one"), the language's own
  // rules choosing the category; a table without that form keeps the plain text.
  t(key: TextKey, vars?: Record<string, string | number>): string {
    const count = countOf(vars);
    const form = (pack: Pack, language: Language) =>
      count === undefined ? undefined : pack[`${key}#${pluralCategory(language, count)}` as TextKey];
    const text = this.pack[key] !== undefined ? (form(this.pack, this.language) ?? this.pack[key]) : (form(en, "en") ?? en[key]);
    return fill(text ?? key, vars);
  }

  // A label the native side sends in one language (a tool's "used by", a model's note): the
  // interface language's table text under `key`, which names the item by its id, else the
  // native text itself. English falls back to the native text too, not to another language.
  label(key: string, native: string): string {
    const table: Partial<Record<string, string>> = this.language === "en" ? en : this.pack;
    return table[key] ?? native;
  }

  // Switches to `language`; a pack that does not load leaves the page in English and says so in
  // the log. Answers the language now in force.
  async use(language: Language): Promise<Language> {
    this.wanted = language;
    let pack = this.loaded.get(language);
    if (!pack && language !== "en") {
      try {
        pack = (await this.loaders[language]()).default;
        this.loaded.set(language, pack);
      } catch (error) {
        this.log(`language pack ${language} failed to load: ${error instanceof Error ? error.message : String(error)}`);
        language = "en";
        pack = {};
      }
    }
    // A later choice made while this pack loaded wins.
    if (this.wanted !== language && language !== "en") return this.language;
    this.language = language;
    this.pack = pack ?? {};
    for (const listener of [...this.listeners]) listener(language);
    return language;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const translations = new Translations(packLoaders, (text) => {
  void import("./log").then(({ logLine }) => logLine("i18n", text));
});

export function t(key: TextKey, vars?: Record<string, string | number>): string {
  return translations.t(key, vars);
}

export function nativeLabel(key: string, native: string): string {
  return translations.label(key, native);
}
