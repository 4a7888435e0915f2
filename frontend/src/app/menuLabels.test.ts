// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { translations, type Language } from "../base/i18n";
import { en } from "../base/lang/en";
import ja from "../base/lang/ja";
import ko from "../base/lang/ko";
import zhCN from "../base/lang/zh-CN";
import { MenuRouter } from "./menuRouter";

// The notice a focused window shows for a menu item this build does not have.
async function noticeFor(id: string): Promise<string[]> {
  const notices: string[] = [];
  const r = new MenuRouter({ focused: async () => true, notice: (text) => notices.push(text) });
  await r.dispatch(id);
  return notices;
}

describe("menu item names in notices", () => {
  afterEach(async () => {
    await translations.use("en");
  });

  const cases: [Language, string, string][] = [
    ["en", "export_pdf", "Export as PDF: not available in this build"],
    ["ko", "export_pdf", "PDF로 내보내기: 이 빌드에서는 사용할 수 없습니다"],
    ["ja", "new_template", "テンプレートから新規作成: このビルドでは利用できません"],
    ["zh-CN", "local_ai_recommend", "本地 AI 推荐：此版本不可用"],
    ["ko", "video_narrate", "내레이션 (TTS): 이 빌드에서는 사용할 수 없습니다"],
    // An id the table does not know is named as it is, in any language.
    ["ja", "brand_new_thing", "brand_new_thing: このビルドでは利用できません"],
  ];
  it.each(cases)("in %s, %s is named in that language", async (language, id, notice) => {
    await translations.use(language);
    expect(await noticeFor(id)).toEqual([notice]);
  });

  it("a menu item's failure is reported under its name in the interface language", async () => {
    await translations.use("ko");
    const errors: string[] = [];
    const { menuLabel } = await import("./menuLabels");
    const r = new MenuRouter({ focused: async () => true, notice: () => undefined, onError: (id, e) => errors.push(`${menuLabel(id)}: ${(e as Error).message}`) });
    r.register("save_all", () => Promise.reject(new Error("disk full")));
    await r.dispatch("save_all");
    expect(errors).toEqual(["모두 저장: disk full"]);
  });

  it.each([["ko", ko], ["ja", ja], ["zh-CN", zhCN]] as const)("every item name has its own %s text", (_, pack) => {
    const items = Object.keys(en).filter((key) => key.startsWith("item."));
    expect(items.length).toBeGreaterThan(50);
    expect(items.filter((key) => !(key in pack))).toEqual([]);
  });
});
