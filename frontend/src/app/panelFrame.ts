import { button, el } from "../ui/dom";
import { t, translations } from "../base/i18n";
import { panelTitle, retitleDocks } from "./panelTitles";
import {
  clampDockSize,
  emptyLayout,
  layoutKey,
  parseLayout,
  type Dock,
  type PanelDefinition,
  type PanelLayout,
  type PanelRegistry,
} from "./panels";
import type { PanelInstance, PanelJobs } from "../panels/api";
import type { Workbench } from "./workbench";

interface OpenPanel {
  definition: PanelDefinition;
  container: HTMLElement;
  instance?: PanelInstance;
}

// Shows the registry's panels in their docks: a right sidebar, a bottom dock, a layer over the
// panes (a panel with a tab of its own) and a dialog. Which panels are open, where they dock and
// how big the docks are is remembered per workspace.
export class PanelFrame {
  private open = new Map<string, OpenPanel>();
  private layout: PanelLayout = emptyLayout();
  private workspace: string | undefined;
  private readonly dialogHost: HTMLElement;

  constructor(
    private readonly wb: Workbench,
    private readonly registry: PanelRegistry,
    private readonly jobs?: PanelJobs,
  ) {
    this.dialogHost = el("div", { class: "panel-dialog-host", hidden: true });
    wb.layout.overlay.append(this.dialogHost);
    for (const panel of registry.all)
      for (const menuId of panel.menuIds) wb.router.register(menuId, () => this.menu(panel.id, menuId));
    wb.onWorkspaceOpened.push((root) => this.restore(root));
    wb.onWorkspaceClosed.push(() => this.closeAll());
    translations.subscribe(() => {
      const { rightDock, bottomDock, panelLayer } = this.wb.layout;
      for (const host of [rightDock, bottomDock, panelLayer, this.dialogHost])
        retitleDocks(host, (id) => {
          const definition = this.registry.get(id);
          return definition ? panelTitle(definition) : undefined;
        });
    });
  }

  isOpen(id: string): boolean {
    return this.open.has(id);
  }

  dockOf(definition: PanelDefinition): Dock {
    return this.layout.docks[definition.id] ?? definition.dock;
  }

  private async menu(id: string, menuId: string): Promise<void> {
    const panel = this.open.get(id);
    const definition = this.registry.get(id);
    if (!definition) return;
    const own = definition.menuIds[0] === menuId;
    if (panel && own) {
      this.close(id);
      return;
    }
    const opened = panel ?? (await this.show(id));
    if (!opened) return;
    if (!own) opened.instance?.command?.(menuId);
    opened.instance?.focus?.();
  }

  // Opens a panel; a panel whose code is not in this build says so in one line.
  async show(id: string): Promise<OpenPanel | undefined> {
    const existing = this.open.get(id);
    if (existing) return existing;
    const definition = this.registry.get(id);
    if (!definition) return undefined;
    if (!definition.load) {
      this.wb.notices.show(t("notice.unavailable", { item: panelTitle(definition) }));
      return undefined;
    }
    const container = el("div", { class: "panel-body", dataset: { panel: id } });
    const panel: OpenPanel = { definition, container };
    this.open.set(id, panel);
    this.place(panel);
    try {
      const module = await definition.load();
      panel.instance = await module.mount(container, {
        // The panels work on a folder of this machine (its terminal, its templates, its map); a
        // workspace on an SSH host is none of theirs.
        workspaceRoot: () => (this.wb.remote ? undefined : this.wb.root),
        remoteWorkspace: () => (this.wb.remote ? { alias: this.wb.remote.alias, folder: this.wb.remote.folder } : undefined),
        notice: (text) => this.wb.notices.show(text),
        close: () => this.close(id),
        activePath: () => this.wb.tabs.active?.path,
        onActivePathChange: (listener) => {
          let last = this.wb.tabs.active?.path;
          return this.wb.tabs.subscribe(() => {
            const now = this.wb.tabs.active?.path;
            if (now === last) return;
            last = now;
            listener();
          });
        },
        openPath: (path) => void this.wb.openFile(path),
        runMenu: (menuId) => void this.wb.router.run(menuId),
        ...(this.jobs ? { jobs: this.jobs } : {}),
      });
    } catch (error) {
      this.open.delete(id);
      this.render();
      this.wb.notices.error(`${panelTitle(definition)}: ${error instanceof Error ? error.message : String(error)}`);
      return undefined;
    }
    this.remember();
    return panel;
  }

