// Why the share inbox could not start, as the page's phone module last found it (empty: it runs
// or is off), for the settings dialog's Phone section in the same window.

type Listener = (error: string) => void;

let current = "";
const listeners = new Set<Listener>();

export function shareInboxError(): string {
  return current;
}

export function setShareInboxError(error: string): void {
  if (error === current) return;
  current = error;
  for (const listener of [...listeners]) listener(current);
}

export function onShareInboxError(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
