import "./main.css";
import { mount } from "./panels/BrowserAgentPanel";

// The detached AI browser window: the browser panel on its own, following the active browser.
const app = document.getElementById("app");
if (app) {
  app.style.height = "100vh";
  mount(app, { workspaceRoot: () => undefined, notice: () => undefined, close: () => window.close() });
}
