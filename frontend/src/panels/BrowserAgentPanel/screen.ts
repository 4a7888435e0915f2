// The screencast's frames on their way to the canvas. A frame starts decoding as soon as it
// arrives, while earlier ones still decode, so one slow decode does not make the frames behind
// it wait; a decoded frame is drawn unless a newer one is on the canvas already. At most
// `limit` frames decode at once; beyond that only the newest waiting frame is kept.

export interface ScreenFrame {
  src: string;
  w: number;
  h: number;
}

export class FramePainter<Image> {
  received = 0;
  painted = 0;
  private arrived = 0;
  private shown = 0;
  private decoding = 0;
  private waiting: { seq: number; frame: ScreenFrame } | null = null;

  constructor(
    private readonly decode: (src: string) => Promise<Image>,
    private readonly paint: (image: Image, frame: ScreenFrame) => void,
    private readonly limit = 3,
  ) {}

  push(frame: ScreenFrame): void {
    this.received += 1;
    const seq = ++this.arrived;
    if (this.decoding < this.limit) this.start(seq, frame);
    else this.waiting = { seq, frame };
  }

  private start(seq: number, frame: ScreenFrame): void {
    this.decoding += 1;
    const done = () => {
      this.decoding -= 1;
      const next = this.waiting;
      this.waiting = null;
      if (next && next.seq > this.shown) this.start(next.seq, next.frame);
    };
    let decoded: Promise<Image>;
    try {
      decoded = this.decode(frame.src);
    } catch (error) {
      decoded = Promise.reject(error);
    }
    decoded.then(
      (image) => {
        if (seq > this.shown) {
          this.shown = seq;
          this.painted += 1;
          try {
            this.paint(image, frame);
          } catch {
            // A frame that cannot be drawn leaves the previous one on the canvas.
            this.painted -= 1;
          }
        }
        done();
      },
      () => done(),
    );
  }
}

// Decodes a JPEG data address into an image the canvas can draw, off the page's own work where
// the browser allows it.
export function decodeImage(src: string): Promise<HTMLImageElement> {
  const image = new Image();
  image.decoding = "async";
  image.src = src;
  if (typeof image.decode === "function") return image.decode().then(() => image);
  return new Promise((resolve, reject) => {
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("frame did not decode"));
  });
}
