import { basename, dirname, joinPath } from "../../base/paths";
import { fileTypeForPath } from "../../base/fileKinds";

// The script panel's rules: which file it works on, where its script lies beside the video, the
// script a new one starts from, and the render's request.

export function isScriptableVideo(path: string | undefined): path is string {
  return typeof path === "string" && path.startsWith("/") && fileTypeForPath(path) === "video";
}

// The file stem as the native side takes it: the name without its last extension (a name that
// starts with its only dot keeps it), "video" for a name without one.
export function stemOf(path: string): string {
  const name = basename(path);
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return stem === "" ? "video" : stem;
}

// The script the render writes beside the video, and which the panel starts from when it is there.
export function scriptPathOf(source: string): string {
  return joinPath(dirname(source), `${stemOf(source)}_movie.py`);
}

// A new script: the source is the first argument, the result goes to the second.
export const TEMPLATE = `import sys

try:
    from moviepy import VideoFileClip
except ImportError:  # MoviePy 1.x
    from moviepy.editor import VideoFileClip

source, output = sys.argv[1], sys.argv[2]
clip = VideoFileClip(source)
# Keep the first ten seconds; change this to the edit you want.
end = min(clip.duration, 10)
part = clip.subclipped(0, end) if hasattr(clip, "subclipped") else clip.subclip(0, end)
part.write_videofile(output)
`;

// What the script file read answers: its text, or the template when there is none.
export function startingScript(text: unknown): string {
  return typeof text === "string" && text.trim() !== "" ? text : TEMPLATE;
}

export function renderRequest(source: string, script: string): { input_path: string; script: string } {
  return { input_path: source, script };
}
