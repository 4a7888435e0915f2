#pragma once
// What both window shells share about dialogs: answers the driver queued for the next dialog, and
// the record of every dialog shown, so tests can answer dialogs and see that one was asked.
#include "platform/shell/shell.h"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::shell {

// What a queued answer means for a request (see QueuedDialogAnswer).
DialogAnswer answer_from_queue(const DialogRequest& request, const QueuedDialogAnswer& queued);

// What closing the dialog without a choice answers: cancelled, and for a message box its last
// button ("Cancel", "No", or "Ok" when it has only that).
DialogAnswer dismissed(const DialogRequest& request);

class DialogQueue {
public:
    void push(QueuedDialogAnswer answer);

    struct Begun {
        size_t id = 0;                        // for finish()
        std::optional<DialogAnswer> queued;   // set when a queued answer settled it already
    };
    // Records a dialog a window asked for and takes the oldest queued answer, if any.
    Begun begin(std::string window, DialogRequest request);
    void finish(size_t id, std::string answered_by, DialogAnswer answer);

    std::vector<DialogRecord> records() const;

private:
    mutable std::mutex mutex_;
    std::deque<QueuedDialogAnswer> queued_;
    std::vector<DialogRecord> records_;
};

}  // namespace corvane::shell
