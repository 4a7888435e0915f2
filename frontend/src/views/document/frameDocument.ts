import { markdownStyle } from "./markdownStyle";

function escapeAttribute(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The frame's document for rendered (already sanitised) Markdown.
export function markdownFrameHtml(body: string, options: { baseHref?: string; theme: "light" | "dark" }): string {
  const base = options.baseHref ? `<base href="${escapeAttribute(options.baseHref)}">` : "";
  return (
    `<!doctype html><html data-theme="${options.theme}"><head><meta charset="utf-8">${base}` +
    `<style>${markdownStyle}</style></head><body class="cv-markdown">${body}</body></html>`
  );
}

// The frame's document for a workspace HTML file: the file as written, with our `<base>` first
// in its head (the first base wins, so relative addresses go to the workspace) and without
// refresh instructions (which would navigate the frame away on their own). The text is parsed
// by an inert parser: nothing in it runs or loads here.
export function htmlFrameHtml(source: string, baseHref: string | undefined): string {
  const doc = new DOMParser().parseFromString(source, "text/html");
  for (const meta of doc.querySelectorAll("meta[http-equiv]")) {
    if (meta.getAttribute("http-equiv")?.trim().toLowerCase() === "refresh") meta.remove();
  }
  if (baseHref) {
    const base = doc.createElement("base");
    base.setAttribute("href", baseHref);
    doc.head.prepend(base);
  }
  const doctype = doc.doctype ? `<!DOCTYPE ${doc.doctype.name}>` : "";
  return doctype + doc.documentElement.outerHTML;
}
