import { defineConfig } from "vitest/config";

// Unit tests of the page's rules and stores (and the document views'), run by ctest through
// `npx vitest run`. happy-dom stands in for the webview where a test needs a document.
export default defineConfig({
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
    restoreMocks: true,
  },
});
