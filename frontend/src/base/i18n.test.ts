// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fill, languageForLocale, Translations, type Pack } from "./i18n";
import { en } from "./lang/en";
import ja from "./lang/ja";
import ko from "./lang/ko";
import zhCN from "./lang/zh-CN";

const packs: Record<string, Pack> = { ko, ja, "zh-CN": zhCN };

describe("the translation table", () => {
  it.each(Object.entries(packs))("the %s pack names only keys of the English table and fills each", (_, pack) => {
    const english = new Set(Object.keys(en));
    expect(Object.keys(pack).filter((key) => !english.has(key))).toEqual([]);
    for (const [key, text] of Object.entries(pack)) {
      expect(text, key).not.toBe("");
      // The places a text fills are the same in every language.
      const places = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
      expect(places(text!), key).toEqual(places(en[key as keyof typeof en]));
    }
  });

  it("every key a page uses is in the English table", () => {
    const sources = import.meta.glob(["../../**/*.ts", "!../../**/*.test.ts"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;
    const used = new Set<string>();
    for (const text of Object.values(sources)) for (const m of text.matchAll(/\bt\(\s*"([\w.-]+)"/g)) used.add(m[1]);
    expect(used.size).toBeGreaterThan(20);
    expect([...used].filter((key) => !(key in en))).toEqual([]);
  });

  it("a key a pack lacks shows its English text, and places are filled", async () => {
    const tr = new Translations({
      ko: async () => ({ default: { "settings.title": "설정" } }),
      ja: async () => ({ default: {} }),
      "zh-CN": async () => ({ default: {} }),
    });
    expect(await tr.use("ko")).toBe("ko");
    expect(tr.t("settings.title")).toBe("설정");
    expect(tr.t("about.version", { version: "1.1.6" })).toBe("Version 1.1.6");
  });

  it("a pack that fails to load keeps English and says so in the log", async () => {
    const log: string[] = [];
    const tr = new Translations(
      {
        ko: async () => ({ default: { "settings.title": "설정" } }),
        ja: () => Promise.reject(new Error("chunk missing")),
        "zh-CN": async () => ({ default: {} }),
      },
      (text) => log.push(text),
    );
    await tr.use("ko");
    expect(await tr.use("ja")).toBe("en");
    expect(tr.current).toBe("en");
    expect(tr.t("settings.title")).toBe("Settings");
    expect(log).toEqual([expect.stringContaining("ja failed to load: chunk missing")]);
  });

  it("a choice made while an earlier pack loads wins", async () => {
    let release!: () => void;
    const tr = new Translations({
      ko: () => new Promise((resolve) => (release = () => resolve({ default: { "settings.title": "설정" } }))),
      ja: async () => ({ default: { "settings.title": "設定" } }),
      "zh-CN": async () => ({ default: {} }),
    });
    const slow = tr.use("ko");
    await tr.use("ja");
    release();
    await slow;
    expect(tr.current).toBe("ja");
    expect(tr.t("settings.title")).toBe("設定");
  });

  it("loads a pack once: switching back to it is in force before the switch is awaited", async () => {
    let loads = 0;
    const tr = new Translations({
      ko: async () => (loads++, { default: { "settings.title": "설정" } }),
      ja: async () => ({ default: {} }),
      "zh-CN": async () => ({ default: {} }),
    });
    const heard: string[] = [];
    tr.subscribe((language) => heard.push(language));
    await tr.use("ko");
    await tr.use("en");
    const again = tr.use("ko");
    expect(tr.current).toBe("ko");
    expect(tr.t("settings.title")).toBe("설정");
    await again;
    expect(loads).toBe(1);
    expect(heard).toEqual(["ko", "en", "ko"]);
  });

  it("maps system locales onto the four languages, anything else to English", () => {
    const cases: [string | undefined, string][] = [
      ["ko-KR", "ko"],
      ["ja_JP.UTF-8", "ja"],
      ["zh-TW", "zh-CN"],
      ["zh_CN", "zh-CN"],
      ["en-GB", "en"],
      ["C", "en"],
      ["POSIX", "en"],
      ["", "en"],
      [undefined, "en"],
      ["de-DE", "en"],
    ];
    expect(cases.map(([locale]) => languageForLocale(locale))).toEqual(cases.map(([, lang]) => lang));
  });

  it("a count takes the plural form of the interface language, through the table", async () => {
    const tr = new Translations({
      ko: async () => ({ default: { "backup.on": "백업 사용 중: 스냅숏 {count}개" } }),
      ja: async () => ({ default: {} }),
      "zh-CN": async () => ({ default: {} }),
    });
    const cases: [number, string][] = [
      [0, "Backups are on: 0 snapshots"],
      [1, "Backups are on: 1 snapshot"],
      [2, "Backups are on: 2 snapshots"],
    ];
    for (const [count, text] of cases) expect(tr.t("backup.on", { count })).toBe(text);
    expect(tr.t("agent.undoSteps", { count: 1 })).toBe("1 step to undo");
    expect(tr.t("agent.undoSteps", { count: 3 })).toBe("3 steps to undo");
    expect(tr.t("seeds.installs", { n: 1 })).toBe("1 install");
    // A count given as text is shown as it is, in the table's plain form.
    expect(tr.t("backup.on", { count: "1" })).toBe("Backups are on: 1 snapshots");
    await tr.use("ko");
    expect(tr.t("backup.on", { count: 1 })).toBe("백업 사용 중: 스냅숏 1개");
    // A key the pack lacks falls back to English with English's own plural rules.
    expect(tr.t("sync.pulled", { count: 1 })).toBe("Pulled: 1 snapshot");
  });

  it("every plural form belongs to a text of the table and fills the same places", () => {
    const places = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    const forms = Object.entries(en).filter(([key]) => key.includes("#"));
    expect(forms.length).toBeGreaterThan(10);
    for (const [key, text] of forms) {
      const [base, category] = key.split("#");
      expect(base in en, key).toBe(true);
      expect(["zero", "one", "two", "few", "many", "other"], key).toContain(category);
      expect(places(text), key).toEqual(places(en[base as keyof typeof en]));
    }
  });

  it("a native label shows the interface language's text for its id, else the native text", async () => {
    const tr = new Translations({
      ko: async () => ({ default: { "tools.usedBy.soffice": "pptx 변환" } }),
      ja: async () => ({ default: {} }),
      "zh-CN": async () => ({ default: {} }),
    });
    expect(tr.label("tools.usedBy.soffice", "pptx 변환")).toBe("PowerPoint conversion");
    expect(tr.label("tools.usedBy.no-such-tool", "Something")).toBe("Something");
    await tr.use("ko");
    expect(tr.label("tools.usedBy.soffice", "pptx 변환")).toBe("pptx 변환");
    await tr.use("ja");
    // A pack without the label keeps the native text rather than another language's.
    expect(tr.label("vgen.note.kling-v1", "안정적")).toBe("안정적");
  });

  it("fills only the places it has values for", () => {
    expect(fill("{a} and {b}", { a: 1 })).toBe("1 and {b}");
  });
});
