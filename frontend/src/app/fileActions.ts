import { openContextMenu, type MenuItem } from "../ui/contextMenu";
import { confirmDialog, promptDialog } from "../ui/modal";
import { t } from "../base/i18n";
import { truncationNotice } from "./fileClipboard";
import { errorText, native, type FileInfo } from "../base/native";
import { basename, dirname, isInside, joinPath } from "../base/paths";
import { isPlainName } from "../base/remote";
import type { Workbench } from "./workbench";

// What a person does to files in the tree: new, rename, duplicate, copy and move (drag and drop
// or the clipboard), delete to the trash, compress, open with the system application, show in
// the file manager.
export function installFileActions(wb: Workbench): void {
  const relist = (...folders: string[]) => {
    for (const folder of new Set(folders)) void wb.tree.refresh(folder);
  };

  const newFile = async (folder: string) => {
    try {
      const path = await native.createTextFile(folder, "Untitled.md", "");
      await wb.tree.expand(folder);
      await wb.tree.refresh(folder);
      await wb.openFile(path);
      wb.tree.startRename(path);
    } catch (error) {
      wb.notices.error(errorText(error));
    }
  };

  const newFolder = async (folder: string) => {
    try {
      const path = await native.createFolder(folder, "New Folder");
      await wb.tree.expand(folder);
      await wb.tree.refresh(folder);
      wb.tree.startRename(path);
    } catch (error) {
      wb.notices.error(errorText(error));
    }
  };

  const rename = async (path: string, name: string): Promise<boolean> => {
    try {
      const renamed = await native.renameFile(path, name);
      wb.tabs.moved(path, renamed);
      await wb.tree.refresh(dirname(path));
      wb.tree.select(renamed);
      return true;
    } catch (error) {
      wb.notices.error(errorText(error));
      return false;
    }
  };

  const remove = async (paths: string[]) => {
    if (paths.length === 0) return;
    const question =
      paths.length === 1 ? t("files.trashOne", { name: basename(paths[0]) }) : t("files.trashCount", { count: paths.length });
    if (!(await confirmDialog(t("files.trash"), question, t("files.trash"), true))) return;
    const failures: string[] = [];
    for (const path of paths) {
      try {
        await native.deleteFile(path);
        for (const tab of [...wb.tabs.tabs]) if (tab.path !== "" && isInside(path, tab.path) && !tab.modified) wb.tabs.close(tab.id);
      } catch (error) {
        failures.push(errorText(error));
      }
    }
    if (failures.length > 0) wb.notices.error(failures.join("; "));
    relist(...paths.map(dirname));
  };

  // Copy or move into `dest`; the native side answers what it made, items it skipped are missing.
  const transfer = async (sources: string[], dest: string, copy: boolean) => {
    let made: string[];
    try {
      made = copy ? await native.copyFilesToDir(sources, dest) : await native.moveFilesToDir(sources, dest);
    } catch (error) {
      wb.notices.error(errorText(error));
      return;
    }
    if (!copy) {
      let at = 0;
      for (const source of sources) {
        const candidate = made[at];
        if (candidate === undefined) break;
        const name = basename(source);
        const dot = name.lastIndexOf(".");
        const stem = dot > 0 ? name.slice(0, dot) : name;
        if (dirname(candidate) === dest && (basename(candidate) === name || basename(candidate).startsWith(`${stem} (`))) {
          wb.tabs.moved(source, candidate);
          at += 1;
        }
      }
    }
    if (made.length < sources.length)
      wb.notices.error(t(copy ? "files.notCopied" : "files.notMoved", { failed: sources.length - made.length, count: sources.length }));
    relist(dest, ...sources.map(dirname));
  };

  const toClipboard = async (paths: string[], cut: boolean) => {
    const { paths: taken, truncated } = wb.clipboard.take(paths, cut);
    if (truncated) wb.notices.show(truncationNotice(paths.length));
    try {
      await native.clipboardWriteFiles(taken, cut);
    } catch (error) {
      wb.notices.error(errorText(error));
    }
  };

  const paste = async (dest: string) => {
    let paths: string[];
    try {
      paths = await native.clipboardReadFiles();
    } catch (error) {
      wb.notices.error(errorText(error));
      return;
    }
    if (paths.length === 0) {
      wb.notices.show(t("files.nothingToPaste"));
      return;
    }
    const mode = wb.clipboard.modeFor(paths);
    wb.clipboard.pasted();
    await transfer(paths, dest, mode === "copy");
  };

  const duplicate = async (paths: string[]) => {
    for (const path of paths) {
      try {
        const copy = await native.duplicatePath(path);
        await wb.tree.refresh(dirname(path));
        wb.tree.select(copy);
      } catch (error) {
        wb.notices.error(errorText(error));
      }
    }
  };

  const compress = async (paths: string[]) => {
    try {
      const archive = await native.compressToZip(paths);
      await wb.tree.refresh(dirname(archive));
      wb.tree.select(archive);
    } catch (error) {
      wb.notices.error(errorText(error));
    }
  };

  const run = (promise: Promise<unknown>) => {
    promise.catch((error) => wb.notices.error(errorText(error)));
  };

  // A workspace on an SSH host offers what its agent can do: new files and folders (named first,
  // since nothing there is renamed afterwards) and deleting, which is for good (there is no
  // trash on the host). Renaming, copying and moving, duplicating, compressing and whatever opens
  // a file with this machine's programs are not offered for its entries.
  const askName = async (title: string, value: string): Promise<string | null> => {
    const name = await promptDialog(title, {
      label: t("remote.name"),
      value,
      okLabel: t("remote.create"),
      select: [0, value.lastIndexOf(".") > 0 ? value.lastIndexOf(".") : value.length],
      check: (text) => (isPlainName(text) ? undefined : t("remote.badName")),
    });
    return name === null ? null : name.trim();
  };

  const remoteCreate = async (folder: string, kind: "file" | "folder") => {
    const remote = wb.remote;
    if (!remote) return;
    const name = await askName(t(kind === "file" ? "remote.newFile" : "remote.newFolder", { host: remote.alias }), kind === "file" ? "Untitled.md" : "New Folder");
    if (name === null || wb.remote !== remote) return;
    const path = joinPath(folder, name);
    try {
      // Writing a file replaces what is there: a name already taken is refused first.
      if (await remote.exists(path)) throw new Error(t("remote.exists", { name }));
      if (kind === "file") await remote.writeText(path, "");
      else await remote.mkdir(path);
      if (folder !== wb.tree.rootPath) await wb.tree.expand(folder);
      await wb.tree.refresh(folder);
      wb.tree.select(path);
      if (kind === "file") await wb.openFile(path);
    } catch (error) {
      wb.notices.error(errorText(error));
    }
  };

  // A workspace of the home desktop offers new files, and the folders that desktop lets a
  // paired device make (it says which it refuses); nothing there is renamed, moved or deleted.
  const liveCreate = async (folder: string, kind: "file" | "folder") => {
    const live = wb.live;
    if (!live) return;
    const name = await askName(t(kind === "file" ? "live.newFile" : "live.newFolder"), kind === "file" ? "Untitled.md" : "captures");
    if (name === null || wb.live !== live) return;
    const path = joinPath(folder, name);
    try {
      if (wb.tree.entry(path)) throw new Error(t("remote.exists", { name }));
      if (kind === "file") await live.create(path);
      else await live.ensureDir(folder, name);
      if (folder !== wb.tree.rootPath) await wb.tree.expand(folder);
      await wb.tree.refresh(folder);
      wb.tree.select(path);
      if (kind === "file") await wb.openFile(path);
    } catch (error) {
      wb.notices.error(errorText(error));
    }
  };

  // The head of the menu of a folder kept by another machine: Open for one file, then the two
  // ways of making something new in `folder`.
  const openAndNewItems = (targets: FileInfo[], folder: string, create: (folder: string, kind: "file" | "folder") => Promise<void>): MenuItem[] => {
    const one = targets.length === 1 ? targets[0] : undefined;
    const items: MenuItem[] = [];
    if (one && one.file_type !== "folder") items.push({ label: t("files.open"), run: () => void wb.openFile(one.path) }, { separator: true, label: "" });
    items.push(
      { label: t("files.newFile"), run: () => void create(folder, "file") },
      { label: t("files.newFolder"), run: () => void create(folder, "folder") },
    );
    return items;
  };

  const liveMenu = (x: number, y: number, targets: FileInfo[], folder: string) => {
    const items = openAndNewItems(targets, folder, liveCreate);
    openContextMenu(x, y, items);
  };

  const remoteRemove = async (paths: string[]) => {
    const remote = wb.remote;
    if (!remote || paths.length === 0) return;
    const question = paths.length === 1
      ? t("remote.deleteOne", { name: basename(paths[0]), host: remote.alias })
      : t("remote.deleteCount", { count: paths.length, host: remote.alias });
    if (!(await confirmDialog(t("remote.delete"), question, t("remote.delete"), true))) return;
    const failures: string[] = [];
    for (const path of paths) {
      try {
        await remote.remove(path, wb.tree.entry(path)?.file_type === "folder");
        for (const tab of [...wb.tabs.tabs]) if (tab.path !== "" && isInside(path, tab.path) && !tab.modified) wb.tabs.close(tab.id);
      } catch (error) {
        failures.push(errorText(error));
      }
    }
    if (failures.length > 0) wb.notices.error(failures.join("; "));
    relist(...paths.map(dirname));
  };

  const remoteMenu = (x: number, y: number, targets: FileInfo[], folder: string) => {
    const items = openAndNewItems(targets, folder, remoteCreate);
    if (targets.length > 0)
      items.push(
        { separator: true, label: "" },
        {
          label: targets.length === 1 ? t("remote.delete") : t("remote.deleteMany", { count: targets.length }),
          danger: true,
          run: () => void remoteRemove(targets.map((target) => target.path)),
        },
      );
    openContextMenu(x, y, items);
  };

  wb.fileActions = {
    transfer,
    rename,
    remove: (paths) => (wb.remote ? remoteRemove(paths) : wb.live ? Promise.resolve() : remove(paths)),
    toClipboard,
    paste,
  };

  wb.fileMenu = async (event: MouseEvent, targets: FileInfo[], folder: string) => {
    const x = event.clientX;
    const y = event.clientY;
    if (wb.remote) {
      remoteMenu(x, y, targets, folder);
      return;
    }
    if (wb.live) {
      liveMenu(x, y, targets, folder);
      return;
    }
    const canPaste = await native.clipboardHasFiles().catch(() => false);
    const paths = targets.map((t) => t.path);
    const one = targets.length === 1 ? targets[0] : undefined;
    const items: MenuItem[] = [];
    if (one && one.file_type !== "folder") items.push({ label: t("files.open"), run: () => void wb.openFile(one.path) });
    if (one)
      items.push(
        { label: t("files.openSystem"), run: () => run(native.openExternal(one.path)) },
        { label: t("files.showInManager"), run: () => run(native.showInFileManager(one.path)) },
      );
    for (const extra of wb.fileMenuExtras) items.push(...(await extra(targets).catch(() => [])));
    if (one) items.push({ separator: true, label: "" });
    items.push(
      { label: t("files.newFile"), run: () => void newFile(folder) },
      { label: t("files.newFolder"), run: () => void newFolder(folder) },
    );
    if (targets.length > 0)
      items.push(
        { separator: true, label: "" },
        { label: t("files.rename"), disabled: !one, run: () => one && wb.tree.startRename(one.path) },
        { label: t("files.duplicate"), run: () => void duplicate(paths) },
        { label: t("files.copy"), run: () => void toClipboard(paths, false) },
        { label: t("files.cut"), run: () => void toClipboard(paths, true) },
      );
    items.push({ label: t("files.paste"), disabled: !canPaste, run: () => void paste(folder) });
    if (targets.length > 0)
      items.push(
        { label: t("files.compress"), run: () => void compress(paths) },
        { separator: true, label: "" },
        { label: targets.length === 1 ? t("files.trash") : t("files.trashMany", { count: targets.length }), danger: true, run: () => void remove(paths) },
      );
    openContextMenu(x, y, items);
  };

  wb.newFolderHere = () =>
    wb.remote ? remoteCreate(wb.tree.currentFolder(), "folder") : wb.live ? liveCreate(wb.tree.currentFolder(), "folder") : newFolder(wb.tree.currentFolder());
  wb.newFileHere = () =>
    wb.remote ? remoteCreate(wb.tree.currentFolder(), "file") : wb.live ? liveCreate(wb.tree.currentFolder(), "file") : newFile(wb.tree.currentFolder());
}
