import { listen } from "./ipc";

// A visible list of the events a window received (one item per event, its payload as text), so
// a person or a GUI test can see that events reach this page.
export function mountEventLog(parent: HTMLElement, names: readonly string[]): void {
  const log = document.createElement("ul");
  log.id = "events";
  log.className = "event-log";
  parent.append(log);
  for (const name of names) {
    listen(name, (payload) => {
      const item = document.createElement("li");
      item.dataset.event = name;
      item.textContent = typeof payload === "string" ? payload : JSON.stringify(payload);
      log.append(item);
    });
  }
}

export const TEST_PING = "corvane:test-ping";
