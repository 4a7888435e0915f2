// Path and address text for the views. Paths are absolute POSIX paths as the native side hands
// them out; nothing here touches the file system.

function trimTrailingSlashes(path: string): string {
  let end = path.length;
  while (end > 1 && path[end - 1] === "/") end -= 1;
  return path.slice(0, end);
}

// The last component of a path, trailing slashes ignored ("/" stays "/").
export function fileName(path: string): string {
  const trimmed = trimTrailingSlashes(path);
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || trimmed;
}

// The text after the last "." of the file name, lower-cased; a name that starts with "." and
// has no other "." has none.
export function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// The folder holding `path` ("/" for a top-level entry).
export function folderOf(path: string): string {
  const trimmed = trimTrailingSlashes(path);
  const slash = trimmed.lastIndexOf("/");
  return slash <= 0 ? "/" : trimmed.slice(0, slash);
}

// "." and ".." folded away and repeated slashes collapsed; ".." never climbs above "/".
export function normalizePath(path: string): string {
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return `/${parts.join("/")}`;
}

// `path` relative to `root`, by whole components; undefined when it lies outside (or when
// there is no root).
export function relativeTo(root: string, path: string): string | undefined {
  if (root === "") return undefined;
  const r = trimTrailingSlashes(root);
  const p = trimTrailingSlashes(path);
  if (p === r) return "";
  const prefix = r === "/" ? "/" : `${r}/`;
  return p.startsWith(prefix) ? p.slice(prefix.length) : undefined;
}

// Each component percent-encoded, the slashes kept.
export function encodePath(path: string): string {
  return path.split("/").map(encodeURIComponent).join("/");
}

// The address through which the app's pages load a local file.
export function assetUrl(path: string): string {
  return `asset://localhost${encodePath(normalizePath(path))}`;
}

// The file server's address of a workspace file, when the file lies in the workspace and the
// workspace has a running server.
export function fileServerUrl(base: string | undefined, root: string, path: string): string | undefined {
  if (!base) return undefined;
  const relative = relativeTo(root, path);
  if (relative === undefined) return undefined;
  return (base.endsWith("/") ? base : `${base}/`) + encodePath(relative);
}
