// The complete, self-contained HTML document that printing and export hand on: the rendered
// document with its style sheets written in and its pictures as data addresses, no scripts,
// frames or embedded objects, so the print window and the PDF renderer need nothing else.

export type FetchBytes = (url: string) => Promise<{ bytes: Uint8Array; type: string } | undefined>;

function escapeHtml(text: string): string {
  return text.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!);
}

function base64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// Elements that never reach the output, and attributes that run code or load something.
const DROPPED = "script, iframe, frame, frameset, object, embed, applet, base, noscript, meta[http-equiv], link:not([rel~='stylesheet'])";

function scrub(root: Element): void {
  for (const node of Array.from(root.querySelectorAll(DROPPED))) node.remove();
  for (const node of Array.from(root.querySelectorAll("*"))) {
    for (const attr of Array.from(node.attributes)) {
      const name = attr.name.toLowerCase();
      if (name.startsWith("on")) node.removeAttribute(attr.name);
      else if ((name === "href" || name === "src" || name === "xlink:href") && /^\s*javascript:/i.test(attr.value)) node.removeAttribute(attr.name);
    }
  }
}

// Writes the document out whole. `fetchBytes` reads a style sheet or picture by its address
// (resolved against `baseUrl`); what it cannot read stays as it was.
export async function selfContainedHtml(source: Document, title: string, fetchBytes: FetchBytes, baseUrl = source.baseURI): Promise<string> {
  const html = source.documentElement.cloneNode(true) as HTMLElement;
  scrub(html);
  const resolve = (ref: string) => {
    try {
      return new URL(ref, baseUrl).href;
    } catch {
      return undefined;
    }
  };
  for (const link of Array.from(html.querySelectorAll("link[rel~='stylesheet'][href]"))) {
    const url = resolve(link.getAttribute("href") ?? "");
    const got = url ? await fetchBytes(url).catch(() => undefined) : undefined;
    if (!got) {
      link.remove();
      continue;
    }
    const style = html.ownerDocument.createElement("style");
    style.textContent = new TextDecoder().decode(got.bytes);
    link.replaceWith(style);
  }
  for (const img of Array.from(html.querySelectorAll("img[src]"))) {
    const src = img.getAttribute("src") ?? "";
    if (src.startsWith("data:")) continue;
    const url = resolve(src);
    const got = url ? await fetchBytes(url).catch(() => undefined) : undefined;
    if (got) img.setAttribute("src", `data:${got.type};base64,${base64(got.bytes)}`);
  }
  // The pictures' data addresses stand alone; other sizes would load from elsewhere.
  for (const img of Array.from(html.querySelectorAll("img[srcset], source[srcset]"))) img.removeAttribute("srcset");
  let head = html.querySelector("head");
  if (!head) {
    head = html.ownerDocument.createElement("head");
    html.prepend(head);
  }
  if (!head.querySelector("meta[charset]")) head.insertAdjacentHTML("afterbegin", '<meta charset="utf-8">');
  let titleElement = head.querySelector("title");
  if (!titleElement) {
    titleElement = html.ownerDocument.createElement("title");
    head.append(titleElement);
  }
  titleElement.textContent = title;
  return `<!DOCTYPE html>\n${html.outerHTML}`;
}

// A plain text (source, code) as a printable document.
export function textDocumentHtml(text: string, title: string): string {
  return (
    `<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>` +
    "<style>body{margin:2em;font:10pt/1.45 ui-monospace,'DejaVu Sans Mono',monospace}pre{white-space:pre-wrap;word-break:break-word}</style>" +
    `</head><body><pre>${escapeHtml(text)}</pre></body></html>`
  );
}

// Reads an address the page may read: the page's own files, the local-file address, data.
export const fetchWithPage: FetchBytes = async (url) => {
  const response = await fetch(url);
  if (!response.ok) return undefined;
  const type = (response.headers.get("Content-Type") ?? "application/octet-stream").split(";")[0].trim();
  return { bytes: new Uint8Array(await response.arrayBuffer()), type };
};
