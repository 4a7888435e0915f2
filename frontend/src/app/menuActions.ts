import { promptDialog } from "../ui/modal";
import { t } from "../base/i18n";
import { closeWindow, homeDir, openDialog } from "../base/shellPlugins";
import { errorText, native } from "../base/native";
import { basename, dirname } from "../base/paths";
import type { Workbench } from "./workbench";

// The app menu's items that this page carries out. Later features add theirs through the same
// router (`wb.router.register`).
export function installMenuActions(wb: Workbench): void {
  const r = wb.router;
  const active = () => wb.tabs.active;

  r.register("new_text", () => {
    wb.tabs.openUntitled();
  });
  r.register("new_folder", async () => {
    if (!wb.root || !wb.newFolderHere) {
      wb.notices.show(t("menu.openFolderFirst"));
      return;
    }
    await wb.newFolderHere();
  });
  r.register("new_window", async () => {
    await native.openEmptyNewWindow(wb.label);
  });
  r.register("new_empty_workspace", () => wb.newWorkspace());

  r.register("open_folder", async () => {
    // The chooser starts beside the open workspace, else (none, or one on an SSH host) in the home
    // folder.
    const start = wb.root && !wb.remote ? dirname(wb.root) : await homeDir();
    const [path] = await openDialog({ directory: true, title: t("menu.openFolder"), defaultPath: start });
    if (path) await wb.openFolder(path);
  });
  r.register("open_file", async () => {
    const paths = await openDialog({ multiple: true, title: t("menu.openFile"), defaultPath: wb.remote ? undefined : wb.root });
    for (const path of paths) await wb.openFile(path);
  });
  r.register("close_workspace", async () => {
    await wb.closeWorkspace();
  });

  r.register("save", async () => {
    const tab = active();
    if (tab) await wb.save(tab);
  });
  r.register("save_as", async () => {
    const tab = active();
    if (tab) await wb.save(tab, { as: true });
  });
  r.register("save_all", () => wb.saveAll());
  r.register("rename_active", async () => {
    const tab = active();
    if (!tab) return;
    if (tab.source === "untitled") {
      await wb.save(tab, { as: true });
      return;
    }
    const name = basename(tab.path);
    const dot = name.lastIndexOf(".");
    const newName = await promptDialog(t("menu.renameTitle", { name }), {
      label: t("menu.newName"),
      value: name,
      okLabel: t("files.rename"),
      select: [0, dot > 0 ? dot : name.length],
      check: (value) => (value.trim() === "" ? t("menu.nameEmpty") : value.includes("/") ? t("menu.nameSlash") : undefined),
    });
    if (!newName || newName === name) return;
    await wb.fileActions?.rename(tab.path, newName);
  });
  r.register("close_tab", () => wb.closeTab(active()));

  const viewCommand = (name: "undo" | "redo" | "find" | "goto_line" | "focus") => wb.activeView()?.command(name) ?? false;
  r.register("undo", () => {
    if (!viewCommand("undo")) document.execCommand("undo");
  });
  r.register("redo", () => {
    if (!viewCommand("redo")) document.execCommand("redo");
  });
  r.register("find", () => {
    if (!viewCommand("find")) wb.notices.show(t("menu.findNoText"));
  });
  r.register("goto_line", async () => {
    if (viewCommand("goto_line")) return;
    const view = wb.activeView();
    if (!view || view.getText() === undefined) return;
    const line = await promptDialog(t("menu.gotoLine"), {
      label: t("menu.lineNumber"),
      okLabel: t("menu.go"),
      check: (value) => (/^\s*\d+\s*$/.test(value) && Number(value) > 0 ? undefined : t("menu.typeLine")),
    });
    if (line) view.gotoLine(Number(line));
  });
  r.register("focus_editor", () => {
    if (!viewCommand("focus")) wb.panes[wb.tabs.focusedPane].element.focus();
  });

  r.register("view_preview", () => wb.setViewMode("preview"));
  r.register("view_source", () => wb.setViewMode("source"));
  r.register("view_split", () => wb.setViewMode("split"));
  r.register("toggle_sidebar", () => wb.toggleSidebar());
  r.register("zoom_in", () => wb.zoomStep(1));
  r.register("zoom_out", () => wb.zoomStep(-1));
  r.register("actual_size", () => wb.zoomStep(0));
  r.register("next_tab", () => wb.tabs.cycle(1));
  r.register("previous_tab", () => wb.tabs.cycle(-1));

  // Closes this window. Before the last main window goes, the saved window arrangement is left
  // as it was while the app had all its windows.
  r.register("quit_app", async () => {
    if (!(await wb.confirmDiscard(wb.tabs.tabs.filter((t) => t.modified)))) return;
    const mains = await native.listWindows().catch(() => []);
    if (mains.filter((w) => w.label.startsWith("main")).length <= 1)
      await native.setSessionAutosaveSuspended(true).catch(() => undefined);
    await wb.beforeWindowCloses();
    await closeWindow();
  });

  // Every main window hears these two; the one with the focus (or "main" when none has it) acts.
  const actor = async (): Promise<{ me: boolean; labels: string[] }> => {
    const rows = (await native.listWindows()).filter((row) => row.is_visible !== false);
    const labels = rows.map((row) => row.label).sort();
    const focused = rows.find((row) => row.is_focused)?.label ?? (labels.includes("main") ? "main" : labels[0]);
    return { me: focused !== undefined && focused === wb.label, labels };
  };
  r.register("stack_windows_here", async () => {
    const { me } = await actor();
    if (!me || !wb.label) return;
    const count = await native.stackWindowsAt(wb.label);
    wb.notices.show(count === 1 ? t("menu.oneStacked") : t("switcher.stacked", { count }));
  });
  r.register("cycle_next_window", async () => {
    const { me, labels } = await actor();
    if (!me || !wb.label || labels.length < 2) return;
    const next = labels[(labels.indexOf(wb.label) + 1) % labels.length];
    await native.focusWindow(next).catch((error) => wb.notices.error(errorText(error)));
  });
}
