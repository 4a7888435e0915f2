import { sanitizeSvg } from "./sanitize";

export type DiagramResult = { svg: string } | { error: string };

type Mermaid = (typeof import("mermaid"))["default"];

let loading: Promise<{ mermaid: Mermaid; clean: (svg: string) => string }> | undefined;
let queue: Promise<unknown> = Promise.resolve();
let counter = 0;

// Draws one diagram as sanitised SVG, or answers the error text. Mermaid is fetched the first
// time a document has a diagram; drawings run one at a time, since the library keeps global
// configuration and measures text in the page while it draws.
export function renderDiagram(source: string, theme: "light" | "dark"): Promise<DiagramResult> {
  loading ??= Promise.all([import("mermaid"), sanitizeSvg()]).then(([module, clean]) => ({
    mermaid: module.default,
    clean,
  }));
  const run = async (): Promise<DiagramResult> => {
    const { mermaid, clean } = await loading!;
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      theme: theme === "dark" ? "dark" : "default",
      // Labels as SVG text rather than embedded HTML, so the drawing passes the SVG sanitiser whole.
      htmlLabels: false,
    });
    counter += 1;
    const id = `cv-mermaid-${counter}`;
    try {
      const { svg } = await mermaid.render(id, source);
      return { svg: clean(svg) };
    } catch (error) {
      // A failed drawing can leave its scratch element behind.
      document.getElementById(id)?.remove();
      document.getElementById(`d${id}`)?.remove();
      return { error: error instanceof Error ? error.message : String(error) };
    }
  };
  const result = queue.then(run, run);
  queue = result;
  return result;
}
