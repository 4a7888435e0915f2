import { existsSync, readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import { isExcludedResource, PDF_RESOURCE_FOLDERS } from "./src/views/pdf/resources";

// Every window loads its own page from the app's embedded table, so each page is an entry of
// its own; the input keys name the entry modules ("/assets/main-<hash>.js" and so on).
const page = (file: string) => resolve(import.meta.dirname, file);

// pdf.js loads character maps, standard fonts, WebAssembly decoders and colour profiles by
// address while it reads a document: they go into "/pdfjs/<folder>/" of the output with the
// names the package gives them (no hash: pdf.js composes the names itself).
function pdfResources(): Plugin {
  const packageRoot = resolve(import.meta.dirname, "node_modules/pdfjs-dist");
  return {
    name: "corvane-pdfjs-resources",
    apply: "build",
    generateBundle() {
      for (const folder of PDF_RESOURCE_FOLDERS) {
        for (const name of readdirSync(resolve(packageRoot, folder))) {
          if (isExcludedResource(folder, name)) continue;
          this.emitFile({ type: "asset", fileName: `pdfjs/${folder}/${name}`, source: readFileSync(resolve(packageRoot, folder, name)) });
        }
      }
    },
  };
}

// The About section shows the licences of what the pages carry: every npm package that has a
// module in the build (found from the bundle's own module list, so a dependency that is not
// bundled is not claimed and one pulled in indirectly is not forgotten), each with its name,
// version, licence name and the text of its licence file.
function licences(): Plugin {
  const packageOf = (id: string): string | undefined => {
    const at = id.lastIndexOf("/node_modules/");
    if (at < 0) return undefined;
    const rest = id.slice(at + "/node_modules/".length).split("/");
    const name = rest[0].startsWith("@") ? `${rest[0]}/${rest[1]}` : rest[0];
    return id.slice(0, at + "/node_modules/".length) + name;
  };
  return {
    name: "corvane-licences",
    apply: "build",
    generateBundle() {
      const roots = new Set<string>();
      for (const id of this.getModuleIds()) {
        const root = packageOf(id.replace(/^\0/, "").split("?")[0]);
        if (root && existsSync(resolve(root, "package.json"))) roots.add(root);
      }
      // pdf.js's fonts and colour profiles are copied as files, not imported.
      roots.add(resolve(import.meta.dirname, "node_modules/pdfjs-dist"));
      const sections = [...roots]
        .map((root) => {
          const meta = JSON.parse(readFileSync(resolve(root, "package.json"), "utf8")) as { name: string; version: string; license?: string };
          const file = readdirSync(root).find((name) => /^(licen[cs]e|copying)(\.|$)/i.test(name));
          const text = file ? readFileSync(resolve(root, file), "utf8").trim() : "(no licence file in the package)";
          return { name: meta.name, text: `${meta.name} ${meta.version} — ${meta.license ?? "see below"}\n\n${text}` };
        })
        .sort((a, b) => a.name.localeCompare(b.name));
      const rule = "\n\n" + "=".repeat(72) + "\n\n";
      this.emitFile({ type: "asset", fileName: "licenses.txt", source: sections.map((s) => s.text).join(rule) + "\n" });
    },
  };
}

// The panel whose entry module `id` is, if any.
function panelOf(id: string | null): string | undefined {
  return id ? /\/src\/panels\/([A-Za-z0-9]+)\/index\.ts$/.exec(id)?.[1] : undefined;
}

export default defineConfig({
  plugins: [pdfResources(), licences()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The webview is a current WebKitGTK: keep modern CSS (oklch colours) exactly as written.
    target: "es2022",
    cssTarget: "safari16",
    // WebKitGTK understands modulepreload itself.
    modulePreload: { polyfill: false },
    // The log's gzip column would cost every build a compression of each chunk, while the
    // executable embeds the pages compressed with Brotli: the sizes it lists are not the ones
    // that ship. The plain sizes stay in the log.
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: page("index.html"),
        aside: page("aside.html"),
        browser: page("browser-window.html"),
        recPuck: page("rec-puck.html"),
        trayPopover: page("tray-popover.html"),
      },
      output: {
        // The command and event client every page shares keeps a recognisable name.
        manualChunks: (id) => {
          if (id.endsWith("/src/ipc.ts")) return "ipc";
          // pdf.js and its viewer components are one chunk, loaded with the first PDF or deck.
          if (/\/node_modules\/pdfjs-dist\/(build\/pdf\.mjs|web\/pdf_viewer)/.test(id)) return "pdfjs";
          return undefined;
        },
        // Each panel (src/panels/<Panel>/index.ts) is loaded on demand and its chunk, with its
        // style sheet, is named after the panel. The panels are not manual chunks: a manual
        // chunk takes in the shared modules it imports, and the page would then preload every
        // panel that holds one of them, the terminal's emulator included.
        chunkFileNames: (chunk) => `assets/${panelOf(chunk.facadeModuleId) ?? "[name]"}-[hash].js`,
      },
    },
  },
  server: {
    port: 1421,
    strictPort: true,
  },
});
