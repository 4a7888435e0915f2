// Ids of the page's long media jobs. The native side keeps one cancel registry and one progress
// event for every job of the process, whichever window started it, so an id must not repeat
// across windows or reloads: the clock's milliseconds times 1000 plus a counter within the
// millisecond. Ids stay below 2^53, where a JavaScript number still holds every integer and
// the native side reads it as the same unsigned 64-bit value.

export const MAX_JOB_ID = Number.MAX_SAFE_INTEGER;

export type JobIdSource = () => number;

// A source of ids that only grow: a second id in the same millisecond takes the next counter
// value, and a clock that steps back never gives an id handed out before.
export function jobIdSource(now: () => number = () => Date.now()): JobIdSource {
  let last = 0;
  return () => {
    const base = Math.floor(now()) * 1000;
    const id = base > last ? base : last + 1;
    if (!Number.isSafeInteger(id) || id > MAX_JOB_ID) throw new Error("job id out of range");
    last = id;
    return id;
  };
}

// The page's one source: every job of this page takes its id here.
export const nextJobId: JobIdSource = jobIdSource();
