// The one source of the target that builds the shared precompiled header; it has nothing of
// its own to compile.
