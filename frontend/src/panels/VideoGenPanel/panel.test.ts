import { afterEach, describe, expect, it, vi } from "vitest";

const calls: [string, unknown][] = [];
const handlers = new Map<string, (payload: unknown) => void>();
const opened: string[] = [];
const ran: string[] = [];
const providers = [
  { id: "kling", name: "Kling", kind: "kling", value_rank: 4, pricing: "p", key_url: "https://k/", key_hint: "AccessKey:SecretKey", has_mcp: false, connected: false,
    models: [{ id: "kling-v1", name: "Kling v1", note: "n", price: "", modes: ["text"] }] },
  { id: "fal", name: "fal.ai", kind: "fal", value_rank: 1, pricing: "p", key_url: "https://f/", key_hint: "", has_mcp: true, connected: true,
    models: [{ id: "bytedance/seedance-2.0/text-to-video", name: "Seedance 2.0", note: "n", price: "~$0.05/초", modes: ["text", "image"] }] },
];
const queue = [
  { id: 1000001, label: "Seedance 2.0", provider: "fal", status: "running", output: null, error: null, price: "", req: null, handle: null },
  { id: 1000002, label: "Seedance 2.0", provider: "fal", status: "done", output: "/ws/falai-1.mp4", error: null, price: "~$0.05/초",
    req: { provider: "fal", model: "bytedance/seedance-2.0/text-to-video", prompt: "a cat", resolution: null, duration: null, aspect_ratio: null,
      generate_audio: null, image_path: null, image_paths: null, cwd: "/ws" }, handle: null },
];
vi.mock("../../ipc", () => ({
  invoke: (cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    if (cmd === "video_providers_status") return Promise.resolve(providers);
    if (cmd === "video_queue_status") return Promise.resolve(queue);
    if (cmd === "video_queue_enqueue") return Promise.resolve(1000003);
    if (cmd === "image_data_url") {
      const path = (args as { path: string }).path;
      return path.endsWith(".png") ? Promise.resolve("data:image/png;base64,QQ==") : Promise.reject(new Error(`read image: <b>${path}</b>: No such file`));
    }
    return Promise.resolve(null);
  },
  listen: (name: string, handler: (payload: unknown) => void) => {
    handlers.set(name, handler);
    return () => handlers.delete(name);
  },
}));
vi.mock("../../base/shell", () => ({
  openDialog: () => Promise.resolve(["/ws/pics/a.png", "/ws/pics/b.webp"]),
  openUrl: (url: string) => (opened.push(url), Promise.resolve()),
}));
vi.mock("../../base/page", () => ({
  page: () => ({ root: "/ws", router: { run: (id: string) => (ran.push(id), Promise.resolve()) }, openFile: (path: string) => (opened.push(path), Promise.resolve()) }),
}));

const { settle } = await import("../../base/textsTesting");

afterEach(() => {
  calls.length = 0;
  opened.length = 0;
  ran.length = 0;
  document.body.replaceChildren();
});

async function mounted(loader: () => Promise<{ mount: Function }>, host = { workspaceRoot: () => "/ws", notice: () => undefined, close: vi.fn() }) {
  const container = document.createElement("div");
  document.body.append(container);
  const { mount } = await loader();
  mount(container, host);
  await settle();
  return { container, host };
}

