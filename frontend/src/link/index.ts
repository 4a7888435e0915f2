// Installs the agent link in the main page: every handler module registers its kinds when
// imported, then the page listens to the bridge's events until its view goes away.

import "./all";
import { subscribeLink } from "./subscribe";

let unsubscribe: (() => void) | undefined;

export function installLink(): () => void {
  unsubscribe?.();
  const off = subscribeLink();
  unsubscribe = off;
  return () => {
    if (unsubscribe === off) unsubscribe = undefined;
    off();
  };
}
