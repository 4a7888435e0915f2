#include "features/map/scan.h"

#include "core/text.h"
#include "features/map/db.h"
#include "features/map/sqlite_util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace corvane::map {

namespace {

// Folders of tool trees whose generated HTML and Markdown are no documents of the workspace.
// Skipped during the walk, so their files are not even counted.
constexpr std::string_view kSkippedFolders[] = {"node_modules", ".corvane", ".git"};
// Counted but not kept when any folder on the way has one of these names (exactly) ...
constexpr std::string_view kExcludedFolders[] = {"ip",     "RTOS",     "design_1",   ".corvane",
                                                 ".git",   ".claude",  "FreeRTOS",   "node_modules"};
// ... or, lower-cased, ends with one of these.
constexpr std::string_view kExcludedFolderSuffixes[] = {".sdk", ".gen", ".vitis"};
constexpr std::string_view kExcludedFiles[] = {"ps7_init.html", "ps7_summary.html"};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool scan_ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

template <size_t N>
bool is_one_of(std::string_view text, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), text) != std::end(names);
}

std::vector<std::string_view> split_slashes(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        size_t slash = text.find('/');
        parts.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return parts;
}

bool in_excluded_folder(const std::vector<std::string_view>& components) {
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        std::string_view folder = components[i];
        if (is_one_of(folder, kExcludedFolders)) return true;
        std::string lowered = lower_ascii(folder);
        for (std::string_view suffix : kExcludedFolderSuffixes)
            if (scan_ends_with(lowered, suffix)) return true;
    }
    return false;
}

// A name users and file managers give copies: "copy" in any case, "복사본", or a number in
// parentheses at the end ("report (2)"). "report (final)" and "report ()" are no copies.
bool is_copy_stem(std::string_view stem) {
    if (lower_ascii(stem).find("copy") != std::string::npos) return true;
    // Names made on some systems arrive decomposed into jamo; compare the composed form.
    if (to_nfc(stem).find("복사본") != std::string::npos) return true;
    if (stem.empty() || stem.back() != ')') return false;
    size_t open = stem.rfind(" (", stem.size() - 1);
    if (open == std::string_view::npos) return false;
    std::string_view inside = stem.substr(open + 2, stem.size() - 1 - (open + 2));
    return !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string hex(const unsigned char* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

// MD5 of a file's bytes, read in pieces so a huge file never has to fit in memory; nothing when
// the file cannot be read to its end.
std::optional<std::string> md5_of_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.bad()) return std::nullopt;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
    return hex(digest.data(), size);
}

void consider_file(const fs::path& root, const fs::path& file, uint64_t& total, std::vector<DocEntry>& found) {
    std::string lowered_name = lower_ascii(file.filename().native());
    if (!scan_ends_with(lowered_name, ".md") && !scan_ends_with(lowered_name, ".html")) return;
    ++total;

    // The walk starts at the root, so every entry's path begins with it.
    const std::string& full = file.native();
    const std::string& prefix = root.native();
    if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) return;
    std::string_view rest = std::string_view(full).substr(prefix.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return;

    std::string rel_path = to_utf8_lossy(rest);
    std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
    std::vector<std::string_view> components = split_slashes(rel_path);
    if (in_excluded_folder(components)) return;
    std::string_view name = components.back();
    if (is_one_of(name, kExcludedFiles)) return;
    size_t dot = name.rfind('.');
    if (dot != 0 && dot != std::string_view::npos && is_copy_stem(name.substr(0, dot))) return;

    auto hash = md5_of_file(file);
    if (!hash) return;
    found.push_back(DocEntry{
        .rel_path = std::move(rel_path),
        .abs_path = to_utf8_lossy(full),
        .content_hash = std::move(*hash),
        .doc_date = file_mtime_iso(file),
    });
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
    return hex(digest.data(), size);
}

std::string file_mtime_iso(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "";
    using namespace std::chrono;
    auto since = seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec);
    return map_time(system_clock::time_point(duration_cast<system_clock::duration>(since)));
}

void collect(const fs::path& root, const fs::path& dir, uint64_t& total, std::vector<DocEntry>& found) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        // The entry's own type: a symbolic link is neither followed nor collected.
        fs::file_status status = it->symlink_status(type_ec);
        if (type_ec) continue;
        const fs::path& path = it->path();
        if (fs::is_directory(status)) {
            if (is_one_of(path.filename().native(), kSkippedFolders)) continue;
            collect(root, path, total, found);
        } else if (fs::is_regular_file(status)) {
            consider_file(root, path, total, found);
        }
    }
}

Result<ScanResult> scan_and_upsert(std::string_view workspace) {
    fs::path root{std::string(workspace)};
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail("workspace path is not a directory: {}", workspace);

    uint64_t total = 0;
    std::vector<DocEntry> candidates;
    collect(root, root, total, candidates);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DocEntry& a, const DocEntry& b) { return a.rel_path < b.rel_path; });

    // Of identical files only the one with the smallest rel_path stays.
    std::set<std::string> seen;
    std::vector<DocEntry> kept;
    for (DocEntry& candidate : candidates)
        if (seen.insert(candidate.content_hash).second) kept.push_back(std::move(candidate));

    Db db = TRY(open_db(workspace));
    TRY(in_transaction(db, "begin tx: {}", "commit: {}", [&]() -> Result<void> {
        auto upsert = Stmt::prepare(db,
                                    "INSERT INTO documents (rel_path, abs_path, doc_date, content_hash) "
                                    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(rel_path) DO UPDATE SET "
                                    "abs_path = excluded.abs_path, doc_date = excluded.doc_date, "
                                    "content_hash = excluded.content_hash");
        if (!upsert) return fail("prepare upsert: {}", upsert.error());
        for (const DocEntry& entry : kept) {
            upsert->reset();
            upsert->bind(1, std::string_view(entry.rel_path))
                .bind(2, std::string_view(entry.abs_path))
                .bind(3, std::string_view(entry.doc_date))
                .bind(4, std::string_view(entry.content_hash));
            if (auto done = upsert->run(); !done) return fail("upsert {}: {}", entry.rel_path, done.error());
        }
        return ok();
    }));

    ScanResult result;
    result.total = total;
    result.kept = kept.size();
    result.dropped = total > result.kept ? total - result.kept : 0;
    result.docs = std::move(kept);
    return result;
}

}  // namespace corvane::map
