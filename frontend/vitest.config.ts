import { defineConfig } from "vitest/config";

// Unit tests of the front-end run in a simulated DOM.
export default defineConfig({
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
  },
});
