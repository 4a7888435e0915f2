// The look of rendered Markdown inside its frame. The frame is a document of its own, so the
// page's style sheets do not reach it; its colours are the theme's custom properties below.
export const markdownStyle = `
:root {
  color-scheme: light;
  --md-fg: oklch(0.22 0.01 260);
  --md-bg: oklch(0.99 0.003 260);
  --md-muted: oklch(0.5 0.01 260);
  --md-link: oklch(0.5 0.15 255);
  --md-rule: oklch(0.9 0.005 260);
  --md-code-bg: oklch(0.95 0.005 260);
  --md-quote: oklch(0.82 0.01 260);
  --md-error: oklch(0.55 0.18 25);
  --cv-zoom: 1;
}
:root[data-theme="dark"] {
  color-scheme: dark;
  --md-fg: oklch(0.9 0.008 260);
  --md-bg: oklch(0.17 0.008 260);
  --md-muted: oklch(0.68 0.01 260);
  --md-link: oklch(0.75 0.12 250);
  --md-rule: oklch(0.3 0.008 260);
  --md-code-bg: oklch(0.23 0.008 260);
  --md-quote: oklch(0.38 0.01 260);
  --md-error: oklch(0.72 0.15 25);
}
html { font-size: calc(15px * var(--cv-zoom)); background: var(--md-bg); color: var(--md-fg); }
body {
  margin: 0 auto; padding: 1.5rem 2rem 4rem; max-width: 52rem;
  font: 1rem/1.6 system-ui, sans-serif; overflow-wrap: break-word;
}
h1, h2, h3, h4, h5, h6 { line-height: 1.25; margin: 1.6em 0 0.6em; }
h1 { font-size: 2em; border-bottom: 1px solid var(--md-rule); padding-bottom: 0.3em; }
h2 { font-size: 1.5em; border-bottom: 1px solid var(--md-rule); padding-bottom: 0.3em; }
h3 { font-size: 1.25em; }
body > :first-child { margin-top: 0; }
a { color: var(--md-link); }
code, pre { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 0.9em; }
code { background: var(--md-code-bg); padding: 0.1em 0.3em; border-radius: 4px; }
pre { background: var(--md-code-bg); padding: 0.8em 1em; border-radius: 6px; overflow: auto; }
pre code { background: none; padding: 0; font-size: 1em; }
blockquote { margin: 0 0 1em; padding: 0 1em; border-left: 0.25em solid var(--md-quote); color: var(--md-muted); }
table { border-collapse: collapse; margin: 0 0 1em; }
th, td { border: 1px solid var(--md-rule); padding: 0.3em 0.7em; }
hr { border: none; border-top: 1px solid var(--md-rule); margin: 1.5em 0; }
img { max-width: 100%; }
.cv-mermaid { margin: 0 0 1em; overflow: auto; }
.cv-mermaid svg { max-width: 100%; height: auto; }
.cv-mermaid-error { color: var(--md-error); white-space: pre-wrap; font-family: ui-monospace, monospace; font-size: 0.85em; }
`;
