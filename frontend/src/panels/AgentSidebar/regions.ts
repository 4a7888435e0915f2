// The window's captured regions: what the person dragged over the viewer, in capture order. The
// bridge keeps two views of it for agents — the newest picture alone and the whole list — and
// both are pushed again after every capture or removal, so an agent never sees a region the
// person already removed. The store lives as long as the page, not the sidebar: closing the
// sidebar does not throw the captures away, and the chat panel attaches the newest one.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Region {
  id: string;
  // The capture number shown to the person and to agents ("region 2"); it stays with the region
  // when an earlier one is removed, and numbering starts again at 1 once the list is empty.
  index: number;
  // The title of the tab the region was dragged over.
  source: string;
  base64: string;
  width: number;
  height: number;
  rect: Rect;
}

export interface RegionEntry {
  id: string;
  index: number;
  source: string;
  base64: string;
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export class RegionStore {
  private list: Region[] = [];
  private next = 1;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly newId: () => string = randomId) {}

  get regions(): readonly Region[] {
    return this.list;
  }

  get current(): Region | undefined {
    return this.list[this.list.length - 1];
  }

  add(picture: { base64: string; width: number; height: number }, source: string, rect: Rect): Region {
    if (this.list.length === 0) this.next = 1;
    const region: Region = { id: this.newId(), index: this.next++, source, rect, ...picture };
    this.list = [...this.list, region];
    this.changed();
    return region;
  }

  remove(id: string): boolean {
    const before = this.list.length;
    this.list = this.list.filter((r) => r.id !== id);
    if (this.list.length === before) return false;
    this.changed();
    return true;
  }

  clear(): void {
    if (this.list.length === 0) return;
    this.list = [];
    this.changed();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

// The list as the bridge stores it; an empty array clears the window's entry.
export function regionEntries(regions: readonly Region[]): RegionEntry[] {
  return regions.map((r) => ({ id: r.id, index: r.index, source: r.source, base64: r.base64 }));
}

// Pushes both views of the list. Setters are fire-and-forget: a push the bridge cannot take is
// dropped there, and the next capture or removal pushes the whole state again.
export async function pushRegions(invoke: Invoke, store: RegionStore): Promise<void> {
  const current = store.current;
  await Promise.allSettled([
    invoke("mcp_bridge_set_region_png", { base64: current ? current.base64 : null }),
    invoke("mcp_bridge_set_regions_array", { regions: regionEntries(store.regions) }),
  ]);
}

// Hands the region's picture to the paired tablet; answers the handoff's number.
export async function sendToPad(invoke: Invoke, region: Pick<Region, "base64" | "source">): Promise<number> {
  const png = region.base64.replace(/^data:[^,]*;base64,/, "");
  const seq = await invoke("pad_handoff_set", { png, source: region.source });
  if (typeof seq !== "number") throw new Error("pad_handoff_set answered no number");
  return seq;
}

function randomId(): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return `rg-${Date.now().toString(36)}-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

// The page's one store, shared by the agent sidebar and the chat panel.
export const regionStore = new RegionStore();
