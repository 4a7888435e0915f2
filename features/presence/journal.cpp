// The front-end's write journal in ~/.corvane: one line per text-file write it made. The lines
// hold the user's file paths, so the journal is the user's alone (0600) and never written
// through a link.
#include "features/presence/presence.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

namespace corvane::presence {

namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<void> write_journal_append_sync(std::string_view line) {
    auto home = home_dir();
    if (!home) return fail("no home dir");
    const fs::path folder = *home / ".corvane";
    const fs::path journal = folder / "write-journal.jsonl";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("mkdir: {}", ec.message());

    // Trailing white space (Unicode's, line ends included) goes; leading white space stays.
    const std::string_view kept = trim_white_space(line);
    std::string text(line.substr(0, kept.empty() ? 0 : static_cast<size_t>(kept.data() + kept.size() - line.data())));
    text += '\n';

    // One lock over rotation and append: lines never mix, and a rotation never moves a journal
    // that another call has just opened.
    static std::mutex journal_mutex;
    std::lock_guard lock(journal_mutex);
    struct stat st {};
    if (::lstat(journal.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kJournalBound)
        (void)::rename(journal.c_str(), (folder / "write-journal.1.jsonl").c_str());  // a failure leaves it growing
    int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open: {}", os_text(errno));
    auto written = write_all(fd, text);
    ::close(fd);
    if (written) return fail("append: {}", written.message());
    return ok();
}

}  // namespace corvane::presence
