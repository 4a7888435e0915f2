// What the browser panel decides without touching the page: who holds the browser, which
// screencast frames are its own, how tabs are named.

export type ControlOwner = "idle" | "ai" | "human";

export interface Control {
  owner: ControlOwner;
  task: string;
  ai_waiting: boolean;
}

export interface TabInfo {
  id: number;
  title: string;
  url: string;
  active: boolean;
  icon?: string;
}

export interface FramePayload {
  key: string;
  src: string;
  w: number;
  h: number;
}

export interface Frame {
  src: string;
  w: number;
  h: number;
}

export interface ControlBadge {
  who: "ai" | "you" | "nobody";
  text: string;
  // The person can take the browser back from the agent, or hand back what they hold.
  takeBack: boolean;
  handBack: boolean;
}

export function controlBadge(control: Control): ControlBadge {
  if (control.owner === "ai")
    return { who: "ai", text: control.task ? `AI is driving: ${control.task}` : "AI is driving", takeBack: true, handBack: false };
  if (control.owner === "human")
    return {
      who: "you",
      text: control.ai_waiting ? "You are driving — the AI is waiting" : "You are driving",
      takeBack: false,
      handBack: true,
    };
  return { who: "nobody", text: "Nobody is driving", takeBack: false, handBack: false };
}

// A frame of this panel's browser, with the previous size kept where the frame gives 0.
export function acceptFrame(payload: unknown, key: string, previous: Frame | null): Frame | null {
  if (!payload || typeof payload !== "object") return null;
  const frame = payload as Partial<FramePayload>;
  if (frame.key !== key || typeof frame.src !== "string" || !frame.src.startsWith("data:image/jpeg;base64,")) return null;
  const w = typeof frame.w === "number" && frame.w > 0 ? frame.w : previous?.w ?? 0;
  const h = typeof frame.h === "number" && frame.h > 0 ? frame.h : previous?.h ?? 0;
  return { src: frame.src, w, h };
}

export function tabLabel(tab: TabInfo): string {
  const title = tab.title.trim();
  if (title) return title;
  if (tab.url && tab.url !== "about:blank") return tab.url;
  return "New tab";
}

// The tab list of an announcement, when it is this panel's.
export function tabsFor(payload: unknown, key: string): TabInfo[] | null {
  if (!payload || typeof payload !== "object") return null;
  const event = payload as { key?: unknown; tabs?: unknown };
  if (event.key !== key || !Array.isArray(event.tabs)) return null;
  return event.tabs as TabInfo[];
}