describe("the generation panel", () => {
  it("queues the request with what the provider reads, the images and the workspace, then shows the tray", async () => {
    const { container, host } = await mounted(() => import("./index"));
    expect(container.querySelector<HTMLSelectElement>("#vgen-provider")!.value).toBe("fal");
    const prompt = container.querySelector<HTMLTextAreaElement>("#vgen-prompt")!;
    prompt.value = "a cat";
    prompt.dispatchEvent(new Event("input"));
    const duration = container.querySelector<HTMLInputElement>("#vgen-duration")!;
    duration.value = " 8 ";
    duration.dispatchEvent(new Event("input"));
    container.querySelector<HTMLButtonElement>(".vgen-add-images")!.click();
    await settle();
    expect([...container.querySelectorAll(".vgen-images li .vgen-thumb-name")].map((li) => li.textContent)).toEqual(["a.png", "b.webp"]);
    container.querySelector<HTMLButtonElement>("#vgen-queue")!.click();
    await settle();
    expect(calls.find(([cmd]) => cmd === "video_queue_enqueue")).toEqual([
      "video_queue_enqueue",
      {
        label: "Seedance 2.0",
        price: "~$0.05/초",
        req: { provider: "fal", model: "bytedance/seedance-2.0/text-to-video", prompt: "a cat", resolution: null, duration: "8", aspect_ratio: null,
          generate_audio: false, image_path: null, image_paths: ["/ws/pics/a.png", "/ws/pics/b.webp"], cwd: "/ws" },
      },
    ]);
    expect(host.close).toHaveBeenCalled();
    expect(ran).toEqual(["show_video_queue"]);
  });

  it("shows each reference image as a thumbnail, and the error of one that does not read", async () => {
    const { container } = await mounted(() => import("./index"));
    container.querySelector<HTMLButtonElement>(".vgen-add-images")!.click();
    await settle();
    expect(calls.filter(([cmd]) => cmd === "image_data_url")).toEqual([
      ["image_data_url", { path: "/ws/pics/a.png" }],
      ["image_data_url", { path: "/ws/pics/b.webp" }],
    ]);
    const items = [...container.querySelectorAll<HTMLElement>(".vgen-thumb")];
    expect(items.map((i) => i.querySelector(".vgen-thumb-name")!.textContent)).toEqual(["a.png", "b.webp"]);
    expect(items[0]!.querySelector("img")!.getAttribute("src")).toBe("data:image/png;base64,QQ==");
    expect(items[1]!.querySelector("img")).toBeNull();
    expect(items[1]!.querySelector(".vgen-thumb-error")!.textContent).toBe("read image: <b>/ws/pics/b.webp</b>: No such file");
    expect(items[1]!.querySelector("b")).toBeNull();
    // Each file is read once, however often the form is drawn again.
    container.querySelector<HTMLButtonElement>(".vgen-add-images")!.click();
    await settle();
    expect(calls.filter(([cmd]) => cmd === "image_data_url").length).toBe(2);
    expect(container.querySelectorAll(".vgen-thumb img").length).toBe(2);
  });

  it("a provider without a key links to the providers list and offers only what it reads", async () => {
    const { container } = await mounted(() => import("./index"));
    const select = container.querySelector<HTMLSelectElement>("#vgen-provider")!;
    select.value = "kling";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect(container.querySelector("#vgen-resolution")).toBeNull();
    expect(container.querySelector("#vgen-sound")).toBeNull();
    expect(container.querySelector(".vgen-add-images")).toBeNull();
    expect(container.querySelector("#vgen-aspect")).not.toBeNull();
    container.querySelector<HTMLButtonElement>(".vgen-link")!.click();
    expect(ran).toEqual(["show_video_providers"]);
  });
});

describe("the Higgsfield row", () => {
  it("makes the clip through the agent as a job of the page, with the prompt, one reference image and the workspace", async () => {
    const strip: { title: string; outcome?: unknown }[] = [];
    const host = {
      workspaceRoot: () => "/ws",
      notice: () => undefined,
      close: vi.fn(),
      jobs: {
        nextId: () => 31,
        begin: (title: string) => {
          const entry: (typeof strip)[number] = { title };
          strip.push(entry);
          return { line: () => undefined, step: () => undefined, finish: (o: unknown) => (entry.outcome = o) };
        },
      },
    };
    const { container } = await mounted(() => import("./index"), host);
    const select = container.querySelector<HTMLSelectElement>("#vgen-provider")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Kling", "fal.ai", "Higgsfield"]);
    select.value = "higgsfield";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect(container.querySelector("#vgen-model")).toBeNull();
    expect(container.querySelector("#vgen-queue")).toBeNull();
    const prompt = container.querySelector<HTMLTextAreaElement>("#vgen-prompt")!;
    prompt.value = "  a cat on a skateboard ";
    prompt.dispatchEvent(new Event("input"));
    container.querySelector<HTMLButtonElement>(".vgen-choose-image")!.click();
    await settle();
    expect(container.querySelector(".vgen-reference")!.textContent).toBe("a.png");
    container.querySelector<HTMLButtonElement>("#vgen-higgsfield")!.click();
    await settle();
    expect(calls.filter(([cmd]) => cmd === "higgsfield_generate")).toEqual([
      ["higgsfield_generate", { jobId: 31, req: { cli: "claude", prompt: "  a cat on a skateboard ", reference_path: "/ws/pics/a.png", cwd: "/ws" } }],
    ]);
    expect(strip).toEqual([{ title: "Higgsfield clip", outcome: { kind: "done" } }]);
    expect(calls.some(([cmd]) => cmd === "video_queue_enqueue")).toBe(false);
  });
});

