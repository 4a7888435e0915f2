#include "platform/shell/dialog_queue.h"

#include <algorithm>

namespace corvane::shell {

DialogAnswer dismissed(const DialogRequest& request) {
    DialogAnswer answer;
    answer.cancelled = true;
    if (request.kind == DialogKind::message && !request.buttons.empty()) answer.button = request.buttons.back();
    return answer;
}

DialogAnswer answer_from_queue(const DialogRequest& request, const QueuedDialogAnswer& queued) {
    if (request.kind == DialogKind::message) {
        const auto& buttons = request.buttons;
        if (!queued.cancel && queued.button && std::find(buttons.begin(), buttons.end(), *queued.button) != buttons.end())
            return DialogAnswer{false, {}, *queued.button};
        return dismissed(request);
    }
    if (queued.cancel || queued.paths.empty()) return dismissed(request);
    DialogAnswer answer;
    bool many = request.kind == DialogKind::open && request.multiple;
    answer.paths = many ? queued.paths : std::vector<std::string>{queued.paths.front()};
    return answer;
}

void DialogQueue::push(QueuedDialogAnswer answer) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(answer));
}

DialogQueue::Begun DialogQueue::begin(std::string window, DialogRequest request) {
    std::lock_guard lock(mutex_);
    Begun begun;
    begun.id = records_.size();
    DialogRecord record{std::move(window), std::move(request), {}, std::nullopt};
    if (!queued_.empty()) {
        begun.queued = answer_from_queue(record.request, queued_.front());
        queued_.pop_front();
        record.answered_by = "queue";
        record.answer = begun.queued;
    }
    records_.push_back(std::move(record));
    return begun;
}

void DialogQueue::finish(size_t id, std::string answered_by, DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    if (id >= records_.size()) return;
    records_[id].answered_by = std::move(answered_by);
    records_[id].answer = std::move(answer);
}

std::vector<DialogRecord> DialogQueue::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

}  // namespace corvane::shell
