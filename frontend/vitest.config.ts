import { readdirSync, readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Unit tests of the page's rules and stores (and the document views'), run by ctest through
// `npx vitest run`. happy-dom stands in for the webview where a test needs a document.
//
// Loading happy-dom costs each test file most of its time, so a file that needs no document
// says so in its first line, "// @vitest-environment node", and runs in plain Node. Every other
// file, a new one included, gets the document: a file without that line can never find
// `document` missing, or take a branch the webview never takes.
//
// Each file that needs the document runs in a fresh worker: pages, stores and spies stay its
// own. The plain-Node files also share their workers, and with them the modules they import, so
// such a file leaves no state behind in a module (a test that relies on another file's leftovers
// is a fault). A plain-Node file that replaces a module or a global, or sets a fake clock, keeps
// a fresh worker of its own: the replacement would reach the files after it.
const ROOT = import.meta.dirname;
const PLAIN_NODE = /^\/\/ @vitest-environment node\s*$/m;
const REPLACES = /\bvi\.(mock|doMock|stubGlobal|stubEnv|useFakeTimers|resetModules)\(/;

function sharedNodeFiles(): string[] {
  return (readdirSync(resolve(ROOT, "src"), { recursive: true, encoding: "utf8" }) as string[])
    .filter((name) => name.endsWith(".test.ts"))
    .map((name) => `src/${name.split("\\").join("/")}`)
    .filter((file) => {
      const text = readFileSync(resolve(ROOT, file), "utf8");
      const firstLine = text.slice(0, text.indexOf("\n") + 1);
      return PLAIN_NODE.test(firstLine) && !REPLACES.test(text);
    })
    .sort();
}

const shared = sharedNodeFiles();

// Workers: half the processors this run may use, and two at least where there are two. ctest
// runs other tests beside this one, so taking every processor would only make them wait; on a
// two-processor machine a second worker still shortens the run by a third for almost no more
// processor time, and vitest's own choice there (one fewer than the processors) is one.
const cores = availableParallelism();
const workers = Math.min(cores, Math.max(2, Math.floor(cores / 2)));

export default defineConfig({
  test: {
    // Worker threads start faster than processes, and no test needs a process of its own.
    pool: "threads",
    maxWorkers: workers,
    restoreMocks: true,
    // The suite runs beside the end-to-end tests on a busy machine; a test that waits on real
    // timers or loads a view's code gets room there. Fake clocks keep the timed rules exact.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    projects: [
      {
        extends: true,
        test: { name: "document", environment: "happy-dom", include: ["src/**/*.test.ts"], exclude: shared },
      },
      // Left out when no file qualifies: an empty list would mean vitest's own default files.
      ...(shared.length ? [{ extends: true, test: { name: "node", environment: "node", include: shared, isolate: false } }] : []),
    ],
  },
});
