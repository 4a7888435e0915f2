// @vitest-environment node
import { describe, expect, it } from "vitest";
import { tabIcon } from "./model";

describe("a tab's icon", () => {
  it.each([
    ["https://site.test/favicon.ico", "https://site.test/favicon.ico"],
    ["http://127.0.0.1:8080/i.png", "http://127.0.0.1:8080/i.png"],
    ["  https://site.test/a b.png ", "https://site.test/a%20b.png"],
    ["data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["data:image/svg+xml,%3Csvg%2F%3E", "data:image/svg+xml,%3Csvg%2F%3E"],
  ])("shows the image at %j", (icon, expected) => {
    expect(tabIcon({ icon })).toBe(expected);
  });

  it.each([
    [undefined],
    [""],
    ["   "],
    ["javascript:alert(1)"],
    ["file:///etc/passwd"],
    ["data:text/html,<script>alert(1)</script>"],
    ["<img src=x onerror=alert(1)>"],
    ["/favicon.ico"],
    [42],
  ])("shows none for %j", (icon) => {
    expect(tabIcon({ icon: icon as string | undefined })).toBeNull();
  });
});