  close(id: string): void {
    const panel = this.open.get(id);
    if (!panel) return;
    this.open.delete(id);
    panel.instance?.destroy();
    panel.container.remove();
    this.render();
    this.remember();
  }

  private closeAll(): void {
    for (const panel of this.open.values()) panel.instance?.destroy();
    this.open.clear();
    this.workspace = undefined;
    this.layout = emptyLayout();
    this.render();
  }

  private restore(root: string): void {
    this.workspace = root;
    let text: string | null = null;
    try {
      text = localStorage.getItem(layoutKey(root));
    } catch {
      text = null;
    }
    this.layout = parseLayout(text, this.registry);
    for (const id of this.layout.open) if (this.registry.get(id)?.load) void this.show(id);
  }

  private remember(): void {
    if (!this.workspace) return;
    this.layout.open = [...this.open.keys()];
    try {
      localStorage.setItem(layoutKey(this.workspace), JSON.stringify(this.layout));
    } catch {
      // Storage may be unavailable; the layout then lasts as long as the window.
    }
  }

  private place(panel: OpenPanel): void {
    panel.container.dataset.dock = this.dockOf(panel.definition);
    this.render();
  }

  // Draws every dock from the open panels: each dock shows its panels' titles and the newest.
  private render(): void {
    const docks: Record<Dock, OpenPanel[]> = { right: [], bottom: [], tab: [], dialog: [] };
    for (const panel of this.open.values()) docks[this.dockOf(panel.definition)].push(panel);
    const { rightDock, bottomDock, panelLayer } = this.wb.layout;
    this.fill(rightDock, "right", docks.right);
    this.fill(bottomDock, "bottom", docks.bottom);
    this.fill(panelLayer, "tab", docks.tab);
    this.fill(this.dialogHost, "dialog", docks.dialog);
  }

  private fill(host: HTMLElement, dock: Dock, panels: OpenPanel[]): void {
    host.hidden = panels.length === 0;
    if (panels.length === 0) {
      host.replaceChildren();
      return;
    }
    const size = this.layout.sizes[dock];
    if (size && (dock === "right" || dock === "bottom")) host.style.setProperty("--dock-size", `${size}px`);
    const shown = panels[panels.length - 1];
    const header = el(
      "div",
      { class: "dock-header" },
      ...panels.map((p) =>
        el("span", { class: `dock-title${p === shown ? " on" : ""}`, dataset: { panel: p.definition.id } }, panelTitle(p.definition)),
      ),
      button("×", () => this.close(shown.definition.id), {
        class: "dock-close",
        title: t("panel.close", { title: panelTitle(shown.definition) }),
        dataset: { panel: shown.definition.id },
      }),
    );
    const resizer = dock === "right" || dock === "bottom" ? this.resizer(host, dock) : null;
    for (const p of panels) p.container.hidden = p !== shown;
    host.replaceChildren(...[resizer, header, ...panels.map((p) => p.container)].filter((n): n is HTMLElement => n !== null));
  }

  private resizer(host: HTMLElement, dock: "right" | "bottom"): HTMLElement {
    const handle = el("div", { class: `dock-resizer dock-resizer-${dock}`, role: "separator" });
    handle.addEventListener("pointerdown", (event) => {
      event.preventDefault();
      handle.setPointerCapture(event.pointerId);
      const rect = host.getBoundingClientRect();
      const move = (e: PointerEvent) => {
        const size = dock === "right" ? rect.right - e.clientX : rect.bottom - e.clientY;
        this.layout.sizes[dock] = clampDockSize(dock, size);
        host.style.setProperty("--dock-size", `${this.layout.sizes[dock]}px`);
      };
      const up = () => {
        handle.removeEventListener("pointermove", move);
        handle.removeEventListener("pointerup", up);
        this.remember();
      };
      handle.addEventListener("pointermove", move);
      handle.addEventListener("pointerup", up);
    });
    return handle;
  }
}
