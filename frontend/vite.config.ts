import { resolve } from "node:path";
import { defineConfig } from "vite";

// Every window loads its own page from the app's embedded table, so each page is an entry of
// its own; the input keys name the entry modules ("/assets/main-<hash>.js" and so on).
const page = (file: string) => resolve(import.meta.dirname, file);

export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The webview is a current WebKitGTK: keep modern CSS (oklch colours) exactly as written.
    target: "es2022",
    cssTarget: "safari16",
    // WebKitGTK understands modulepreload itself.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: page("index.html"),
        aside: page("aside.html"),
        browser: page("browser-window.html"),
        recPuck: page("rec-puck.html"),
        trayPopover: page("tray-popover.html"),
      },
      output: {
        // The command and event client every page shares keeps a recognisable name, and each
        // panel (src/panels/<Panel>/…) is one chunk named after the panel, with its style sheet.
        manualChunks: (id) => {
          if (id.endsWith("/src/ipc.ts")) return "ipc";
          const panel = /\/src\/panels\/([A-Za-z0-9]+)\//.exec(id);
          return panel ? panel[1] : undefined;
        },
      },
    },
  },
  server: {
    port: 1421,
    strictPort: true,
  },
});
