#include "features/sync_crypto/sync_crypto.h"

#include "core/fs_write.h"
#include "core/http/http.h"
#include "core/json.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace corvane::sync_crypto {

namespace {

constexpr std::string_view kMailBase = "https://mail.corvane.app";
constexpr std::string_view kUserAgent = "corvane-pro/1.0";

// Opens `path` for writing as a private file: created 0600, never through a symbolic link, only
// ever a regular file, set to 0600 before anything is written even when it existed already.
// Answers the descriptor or the system's error text.
Result<int> open_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return fail(std::string(std::strerror(err)));
    }
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return fail(std::string(std::strerror(err)));
    }
    return fd;
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    auto fd = TRY(open_private_file(path));
    auto ec = write_all(fd, bytes);
    if (!ec && ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    if (ec) return fail(ec.message());
    return ok();
}

// The phrase opens everything on the relay, so it only travels encrypted; a loopback address
// stays allowed so the mail path can be tried against a local stand-in.
bool private_transport(std::string_view url) {
    if (url.starts_with("https://")) return true;
    if (!url.starts_with("http://")) return false;
    auto rest = url.substr(7);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

Result<void> save_phrase_file(const fs::path& path, std::string_view phrase, std::string_view body) {
    auto trimmed = trim_white_space(body);
    std::string content = trimmed.empty() ? fmt::format("{}\n", phrase) : fmt::format("{}\n\n{}\n", trimmed, phrase);
    auto written = write_private_file(path, content);
    if (!written) return fail("save recovery file: {}", written.error());
    return ok();
}

Result<std::string> print_phrase_page(std::string_view html) {
    // This process's own 0700 folder, not a shared /tmp where another account could plant the
    // name first or read the page.
    auto dir = private_scratch_dir();
    if (!dir) return fail("write print page: {}", dir.error());
    auto path = *dir / "Corvane-recovery-phrase.html";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return fail("write print page: {}", std::strerror(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("write print page: {}", std::strerror(EINVAL));
    }
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fail("lock down print page: {}", std::strerror(err));
    }
    std::error_code ec;
    if (::ftruncate(fd, 0) != 0) ec = std::error_code(errno, std::generic_category());
    if (!ec) ec = write_all(fd, html);
    ::close(fd);
    if (ec) return fail("write print page: {}", ec.message());
    auto opened = spawn_detached({"xdg-open", path.string()});
    if (!opened) return fail("could not open the print page: {}", opened.error());
    return path_text(path);
}

std::string mail_base() {
    if (const char* value = std::getenv("CORVANE_MAIL_BASE")) return value;
    return std::string(kMailBase);
}

Result<void> send_recovery_mail(std::string_view email, std::string_view phrase, std::string_view token) {
    auto base = mail_base();
    if (!http::ready()) return fail("client: the HTTP library could not be set up");
    auto url = base + "/recovery/send";
    if (!private_transport(url)) return fail("client: the mail service must be reached over https");
    ordered_json body;
    body["email"] = std::string(email);
    body["phrase"] = std::string(phrase);
    body["token"] = std::string(token);
    http::Request request{.method = "POST", .url = url};
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    request.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    request.timeouts.total = std::chrono::seconds(20);
    auto answer = http::send(request, http::IntoMemory{1 << 20});
    if (!answer) return fail("could not reach the mail service: {}", answer.error().text);
    if (answer->status >= 200 && answer->status <= 299) return ok();
    std::string detail;
    if (auto parsed = parse_strict(answer->body); parsed && parsed->is_object()) {
        auto found = parsed->find("detail");
        if (found != parsed->end() && found->is_string()) detail = found->get<std::string>();
    }
    if (answer->status == 503) return fail("our mail service is unavailable right now \u2014 save the file instead");
    if (answer->status == 429) return fail("too many recovery emails in the last hour \u2014 try again later");
    return fail("mail failed ({}) {}", answer->status, detail);
}

}  // namespace corvane::sync_crypto
