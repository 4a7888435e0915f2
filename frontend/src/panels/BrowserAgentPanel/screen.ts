// The screencast's frames on their way to the canvas. A frame starts decoding as soon as it
// arrives, while earlier ones still decode, so decoding keeps up with the stream even when each
// decode takes longer than the gap between frames; decoded frames are drawn in the order they
// came, so the picture never steps back. A frame that decodes slowly holds the later ones back
// only while a decoder is free: with all `limit` of them busy and a later frame ready, the slow
// one is given up, and only the newest frame waits for a free decoder.

export interface ScreenFrame {
  src: string;
  w: number;
  h: number;
}

interface Slot<Image> {
  frame: ScreenFrame;
  state: "decoding" | "ready" | "failed";
  image?: Image;
}

export class FramePainter<Image> {
  received = 0;
  painted = 0;
  private queue: Slot<Image>[] = [];
  private waiting: ScreenFrame | null = null;

  constructor(
    private readonly decode: (src: string) => Promise<Image>,
    private readonly paint: (image: Image, frame: ScreenFrame) => void,
    private readonly limit = 8,
  ) {}

  push(frame: ScreenFrame): void {
    this.received += 1;
    if (this.queue.length < this.limit) this.start(frame);
    else this.waiting = frame;
    this.flush();
  }

  private start(frame: ScreenFrame): void {
    const slot: Slot<Image> = { frame, state: "decoding" };
    this.queue.push(slot);
    let decoded: Promise<Image>;
    try {
      decoded = this.decode(frame.src);
    } catch (error) {
      decoded = Promise.reject(error);
    }
    decoded.then(
      (image) => {
        slot.state = "ready";
        slot.image = image;
        this.flush();
      },
      () => {
        slot.state = "failed";
        this.flush();
      },
    );
  }

  private flush(): void {
    for (;;) {
      const head = this.queue[0];
      if (!head) break;
      if (head.state === "decoding") {
        const full = this.queue.length >= this.limit;
        if (!full || !this.queue.some((slot) => slot.state === "ready")) break;
        this.queue.shift(); // given up: its decode ends unseen
        continue;
      }
      this.queue.shift();
      if (head.state === "ready" && head.image !== undefined) this.draw(head.image, head.frame);
    }
    const next = this.waiting;
    if (next && this.queue.length < this.limit) {
      this.waiting = null;
      this.start(next);
    }
  }

  private draw(image: Image, frame: ScreenFrame): void {
    this.painted += 1;
    try {
      this.paint(image, frame);
    } catch {
      // A frame that cannot be drawn leaves the previous one on the canvas.
      this.painted -= 1;
    }
  }
}

// Loads a JPEG data address into an image the canvas can draw. It answers once the image has
// loaded, not once it is decoded for display: the page's decode for display waits for the
// window's next rendering, which comes seldom in a busy window, while drawing the loaded image
// decodes it at once.
export function decodeImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("frame did not load"));
    image.src = src;
  });
}