describe("the queue tray", () => {
  it("cancels a running job, opens a done one and shows each job's newest progress line", async () => {
    const { container } = await mounted(() => import("../VideoQueueTray/index"));
    handlers.get("video-edit:progress")!({ jobId: 1000001, line: "대기열 2번…" });
    handlers.get("video-edit:progress")!({ jobId: 1000001, line: "생성 중…" });
    handlers.get("video-edit:progress")!({ jobId: 42, line: "someone else's" });
    await settle();
    expect([...container.querySelectorAll(".vgen-line")].map((l) => l.textContent)).toEqual(["생성 중…"]);
    container.querySelector<HTMLButtonElement>("[data-id='1000001'] .vgen-cancel")!.click();
    container.querySelector<HTMLButtonElement>("[data-id='1000002'] .vgen-open")!.click();
    expect(container.querySelector("[data-id='1000002'] .vgen-cancel")).toBeNull();
    await settle();
    expect(calls).toContainEqual(["video_queue_cancel", { jobId: 1000001 }]);
    expect(opened).toEqual(["/ws/falai-1.mp4"]);
    // A job's price is kept as its provider wrote it, and shown in the interface language.
    expect(container.querySelector("[data-id='1000002'] .vgen-price")!.textContent).toBe("~$0.05/s");
    handlers.get("video-queue:update")!([]);
    await settle();
    expect(container.querySelector(".vgen-empty")?.textContent).toBe("No video jobs yet.");
  });
});

describe("the providers list", () => {
  it("stores a typed key, disconnects with an empty one and opens the key page", async () => {
    const { container } = await mounted(() => import("../VideoProvidersList/index"));
    const key = container.querySelector<HTMLInputElement>(".vgen-key[data-provider='kling']")!;
    expect(key.type).toBe("password");
    expect(key.placeholder).toBe("AccessKey:SecretKey");
    expect(key.value).toBe("");
    key.value = "ak:sk";
    key.dispatchEvent(new Event("input"));
    // A language switch draws the list again; what was typed stays.
    const { translations } = await import("../../base/i18n");
    await translations.use("ko");
    await settle();
    expect(container.querySelector<HTMLInputElement>(".vgen-key[data-provider='kling']")!.value).toBe("ak:sk");
    await translations.use("en");
    await settle();
    container.querySelector<HTMLButtonElement>(".vgen-connect[data-provider='kling']")!.click();
    await settle();
    container.querySelector<HTMLButtonElement>(".vgen-disconnect[data-provider='fal']")!.click();
    await settle();
    expect(calls.filter(([cmd]) => cmd === "video_provider_connect")).toEqual([
      ["video_provider_connect", { provider: "kling", apiKey: "ak:sk" }],
      ["video_provider_connect", { provider: "fal", apiKey: "" }],
    ]);
    expect(container.querySelector<HTMLInputElement>(".vgen-key[data-provider='kling']")!.value, "a stored key is not shown again").toBe("");
    container.querySelector<HTMLButtonElement>("[data-provider='kling'] .vgen-get-key")!.click();
    expect(opened).toEqual(["https://k/"]);
  });
});
