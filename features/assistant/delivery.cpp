// Results mailed by an agent CLI's own e-mail tool: at once for recipients on the allowlist,
// otherwise as a draft that waits for the user's approval.
#include "features/assistant/assistant.h"

#include "core/text.h"
#include "features/dispatch/dispatch.h"

#include <fmt/format.h>

namespace corvane::assistant {

// Only ASCII letters are folded, and the whole word must match: "SENT" passes, "sent." or "Email
// sent" does not.
bool answer_says_sent(std::string_view answer) {
    std::string word(trim_blanks(answer));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word == "sent";
}

// Succeeds only when the agent confirms the sending; any other answer becomes the error text. That
// text goes through "{}" because an agent's prose may hold braces, which must not be read as a
// format string.
Result<std::string> send_email_via_cli(const AssistantTask& task, std::string_view recipient,
                                       std::string_view subject, std::string_view body,
                                       std::optional<std::string> gemini_key) {
    dispatch::RawDispatchRequest request;
    request.cli = task.cli;
    request.prompt = send_prompt(recipient, subject, body);
    request.cwd = task.cwd;
    // The agent must be free to call its mail tool.
    request.write = true;
    // The key is dropped for other CLIs, so it is handed only to the one it belongs to.
    if (!dispatch::is_gemini(task.cli)) gemini_key.reset();
    auto answer = dispatch::dispatch_raw_with_sink(request, next_dispatch_id(), run_silence_secs, std::move(gemini_key),
                                                   std::make_shared<dispatch::NoopSink>());
    if (!answer) return answer;
    // Anything but the agreed reply is a failure: an agent without a mail tool answers in prose,
    // and that must not read as a sent e-mail.
    if (!answer_says_sent(*answer)) return fail("{}", *answer);
    return answer;
}

// Does nothing for a task without a recipient or when there is no home folder. Sending happens
// without store_lock, since an agent run can take minutes.
void deliver_and_notify(const AssistantTask& task, const std::string& summary) {
    if (!task.email_to || trim_blanks(*task.email_to).empty()) return;
    auto allow_path = local_allow_path();
    auto pending_path = local_pending_path();
    if (!allow_path || !pending_path) return;
    auto key = gemini_key_for(task.cli);
    const std::string recipient(trim_blanks(*task.email_to));
    const std::string& subject = task.title;
    // The callback is tested first because calling an empty std::function throws.
    auto ping = [&](std::string message) {
        if (services().ping) services().ping({task.id, task.title, task.cwd, std::move(message), true});
    };
    // The list is read anew for each result, so a change made through allowlist_set counts from
    // the next delivery on.
    if (is_allowed(load_allowlist(*allow_path), recipient)) {
        if (send_email_via_cli(task, recipient, subject, summary, key)) ping(fmt::format("📧 Emailed {}", *task.email_to));
        return;
    }
    // Declared outside the block so that the announcement below comes after the lock is released,
    // and only when the draft was really stored.
    Result<void> saved = ok();
    {
        std::lock_guard lock(store_lock());
        auto drafts = load_pending(*pending_path);
        // A task keeps at most one draft: a newer result replaces the one still waiting. This also
        // keeps the id below unique, though it counts in whole seconds.
        std::erase_if(drafts, [&](const PendingSend& d) { return d.task_id == task.id; });
        PendingSend draft;
        int64_t now = now_unix();
        draft.id = fmt::format("pend-{}-{}", task.id, now);
        draft.at = now;
        draft.task_id = task.id;
        draft.task_title = task.title;
        draft.recipient = recipient;
        draft.subject = task.title;
        draft.body = summary;
        // The CLI and folder are copied into the draft, so pending_approve can send it even if the
        // task has since been changed or deleted.
        draft.cli = task.cli;
        draft.cwd = task.cwd;
        drafts.push_back(std::move(draft));
        saved = save_pending(*pending_path, drafts);
    }
    if (saved) ping(fmt::format("📧 Draft to {} needs your approval", *task.email_to));
}

// Works in three steps: copy the draft under the lock, send it unlocked, then remove it under the
// lock.
Result<std::vector<PendingSend>> pending_approve(const std::string& id) {
    auto path = local_pending_path();
    if (!path) return fail("no HOME dir");
    std::optional<PendingSend> draft;
    {
        std::lock_guard lock(store_lock());
        for (auto& d : load_pending(*path))
            if (d.id == id) {
                draft = d;
                break;
            }
    }
    if (!draft) return fail("no such draft");
    // Only a carrier for the send: send_email_via_cli reads just cli and cwd from it. Both may be
    // empty in a stored draft, hence the fallbacks.
    AssistantTask sender;
    sender.id = draft->task_id;
    sender.title = draft->task_title;
    sender.cli = draft->cli.empty() ? "claude" : draft->cli;
    if (!draft->cwd.empty())
        sender.cwd = draft->cwd;
    else if (auto home = home_dir())
        sender.cwd = home->string();
    // An error returns here, before the removal, so a draft that was not sent stays and can be
    // approved again.
    TRY(send_email_via_cli(sender, draft->recipient, draft->subject, draft->body, gemini_key_for(sender.cli)));
    {
        std::lock_guard lock(store_lock());
        // Loaded again because other drafts may have come or gone while the agent ran; saving the
        // earlier list would undo that.
        auto drafts = load_pending(*path);
        std::erase_if(drafts, [&](const PendingSend& d) { return d.id == id; });
        TRY(save_pending(*path, drafts));
    }
    return load_pending(*path);
}

// An unknown id is no error here, unlike in pending_approve: nothing is removed and the current
// list is answered.
Result<std::vector<PendingSend>> pending_reject(const std::string& id) {
    auto path = local_pending_path();
    if (!path) return fail("no HOME dir");
    std::lock_guard lock(store_lock());
    auto drafts = load_pending(*path);
    std::erase_if(drafts, [&](const PendingSend& d) { return d.id == id; });
    TRY(save_pending(*path, drafts));
    return drafts;
}

// Replaces the whole list. Letter case is kept as typed, since is_allowed folds it when comparing.
// An empty list is valid and makes every result wait as a draft.
Result<void> allowlist_set(const std::vector<std::string>& recipients) {
    auto path = local_allow_path();
    if (!path) return fail("no HOME dir");
    std::vector<std::string> kept;
    for (const auto& entry : recipients) {
        auto trimmed = trim_blanks(entry);
        if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    return save_allowlist(*path, kept);
}

}  // namespace corvane::assistant
