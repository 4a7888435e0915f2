// How much of a CSV file the first paint parses: at most this many rows, found in at most this
// many characters from the start. Kept apart from the parser so the views' entry can read them
// without loading it.
export const HEAD_ROWS = 500;
export const HEAD_CHARS = 256 * 1024;
