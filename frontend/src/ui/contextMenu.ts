import { el } from "./dom";

// A small menu at the pointer (the file list's context menu). Keyboard: arrows, Enter, Escape.
export interface MenuItem {
  label: string;
  run?: () => void;
  disabled?: boolean;
  danger?: boolean;
  separator?: boolean;
}

let current: HTMLElement | undefined;

export function closeContextMenu(): void {
  current?.remove();
  current = undefined;
}

export function openContextMenu(x: number, y: number, items: MenuItem[]): void {
  closeContextMenu();
  const buttons: HTMLButtonElement[] = [];
  const menu = el("div", { class: "context-menu", role: "menu" });
  for (const item of items) {
    if (item.separator) {
      menu.append(el("div", { class: "context-separator", role: "separator" }));
      continue;
    }
    const b = el("button", {
      type: "button",
      class: `context-item${item.danger ? " danger" : ""}`,
      role: "menuitem",
      attrs: { disabled: item.disabled === true },
      on: {
        click: () => {
          closeContextMenu();
          item.run?.();
        },
      },
    }, item.label);
    buttons.push(b);
    menu.append(b);
  }
  menu.addEventListener("keydown", (e) => {
    const enabled = buttons.filter((b) => !b.disabled);
    const at = enabled.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") closeContextMenu();
    else if (e.key === "ArrowDown") enabled[(at + 1) % enabled.length]?.focus();
    else if (e.key === "ArrowUp") enabled[(at - 1 + enabled.length) % enabled.length]?.focus();
    else return;
    e.preventDefault();
  });
  document.body.append(menu);
  const rect = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(0, Math.min(x, window.innerWidth - rect.width - 4))}px`;
  menu.style.top = `${Math.max(0, Math.min(y, window.innerHeight - rect.height - 4))}px`;
  current = menu;
  buttons.find((b) => !b.disabled)?.focus();
}

document.addEventListener("mousedown", (e) => {
  if (current && !current.contains(e.target as Node)) closeContextMenu();
});
window.addEventListener("blur", closeContextMenu);
