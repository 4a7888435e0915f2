import { describe, expect, it } from "vitest";
import "./all";
import { registeredKinds } from "./registry";

// The names agents send; a handler under any other name would never be reached.
const COMMANDS = [
  "open_file", "set_view_mode", "set_dual_view", "show_toast", "create_file", "close_tab", "focus_tab", "zoom",
  "new_window", "open_browser", "open_url", "jump_to_line", "scroll_to", "highlight_element", "insert_at_selection",
  "replace_in_active", "pdf_highlight_add", "pdf_highlight_clear", "export_active", "print_active",
  "present_mode_toggle", "paint_enable", "paint_disable", "sketch_add_shape", "sketch_set_color", "sketch_set_stroke",
  "sketch_undo", "sketch_redo", "terminal_paste_active",
];
const CALLS = [
  "request_user_input", "confirm", "wait_for_user_action", "search_workspace", "find_in_active", "paint_dimensions",
  "capture_viewport", "capture_selector", "capture_active_element", "capture_text_match", "layout_map",
  "select_element", "select_text_range", "computed_style_get", "capture_rect", "visual_overlap_check",
  "terminal_buffer_get", "terminal_process_tree", "view_state_snapshot", "view_state_restore", "annotation_list",
  "annotation_add", "annotation_remove", "capture_video_frame_region", "audio_waveform_get", "pdf_text_spans",
  "capture_pdf_region", "pdf_comment_add",
];

describe("the link's tables", () => {
  it("registers only names agents send, each in its own table", () => {
    const { commands, calls } = registeredKinds();
    expect(commands.filter((k) => !COMMANDS.includes(k))).toEqual([]);
    expect(calls.filter((k) => !CALLS.includes(k))).toEqual([]);
  });

  it("has the viewer's commands and the person's, search, view and terminal calls", () => {
    const { commands, calls } = registeredKinds();
    const mine = COMMANDS.filter((k) => !k.startsWith("paint_") && !k.startsWith("sketch_") && !k.startsWith("pdf_highlight"));
    expect(mine.filter((k) => !commands.includes(k))).toEqual([]);
    const questions = ["request_user_input", "confirm", "wait_for_user_action", "search_workspace", "find_in_active",
      "view_state_snapshot", "view_state_restore", "terminal_buffer_get", "terminal_process_tree"];
    expect(questions.filter((k) => !calls.includes(k))).toEqual([]);
  });
});
