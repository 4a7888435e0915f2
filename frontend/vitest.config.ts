import { defineConfig } from "vitest/config";

// Unit tests of the page's rules and stores (and the document views'), run by ctest through
// `npx vitest run`. happy-dom stands in for the webview where a test needs a document.
export default defineConfig({
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
    restoreMocks: true,
    // The suite runs beside the end-to-end tests on a busy machine; a test that waits on real
    // timers or loads a view's code gets room there. Fake clocks keep the timed rules exact.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
