import { describe, expect, it, vi } from "vitest";
import { releaseMedia } from "./player";

// A media element as far as the release looks at it; `calls` records what reached the player.
function fakeElement(readyState: number, src: string | null, error: MediaError | null = null) {
  const target = new EventTarget();
  const calls: string[] = [];
  let source = src;
  const element = {
    readyState,
    error,
    paused: true,
    getAttribute: (name: string) => (name === "src" ? source : null),
    removeAttribute: (name: string) => {
      if (name === "src") source = null;
      calls.push("removeSrc");
    },
    load: () => calls.push("load"),
    pause: () => calls.push("pause"),
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    dispatchEvent: target.dispatchEvent.bind(target),
  };
  return { element: element as unknown as HTMLMediaElement, calls, fire: (name: string) => target.dispatchEvent(new Event(name)) };
}

describe("releasing a media element", () => {
  it.each([
    { what: "an open player", readyState: 4, src: "blob:x", error: null },
    { what: "a player that failed", readyState: 0, src: "blob:x", error: {} as MediaError },
    { what: "an element without a source", readyState: 0, src: null, error: null },
  ])("lets go at once of $what", ({ readyState, src, error }) => {
    const { element, calls } = fakeElement(readyState, src, error);
    const after = vi.fn();
    releaseMedia(element, after);
    expect(calls).toEqual(["removeSrc", "load"]);
    expect(after).toHaveBeenCalledOnce();
  });

  it.each(["loadedmetadata", "error"])("waits for a player still opening its file until %s", (event) => {
    vi.useFakeTimers();
    try {
      const { element, calls, fire } = fakeElement(0, "blob:x");
      const after = vi.fn();
      releaseMedia(element, after);
      expect(calls).toEqual([]);
      fire(event);
      expect(calls).toEqual(["removeSrc", "load"]);
      expect(after).toHaveBeenCalledOnce();
      // Neither a second event nor the time limit releases it again.
      fire("loadedmetadata");
      vi.advanceTimersByTime(60_000);
      expect(calls).toEqual(["removeSrc", "load"]);
      expect(after).toHaveBeenCalledOnce();
    } finally {
      vi.useRealTimers();
    }
  });

  it("lets go of a player that never settles after the time limit", () => {
    vi.useFakeTimers();
    try {
      const { element, calls } = fakeElement(0, "blob:x");
      releaseMedia(element, () => {}, 5_000);
      vi.advanceTimersByTime(4_999);
      expect(calls).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(calls).toEqual(["removeSrc", "load"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
