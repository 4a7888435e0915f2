import { folderOf, normalizePath, relativeTo } from "./paths";

// Where a link of a rendered document leads.
export type LinkTarget =
  | { kind: "path"; path: string; line?: number } // a local file, opened in the app
  | { kind: "external"; url: string } // the web, a mail or a call, opened by the system
  | { kind: "fragment"; id: string } // a place in the same document
  | { kind: "none" }; // nothing: unsafe or unknown schemes, empty links

export interface LinkContext {
  // The document the link is in (absolute), or "" for an unsaved one.
  docPath: string;
  // Its workspace, or "".
  workspaceRoot: string;
  // The workspace's file server ("http://127.0.0.1:PORT/"): its addresses are workspace files.
  fileServerBase?: string;
}

const externalSchemes = new Set(["http:", "https:", "mailto:", "tel:"]);

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// A line named by "#L12" (also "#L12-L20", "#L12C3") or by a ":12" suffix of the path.
function lineFromFragment(fragment: string): number | undefined {
  const match = /^L(\d+)/i.exec(fragment);
  return match ? positiveLine(match[1]) : undefined;
}

function positiveLine(digits: string | undefined): number | undefined {
  if (digits === undefined) return undefined;
  const line = Number.parseInt(digits, 10);
  return Number.isSafeInteger(line) && line >= 1 ? line : undefined;
}

function pathTarget(rawPath: string, fragment: string, context: LinkContext): LinkTarget {
  let path = safeDecode(rawPath);
  let line = lineFromFragment(fragment);
  const suffix = /^(.+?):(\d+)(?::\d+)?$/.exec(path);
  if (suffix && !suffix[1]!.endsWith("/")) {
    path = suffix[1]!;
    line ??= positiveLine(suffix[2]);
  }
  let absolute: string;
  if (path.startsWith("/")) {
    // A rooted link in a workspace document names a workspace file ("/docs/a.md"), unless it
    // already spells out the workspace.
    const root = context.workspaceRoot;
    absolute = root !== "" && relativeTo(root, path) === undefined ? `${root}/${path}` : path;
  } else {
    if (context.docPath === "") return { kind: "none" };
    absolute = `${folderOf(context.docPath)}/${path}`;
  }
  const target: LinkTarget = { kind: "path", path: normalizePath(absolute) };
  if (line !== undefined) target.line = line;
  return target;
}

// Routes a link as the document wrote it (its raw href, not resolved against any base).
export function resolveLink(href: string, context: LinkContext): LinkTarget {
  // What a URL parser does first: blanks and controls at either end go, tabs and line breaks
  // anywhere go (so "java\tscript:" is "javascript:").
  const text = href.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "").replace(/[\t\n\r]/g, "");
  if (text === "") return { kind: "none" };
  if (text.startsWith("#")) {
    const id = safeDecode(text.slice(1));
    return id === "" ? { kind: "none" } : { kind: "fragment", id };
  }
  // "main.ts:12" reads like a scheme to a URL parser, but a file name with a line is meant.
  const fileWithLine = /^[^/?#:]*\.[^/?#:]*:\d+(?::\d+)?(?:[?#]|$)/.test(text);
  if (!fileWithLine && /^[a-z][a-z0-9+.-]*:/i.test(text)) return urlTarget(text, context);
  if (text.startsWith("//")) return { kind: "none" };
  const hash = text.indexOf("#");
  const beforeHash = hash < 0 ? text : text.slice(0, hash);
  const fragment = hash < 0 ? "" : text.slice(hash + 1);
  const query = beforeHash.indexOf("?");
  const rawPath = query < 0 ? beforeHash : beforeHash.slice(0, query);
  if (rawPath === "") return { kind: "none" };
  return pathTarget(rawPath, fragment, context);
}

function urlTarget(text: string, context: LinkContext): LinkTarget {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return { kind: "none" };
  }
  const server = context.fileServerBase;
  if (server && (url.protocol === "http:" || url.protocol === "https:") && url.href.startsWith(server)) {
    if (context.workspaceRoot === "") return { kind: "none" };
    const relative = url.pathname.slice(new URL(server).pathname.length);
    return pathTarget(`${context.workspaceRoot}/${relative}`, url.hash.slice(1), { ...context, workspaceRoot: "" });
  }
  if (url.protocol === "file:") {
    if (url.host !== "" && url.host !== "localhost") return { kind: "none" };
    return pathTarget(url.pathname, url.hash.slice(1), { ...context, workspaceRoot: "" });
  }
  return externalSchemes.has(url.protocol) ? { kind: "external", url: url.href } : { kind: "none" };
}
