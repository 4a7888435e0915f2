import type { Extension } from "@codemirror/state";
import { extensionOf } from "../paths";

type Loader = () => Promise<Extension>;

// Each language is its own chunk, fetched the first time a file of it opens.
const loaders: [string[], Loader][] = [
  [["js", "mjs", "cjs"], async () => (await import("@codemirror/lang-javascript")).javascript()],
  [["jsx"], async () => (await import("@codemirror/lang-javascript")).javascript({ jsx: true })],
  [["ts", "mts", "cts"], async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true })],
  [["tsx"], async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true, jsx: true })],
  [["py", "pyw"], async () => (await import("@codemirror/lang-python")).python()],
  [["c", "h", "cc", "cpp", "cxx", "hh", "hpp", "hxx"], async () => (await import("@codemirror/lang-cpp")).cpp()],
  [["rs"], async () => (await import("@codemirror/lang-rust")).rust()],
  [["java", "kt", "kts"], async () => (await import("@codemirror/lang-java")).java()],
  [["json", "jsonc"], async () => (await import("@codemirror/lang-json")).json()],
  [["yaml", "yml"], async () => (await import("@codemirror/lang-yaml")).yaml()],
  [["css", "scss", "less"], async () => (await import("@codemirror/lang-css")).css()],
  [["sql"], async () => (await import("@codemirror/lang-sql")).sql()],
  [["xml", "xsl", "xsd", "svg"], async () => (await import("@codemirror/lang-xml")).xml()],
  [["html", "htm", "vue", "svelte"], async () => (await import("@codemirror/lang-html")).html()],
  [["md", "markdown"], async () => (await import("@codemirror/lang-markdown")).markdown()],
];

const loaderByExtension = new Map<string, Loader>();
for (const [extensions, loader] of loaders) for (const ext of extensions) loaderByExtension.set(ext, loader);

// Whether the editor highlights files with this name.
export function hasLanguage(path: string): boolean {
  return loaderByExtension.has(extensionOf(path));
}

// The language support for a file, or undefined for plain text (and for languages without a
// package here: go, toml, shell scripts and the like are edited unhighlighted).
export async function languageFor(path: string): Promise<Extension | undefined> {
  const loader = loaderByExtension.get(extensionOf(path));
  return loader ? loader() : undefined;
}
