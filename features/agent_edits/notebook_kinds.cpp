/*
 * Answers the bridge's notebook requests: two that read and three that edit. The reading handlers
 * confine the path, parse the file and return a summary or a page image. The editing handlers wrap
 * their change in a lambda and pass it to notebook_write, which has rewrite do the locked read,
 * edit, backup and swap, and then tells the windows. An error at any of these steps except the
 * backup becomes the error response.
 */
#include "core/text.h"
#include "core/time.h"
#include "features/agent_edits/agent_edits.h"
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/confine/confine.h"
#include "features/notebook/notebook_edit.h"

#include <cstdio>

namespace corvane::agent_edits {
namespace {

namespace fs = std::filesystem;
using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::BridgeState;
using Label = std::optional<std::string>;

// An edit of the document in memory; answers the kind's data object.
using NotebookEdit = std::function<Result<json>(json& document)>;

// Takes no writer lock, because nothing is written back.
Result<json> notebook_read_only(BridgeState& state, std::string_view path) {
    fs::path file = TRY(confine::confine_path(state, path));
    return notebook_edit::read_json(file);
}

// A copy of the notebook as it is before the write; a failure here never stops the write.
void back_up_notebook(const fs::path& file, std::optional<mode_t> mode) {
    // Called with the writer lock held. Each early return gives up the backup without a word to
    // the caller, unlike apply_edit, where a failed backup stops the edit.
    if (!file.has_parent_path()) return;
    std::error_code ec;
    fs::path dir = confine::backup_dir_for(file);
    fs::create_directories(dir, ec);
    if (ec) return;
    // The bytes are read again from disk because the parsed document has already been edited by
    // now, and dumping it would not give the old content.
    auto bytes = confine::read_bytes(file);
    if (!bytes) return;
    std::string name = file.filename().native();
    if (name.empty() || !is_valid_utf8(name)) name = "notebook";
    (void)confine::create_backup(dir, name, std::max<std::int64_t>(0, unix_seconds_now()), *bytes, mode);
}

// The read-modify-write under the notebook's writer lock.
Result<json> rewrite(const fs::path& file, const NotebookEdit& edit) {
    // The lock is held from the read to the swap. Without it, two requests could start from the
    // same document and the later write would drop the earlier edit.
    confine::WriterLock writer(file);
    auto before = confine::modified_time(file);
    auto mode = confine::permission_bits(file);
    json document = TRY(notebook_edit::read_json(file));
    // A failed edit ends here: nothing written, no backup.
    json answer = TRY(edit(document));

    back_up_notebook(file, mode);
    // Written compactly, with no indentation and with non-ASCII text left as UTF-8. The replace
    // handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
    std::string bytes = document.dump(-1, ' ', false, json::error_handler_t::replace);
    fs::path temp = confine::temp_sibling(file, "htmlnote");
    if (auto written = confine::write_temp_file(temp, bytes, mode); !written) {
        ::remove(temp.c_str());
        return fail("write tmp: {}", written.error());
    }
    auto replaced = confine::replace_if_unchanged(temp, file, before);
    // The answer computed by the edit is dropped here, since it describes a document that did not
    // reach the disk.
    if (replaced.outcome == confine::ReplaceOutcome::changed)
        return fail("the notebook changed between read and write; re-read and retry.");
    if (replaced.outcome == confine::ReplaceOutcome::rename_failed) return fail("rename tmp: {}", replaced.error);
    return answer;
}

// The events go out after rewrite has returned, so the writer lock is already released. The first
// carries an object with the path, the second the bare path string.
Result<json> notebook_write(BridgeState& state, std::string_view path, const NotebookEdit& edit) {
    fs::path file = TRY(confine::confine_path(state, path));
    json answer = TRY(rewrite(file, edit));
    if (auto app = state.app(); app && app->shell) {
        std::string shown = confine::path_text(file);
        app->emit("corvane:ai-file-edit", json{{"path", shown}});
        app->emit("corvane:apply-edit-reload", json(shown));
    }
    return answer;
}

BridgeResponse respond(Result<json> result) {
    if (!result) return BridgeResponse::err(std::move(result.error()));
    return BridgeResponse::ok_with(std::move(*result));
}

// Turns the request's null pointer into nullopt, so that a value not given stays distinct from a
// given 0.
std::optional<double> number(const BridgeRequest& request, std::string_view key) {
    const double* value = request.get<double>(key);
    return value ? std::optional(*value) : std::nullopt;
}

BridgeResponse read(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto document = notebook_read_only(state, *request.get<std::string>("path"));
    if (!document) return BridgeResponse::err(std::move(document.error()));
    return BridgeResponse::ok_with(notebook_edit::summarize(*document));
}

BridgeResponse page_png(const BridgeRequest& request, BridgeState& state, const Label&) {
    std::uint64_t page = *request.get<std::uint64_t>("page");
    auto document = notebook_read_only(state, *request.get<std::string>("path"));
    if (!document) return BridgeResponse::err(std::move(document.error()));
    auto png = notebook_edit::page_png(*document, page);
    if (!png) return BridgeResponse::err(std::move(png.error()));
    return BridgeResponse::ok_with(json{{"page", page}, {"png", std::move(*png)}});
}

BridgeResponse text_set(const BridgeRequest& request, BridgeState& state, const Label&) {
    std::uint64_t page = *request.get<std::uint64_t>("page");
    notebook_edit::TextBox box;
    // The id is optional in the request. The answer therefore reports the id that set_text
    // returns.
    if (const auto* id = request.get<std::string>("id")) box.id = *id;
    box.text = *request.get<std::string>("text");
    box.x = number(request, "x");
    box.y = number(request, "y");
    box.w = number(request, "w");
    box.fs = number(request, "fs");
    // The lambda captures locals by reference. That holds because notebook_write runs the edit
    // before it returns and does not keep it.
    return respond(notebook_write(state, *request.get<std::string>("path"), [&](json& document) -> Result<json> {
        std::string id = TRY(notebook_edit::set_text(document, page, box));
        return json{{"id", id}, {"page", page}};
    }));
}

BridgeResponse item_remove(const BridgeRequest& request, BridgeState& state, const Label&) {
    std::uint64_t page = *request.get<std::uint64_t>("page");
    const std::string& id = *request.get<std::string>("id");
    return respond(notebook_write(state, *request.get<std::string>("path"), [&](json& document) -> Result<json> {
        TRY(notebook_edit::remove_item(document, page, id));
        return json{{"page", page}, {"removed", id}};
    }));
}

BridgeResponse strokes_set(const BridgeRequest& request, BridgeState& state, const Label&) {
    std::uint64_t page = *request.get<std::uint64_t>("page");
    // A reference into the request, not a copy, so the request must outlive the edit.
    const json& strokes = *request.get<json>("strokes");
    return respond(notebook_write(state, *request.get<std::string>("path"), [&](json& document) -> Result<json> {
        std::uint64_t count = TRY(notebook_edit::set_strokes(document, page, strokes));
        return json{{"page", page}, {"strokes", count}};
    }));
}

}  // namespace

// Kept outside the unnamed namespace because register_kind_handlers, in another source file, calls
// it.
void register_notebook_kinds() {
    using bridge::RequestKind;
    bridge::set_kind_handler(RequestKind::NotebookRead, read);
    bridge::set_kind_handler(RequestKind::NotebookPagePng, page_png);
    bridge::set_kind_handler(RequestKind::NotebookTextSet, text_set);
    bridge::set_kind_handler(RequestKind::NotebookItemRemove, item_remove);
    bridge::set_kind_handler(RequestKind::NotebookStrokesSet, strokes_set);
}

}  // namespace corvane::agent_edits
