#include "features/recordings/place.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "features/recordings/names.h"
#include "features/stt/sidecars.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace corvane::recordings {

namespace fs = std::filesystem;

namespace {

bool is_cue_number(std::string_view line) {
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) return false;
    for (char c : line)
        if (c < '0' || c > '9') return false;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    return ec == std::errc() && end == line.data() + line.size();
}

bool place_entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> utf8_name(const fs::path& part) {
    std::string text = part.string();
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string system_message(int err) { return std::strerror(err); }

// Writes the bytes to a fresh temporary sibling of `out` (exclusive, never through a link), then
// gives them the name `out` with link(2), which refuses a name that exists: a placement never
// replaces a file, not even one that appeared after its name was chosen.
Result<bool> write_new_file(const fs::path& out, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = out;
    temp.replace_extension(fmt::format("md.{}.{}.part", ::getpid(), counter++));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail("write failed: {}", system_message(errno));
    if (auto ec = write_all(fd.get(), bytes); ec || ::fsync(fd.get()) != 0) {
        const std::string reason = ec ? ec.message() : system_message(errno);
        ::unlink(temp.c_str());
        return fail("write failed: {}", reason);
    }
    fd.reset();
    if (::link(temp.c_str(), out.c_str()) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
    int err = errno;
    if (err != EEXIST) {
        // A volume without hard links (FAT, exFAT, some FUSE file systems): a rename that refuses
        // an existing name, else a plain one after a last look.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) == 0) return true;
        err = errno;
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
            if (place_entry_exists(out)) {
                err = EEXIST;
            } else if (::rename(temp.c_str(), out.c_str()) == 0) {
                return true;
            } else {
                err = errno;
            }
        }
    }
    ::unlink(temp.c_str());
    if (err == EEXIST) return false;  // taken meanwhile: the caller picks the next name
    return fail("rename failed: {}", system_message(err));
}

}  // namespace

std::string srt_text(std::string_view srt) {
    std::string out;
    size_t start = 0;
    while (start <= srt.size()) {
        size_t nl = srt.find('\n', start);
        if (nl == std::string_view::npos) nl = srt.size();
        std::string_view line = srt.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.empty() && line.find("-->") == std::string_view::npos && !is_cue_number(line)) {
            out += line;
            out += '\n';
        }
        start = nl + 1;
    }
    return out;
}

std::optional<fs::path> free_path(const fs::path& folder, std::string_view doc_stem, std::string_view rec_stem) {
    const auto plain = folder / fmt::format("{}.전사.{}.md", doc_stem, rec_stem);
    if (!place_entry_exists(plain)) return plain;
    for (int n = 2; n <= 999; ++n) {
        const auto numbered = folder / fmt::format("{}.전사.{} ({}).md", doc_stem, rec_stem, n);
        if (!place_entry_exists(numbered)) return numbered;
    }
    const auto overflow = folder / fmt::format("{}.전사.{}.overflow.md", doc_stem, rec_stem);
    if (!place_entry_exists(overflow)) return overflow;
    return std::nullopt;
}

Result<Placed> place_beside(std::string_view audio_path, std::string_view doc_path) {
    const fs::path doc(doc_path);
    std::error_code ec;
    if (!fs::is_regular_file(doc, ec)) return fail("the document to place beside is not a file");
    const fs::path doc_folder = doc.parent_path();
    if (doc_folder.empty()) return fail("the document has no folder");
    const auto doc_stem = utf8_name(doc.stem());
    if (!doc_stem) return fail("the document has no name");
    const fs::path audio(audio_path);
    const auto rec_stem = utf8_name(audio.stem());
    if (!rec_stem) return fail("the recording has no name");
    const fs::path rec_folder = audio.parent_path();
    if (rec_folder.empty()) return fail("recording has no folder");

    std::string body;
    if (auto minutes = read_sidecar(rec_folder / (*rec_stem + ".minutes.md"));
        minutes && is_valid_utf8(*minutes) && !trim_white_space(*minutes).empty()) {
        body = std::move(*minutes);
    } else {
        auto srt = read_sidecar(rec_folder / (*rec_stem + ".srt"));
        if (!srt || !is_valid_utf8(*srt)) return fail("this recording has not been transcribed yet");
        body = srt_text(*srt);
        if (trim_white_space(body).empty()) return fail("this recording has not been transcribed yet");
    }
    const std::string doc_name = utf8_name(doc.filename()).value_or(*doc_stem);
    const std::string rec_name = utf8_name(audio.filename()).value_or(*rec_stem);
    const std::string text =
        fmt::format("# {} — 전사\n\n- 문서: {}\n- 녹음: .corvane-voice/{}\n\n---\n\n{}", *doc_stem, doc_name, rec_name, body);

    // A name chosen free can be taken before the write lands (another placement of the same
    // recording); then the next free name is tried.
    for (int attempt = 0; attempt < 1001; ++attempt) {
        const auto out = free_path(doc_folder, *doc_stem, *rec_stem);
        if (!out) return fail("write failed: every name for this transcript beside the document is taken");
        if (TRY(write_new_file(*out, text)))
            return Placed{path_text(*out), utf8_name(out->filename()).value_or(std::string())};
    }
    return fail("write failed: every name for this transcript beside the document is taken");
}

}  // namespace corvane::recordings
