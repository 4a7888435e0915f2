import { button, el } from "../../ui/dom";
import { formDialog } from "../../ui/modal";
import { t } from "../../base/i18n";

// The built-in help sheet: the page's shortcuts, opening folders, connecting agents.
export function showHelp(): Promise<void> {
  const keys: [string, Parameters<typeof t>[0]][] = [
    ["Ctrl+S", "help.keySave"],
    ["Ctrl+Shift+F", "help.keyFind"],
    ["Ctrl+K", "item.make_content"],
    ["Ctrl+,", "help.keySettings"],
    ["Ctrl+Shift+A", "help.keyAside"],
    ["Ctrl+Shift+E", "help.keyWindows"],
    ["Ctrl+Super+`", "help.keyNextWindow"],
  ];
  return formDialog<void>((answer) => ({
    body: [
      el(
        "div",
        { class: "help-sheet", id: "help-sheet" },
        el("h2", { class: "modal-title" }, t("help.title")),
        el("h3", null, t("help.shortcuts")),
        el("dl", { class: "help-keys" }, ...keys.flatMap(([key, what]) => [el("dt", null, el("kbd", null, key)), el("dd", null, t(what))])),
        el("h3", null, t("help.folders")),
        el("p", null, t("help.foldersBody")),
        el("h3", null, t("help.agents")),
        el("p", null, t("help.agentsBody")),
        el("div", { class: "modal-buttons" }, button(t("common.close"), () => answer(), { class: "primary" })),
      ),
    ],
  }), undefined);
}
