// @vitest-environment node
import { afterAll, describe, expect, it } from "vitest";
import { translations } from "../../base/i18n";
import { isLoopbackAddress, livePreviewTitle, nextServerId, previewProfile } from "./folders";

describe("live previews", () => {
  afterAll(() => translations.use("en"));

  // The tab strip draws the title again after a switch; the English form is what a restored
  // session and the checks of the real window know.
  it.each([
    ["en", "Live preview · site"],
    ["ko", "실시간 미리 보기 · site"],
    ["ja", "ライブプレビュー · site"],
    ["zh-CN", "实时预览 · site"],
  ] as const)("names a preview tab in %s", async (language, title) => {
    await translations.use(language);
    expect(livePreviewTitle("/work/site/")).toBe(title);
  });

  it("tells the project kind by its marker file, Quarto first", () => {
    expect(previewProfile(["slides.md", "README.md"])).toBe("slidev");
    expect(previewProfile(["_quarto.yml", "index.qmd"])).toBe("quarto");
    expect(previewProfile(["_quarto.yml", "slides.md"])).toBe("quarto");
    expect(previewProfile(["slides.markdown", "quarto.yml"])).toBeUndefined();
  });

  it("never hands out a server id twice, even when the clock goes back", () => {
    const a = nextServerId(1000);
    const b = nextServerId(1000);
    const c = nextServerId(10);
    expect(new Set([a, b, c]).size).toBe(3);
    expect(b).toBeGreaterThan(a);
    expect(c).toBeGreaterThan(b);
  });

  it.each([
    ["http://localhost:4321/", true],
    ["http://127.0.0.1:3030/", true],
    ["http://[::1]:8080/x", true],
    ["https://localhost/", true],
    ["http://example.com:4321/", false],
    ["http://localhost.example.com/", false],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["not an address", false],
  ])("%s is shown: %s", (url, shown) => {
    expect(isLoopbackAddress(url)).toBe(shown);
  });
});
