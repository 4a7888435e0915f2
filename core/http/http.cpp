#include "core/http/http.h"

#include "core/fs_write.h"
#include "core/http/handle_pool.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace corvane::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What an IntoFile answer that is not written keeps of its body, for the caller's error text.
constexpr size_t kUnwrittenBodyLimit = size_t{64} << 10;
// The longest a transfer sleeps without looking at its limits and the bytes it sent.
constexpr milliseconds kLongestWait{1000};
constexpr long kStreamBufferBytes = 512 * 1024;

bool global_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

Error make_error(Error::Kind kind, std::string text, std::optional<Limit> limit = std::nullopt) {
    return Error{kind, std::move(text), limit};
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii_case_ignored(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return same_ascii_case_ignored(h.name, name); });
}

bool is_token(std::string_view name) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.find(c) != extra.npos;
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

using detail::Address;
using detail::UrlCleanup;

Expected<Address> parse_address(const std::string& url) {
    std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
    if (!parsed) return tl::unexpected(make_error(Error::Kind::network, "could not set up the HTTP client"));
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, flags) != CURLUE_OK || !value) return {};
        std::string out(value);
        curl_free(value);
        return out;
    };
    Address address;
    address.url = url;
    bool valid = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (valid) {
        address.scheme = part(CURLUPART_SCHEME);
        std::transform(address.scheme.begin(), address.scheme.end(), address.scheme.begin(), lower);
        // The scheme's own port when the address names none (asking curl for the default
        // formats it through its printf, a cost on every request).
        std::string port = part(CURLUPART_PORT);
        if (port.empty()) port = address.scheme == "https" ? "443" : "80";
        address.origin = address.scheme + "://" + part(CURLUPART_HOST) + ":" + port;
        for (CURLUPart secret : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_OPTIONS})
            if (std::string value = part(secret); !value.empty()) address.secrets.push_back(std::move(value));
    }
    if (!valid) return tl::unexpected(make_error(Error::Kind::invalid_request, "not a valid URL"));
    if (address.scheme != "http" && address.scheme != "https")
        return tl::unexpected(make_error(Error::Kind::invalid_request,
                                         fmt::format("the scheme \"{}\" is refused: only http and https", address.scheme)));
    address.parsed = std::move(parsed);
    return address;
}

std::string milliseconds_text(milliseconds limit) { return fmt::format("{} ms", limit.count()); }

std::string limit_text(Limit limit, milliseconds value, const std::string& origin) {
    switch (limit) {
        case Limit::connect: return fmt::format("no connection to {} within {}", origin, milliseconds_text(value));
        case Limit::first_byte: return fmt::format("no answer from {} within {}", origin, milliseconds_text(value));
        case Limit::idle: return fmt::format("nothing moved to or from {} for {}", origin, milliseconds_text(value));
        case Limit::silence: return fmt::format("nothing came from {} for {}", origin, milliseconds_text(value));
        case Limit::total: break;
    }
    return fmt::format("the request to {} took longer than {}", origin, milliseconds_text(value));
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// One request on one slot, from its options to its answer.
class Transfer {
public:
    Transfer(const Request& request, const Into& into, const Address& address, detail::Slot& slot)
        : request_(request), into_(into), address_(address), slot_(slot) {
        // A header's value, and each long word of it (the token of "Bearer {token}").
        for (const Header& header : request_.headers) {
            if (header.value.size() >= 6) header_secrets_.push_back(header.value);
            for (size_t at = 0; at < header.value.size();) {
                size_t end = std::min(header.value.find(' ', at), header.value.size());
                if (end - at >= 6 && end - at < header.value.size()) header_secrets_.push_back(header.value.substr(at, end - at));
                at = end + 1;
            }
        }
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (headers_) curl_slist_free_all(headers_);
        if (mime_) curl_mime_free(mime_);
        if (body_fd_ >= 0) ::close(body_fd_);
    }

    std::optional<Error> prepare();
    Expected<Response> run();

private:
    CURL* easy() const { return slot_.easy; }
    bool cancelled() const { return request_.cancel && request_.cancel->cancelled(); }
    std::string scrub(std::string text) const;
    std::optional<Error> prepare_body();
    bool end_of_head();
    bool final_answer(long status) const;
    std::optional<milliseconds> check_limits(Clock::time_point now);
    Error error_of(CURLcode code) const;
    Error too_large(std::optional<uint64_t> size, uint64_t so_far, uint64_t cap) const;

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_read(char* buffer, size_t size, size_t count, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    static int on_connected(void* self, char*, char*, int, int);
    static int on_progress(void* self, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now);

    const Request& request_;
    const Into& into_;
    const Address& address_;
    std::vector<std::string> header_secrets_;  // the request's header values, and their long words
    detail::Slot& slot_;
    curl_slist* headers_ = nullptr;
    curl_mime* mime_ = nullptr;
    int body_fd_ = -1;
    uint64_t body_offset_ = 0;  // memory bodies sent through on_read
    bool has_body_ = false;
    char error_buffer_[CURL_ERROR_SIZE] = {0};

    Clock::time_point start_ = Clock::now();
    Clock::time_point last_activity_ = start_;
    bool connected_ = false;
    bool first_byte_ = false;
    bool head_done_ = false;
    curl_off_t sent_ = 0;
    uint64_t received_ = 0;
    Progress progress_;

    Response response_;
    std::optional<uint64_t> announced_;  // the final answer's Content-Length
    std::optional<AtomicFileWriter> file_;
    std::optional<Error> stop_;  // why the transfer was ended from here
};

std::string Transfer::scrub(std::string text) const {
    for (const auto* secrets : {&address_.secrets, &header_secrets_}) {
        for (const std::string& secret : *secrets) {
            for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
                text.replace(at, secret.size(), "[hidden]");
        }
    }
    return text;
}

std::optional<Error> Transfer::prepare() {
    CURL* e = easy();
    bool listed = true;  // every header line made it into the list
    auto append = [&](const char* line) {
        if (curl_slist* longer = curl_slist_append(headers_, line)) headers_ = longer;
        else listed = false;
    };
    for (const Header& header : request_.headers) {
        if (!is_token(header.name))
            return make_error(Error::Kind::invalid_request, fmt::format("\"{}\" is not a header name", header.name));
        if (header.value.find_first_of("\r\n", 0, 3) != std::string::npos)
            return make_error(Error::Kind::invalid_request,
                              fmt::format("the value of the header {} holds a line break", header.name));
        // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        append(line.c_str());
    }
    bool bodiless = !request_.body && !request_.body_file && request_.form.empty();
    // No waiting for "100 Continue" before a large body unless the caller asks for it: many
    // servers never send it, and each such request would stall for a second. A request without
    // a body never waits for it, so its header list stays as the caller gave it.
    if (!bodiless && !has_header(request_.headers, "Expect")) append("Expect:");
    // A POST without a body says nothing about a body's type (curl would claim a form).
    if (request_.method == "POST" && bodiless && !has_header(request_.headers, "Content-Type")) append("Content-Type:");
    if (!listed) return make_error(Error::Kind::network, "could not set up the HTTP client");

    curl_easy_setopt(e, CURLOPT_CURLU, address_.parsed.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, request_.default_user_agent ? "Corvane" : nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca_file = std::getenv("CORVANE_HTTP_CA_FILE"); ca_file && *ca_file)
        curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
    if (request_.max_redirects > 0) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request_.max_redirects));
        // Only to the scheme the request began with; headers such as Authorization stay with
        // the first host (CURLOPT_UNRESTRICTED_AUTH keeps its default, off).
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, address_.scheme.c_str());
    }
    if (request_.timeouts.connect)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, request_.timeouts.connect->count())));
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Streamed bodies (downloads into a file or a receiver) are often large: bigger pieces mean
    // fewer callbacks and writes per megabyte. Answers kept in memory keep curl's default.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, std::holds_alternative<IntoMemory>(into_) ? long{CURL_MAX_WRITE_SIZE} : kStreamBufferBytes);
    if (request_.on_progress) {
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    }
    return prepare_body();
}

std::optional<Error> Transfer::prepare_body() {
    CURL* e = easy();
    const std::string& method = request_.method;
    if (method.empty() || method.size() > 32 || !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return make_error(Error::Kind::invalid_request, "the method must be upper-case letters");
    int bodies = (request_.body ? 1 : 0) + (request_.body_file ? 1 : 0) + (request_.form.empty() ? 0 : 1);
    if (bodies > 1) return make_error(Error::Kind::invalid_request, "a request has one body: from memory, a file or a form");
    has_body_ = bodies == 1;
    if (method == "HEAD") {
        if (has_body_) return make_error(Error::Kind::invalid_request, "a HEAD request has no body");
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        return std::nullopt;
    }
    auto custom_method = [&](std::string_view usual) {
        if (method != usual) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    };
    if (!has_body_) {
        if (method == "POST") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            custom_method("GET");
        }
        return std::nullopt;
    }
    if (!request_.form.empty()) {
        mime_ = curl_mime_init(e);
        if (!mime_) return make_error(Error::Kind::network, "could not set up the HTTP client");
        for (const FormPart& form_part : request_.form) {
            curl_mimepart* part = curl_mime_addpart(mime_);
            curl_mime_name(part, form_part.name.c_str());
            if (form_part.file) {
                // Checked here so that a missing file is the caller's error, not a failed upload.
                int fd = ::open(form_part.file->c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    return make_error(Error::Kind::invalid_request,
                                      fmt::format("read {}: {}", form_part.file->string(), std::strerror(errno)));
                ::close(fd);
                curl_mime_filedata(part, form_part.file->c_str());
            } else {
                curl_mime_data(part, form_part.data.data(), form_part.data.size());
            }
            if (form_part.filename) curl_mime_filename(part, form_part.filename->c_str());
            if (!form_part.content_type.empty()) curl_mime_type(part, form_part.content_type.c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, mime_);
        custom_method("POST");
        return std::nullopt;
    }
    if (request_.body && method != "PUT") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body->data());
        custom_method("POST");
        return std::nullopt;
    }
    // A file, or a PUT from memory: read as it is sent, and read again from the start when a
    // redirect sends it anew.
    uint64_t size = 0;
    if (request_.body_file) {
        body_fd_ = ::open(request_.body_file->c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (body_fd_ < 0 || ::fstat(body_fd_, &st) != 0)
            return make_error(Error::Kind::invalid_request,
                              fmt::format("read {}: {}", request_.body_file->string(), std::strerror(errno)));
        if (!S_ISREG(st.st_mode))
            return make_error(Error::Kind::invalid_request, fmt::format("read {}: not a regular file", request_.body_file->string()));
        size = static_cast<uint64_t>(st.st_size);
    } else {
        size = request_.body->size();
    }
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    } else {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        custom_method("PUT");
    }
    return std::nullopt;
}

// ---- callbacks (on the transfer's thread, inside curl_multi_perform)

int Transfer::on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->connected_ = true;
    t->last_activity_ = Clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    if (t->cancelled()) return 0;
    t->first_byte_ = true;
    if (t->request_.timeouts.idle || t->request_.timeouts.silence) t->last_activity_ = Clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {  // a new answer: an interim one or a redirect came before
        t->response_.headers.clear();
        t->head_done_ = false;
        return n;
    }
    line = trim(line);
    if (line.empty()) return t->end_of_head() ? n : 0;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->response_.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
}

bool Transfer::final_answer(long status) const {
    if (status < 200) return false;  // 100 Continue and the like: the real answer follows
    if (request_.max_redirects > 0 && status >= 300 && status < 400 && response_.header("Location")) return false;
    return true;
}

bool Transfer::end_of_head() {
    long status = 0;
    curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
    if (!final_answer(status)) return true;
    head_done_ = true;
    response_.status = status;
    if (const std::string* length = response_.header("Content-Length")) {
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (ec == std::errc() && end == length->data() + length->size()) announced_ = value;
    }
    bool success = status >= 200 && status <= 299;
    bool has_content = request_.method != "HEAD";
    if (const auto* memory = std::get_if<IntoMemory>(&into_)) {
        if (has_content && announced_ && *announced_ > memory->max_bytes) {
            stop_ = too_large(announced_, 0, memory->max_bytes);
            return false;
        }
    } else if (const auto* file = std::get_if<IntoFile>(&into_)) {
        if (!success || !has_content) return true;
        if (announced_ && file->max_bytes && *announced_ > *file->max_bytes) {
            stop_ = too_large(announced_, 0, *file->max_bytes);
            return false;
        }
        auto writer = AtomicFileWriter::open(file->path, file->mode);
        if (!writer) {
            stop_ = make_error(Error::Kind::file, writer.error());
            return false;
        }
        file_.emplace(std::move(*writer));
    } else if (const auto* callback = std::get_if<IntoCallback>(&into_)) {
        if (callback->on_head && !callback->on_head(response_)) {
            stop_ = make_error(Error::Kind::stopped, "stopped by the receiver");
            return false;
        }
        last_activity_ = Clock::now();
    }
    return true;
}

Error Transfer::too_large(std::optional<uint64_t> size, uint64_t so_far, uint64_t cap) const {
    if (size) return make_error(Error::Kind::too_large, fmt::format("the answer is {} bytes, over the limit of {} bytes", *size, cap));
    return make_error(Error::Kind::too_large,
                      fmt::format("the answer is more than {} bytes, over the limit of {} bytes", so_far, cap));
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    if (t->cancelled() || t->stop_) return 0;
    if (!t->head_done_ && !t->end_of_head()) return 0;
    t->received_ += n;
    std::string_view piece(data, n);
    if (const auto* memory = std::get_if<IntoMemory>(&t->into_)) {
        if (t->response_.body.size() + n > memory->max_bytes) {
            t->stop_ = t->too_large(t->announced_, t->received_, memory->max_bytes);
            t->response_.body.clear();
            t->response_.body.shrink_to_fit();
            return 0;
        }
        if (t->response_.body.empty() && t->announced_ && *t->announced_ <= memory->max_bytes)
            t->response_.body.reserve(static_cast<size_t>(*t->announced_));
        t->response_.body.append(piece);
    } else if (const auto* file = std::get_if<IntoFile>(&t->into_)) {
        if (!t->file_) {  // an answer that is not written: keep its start for the caller's error
            size_t room = kUnwrittenBodyLimit - std::min(kUnwrittenBodyLimit, t->response_.body.size());
            t->response_.body.append(piece.substr(0, room));
        } else {
            if (file->max_bytes && t->file_->size() + n > *file->max_bytes) {
                t->stop_ = t->too_large(t->announced_, t->received_, *file->max_bytes);
                t->file_.reset();
                return 0;
            }
            if (auto written = t->file_->write(piece); !written) {
                t->stop_ = make_error(Error::Kind::file, written.error());
                t->file_.reset();
                return 0;
            }
        }
    } else if (const auto* callback = std::get_if<IntoCallback>(&t->into_)) {
        if (callback->on_piece && !callback->on_piece(piece)) {
            t->stop_ = make_error(Error::Kind::stopped, "stopped by the receiver");
            return 0;
        }
    }
    // Measured after the callback: time the receiver takes is not the server's pause.
    if (t->request_.timeouts.idle || t->request_.timeouts.silence) t->last_activity_ = Clock::now();
    return n;
}

size_t Transfer::on_read(char* buffer, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t room = size * count;
    if (t->cancelled()) return CURL_READFUNC_ABORT;
    if (t->body_fd_ >= 0) {
        for (;;) {
            ssize_t n = ::read(t->body_fd_, buffer, room);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            t->stop_ = make_error(Error::Kind::file, fmt::format("read {}: {}", t->request_.body_file->string(), std::strerror(errno)));
            return CURL_READFUNC_ABORT;
        }
    }
    const std::string& body = *t->request_.body;
    size_t n = std::min(room, body.size() - std::min<size_t>(body.size(), t->body_offset_));
    std::memcpy(buffer, body.data() + t->body_offset_, n);
    t->body_offset_ += n;
    return n;
}

int Transfer::on_seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (t->body_fd_ >= 0) return ::lseek(t->body_fd_, offset, SEEK_SET) == offset ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    if (static_cast<uint64_t>(offset) > t->request_.body->size()) return CURL_SEEKFUNC_FAIL;
    t->body_offset_ = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int Transfer::on_progress(void* self, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancelled()) return 1;
    auto count = [](curl_off_t value) { return value > 0 ? static_cast<uint64_t>(value) : uint64_t{0}; };
    Progress now{count(up_now), count(up_total), count(down_now), count(down_total)};
    if (now.sent == t->progress_.sent && now.send_total == t->progress_.send_total && now.received == t->progress_.received &&
        now.receive_total == t->progress_.receive_total)
        return 0;
    t->progress_ = now;
    t->request_.on_progress(now);
    return 0;
}

// ---- the loop

// Ends the transfer when a limit ran out; otherwise answers how long it may sleep.
std::optional<milliseconds> Transfer::check_limits(Clock::time_point now) {
    const Timeouts& limits = request_.timeouts;
    milliseconds wait = kLongestWait;
    auto watch = [&](Limit limit, const std::optional<milliseconds>& value, Clock::time_point from) {
        if (!value || stop_) return;
        auto deadline = from + *value;
        if (now >= deadline) {
            stop_ = make_error(Error::Kind::timeout, limit_text(limit, *value, address_.origin), limit);
            return;
        }
        wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
    };
    if (!connected_) watch(Limit::connect, limits.connect, start_);
    if (!first_byte_) watch(Limit::first_byte, limits.first_byte, start_);
    if (has_body_ && connected_ && !first_byte_) {
        curl_off_t sent = 0, to_send = -1;
        curl_easy_getinfo(easy(), CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(easy(), CURLINFO_CONTENT_LENGTH_UPLOAD_T, &to_send);
        if (sent != sent_) {
            sent_ = sent;
            last_activity_ = now;
        }
        // Between the last byte sent and the first byte of the answer the server works: only
        // the first-byte, silence and whole-request limits apply there.
        if (to_send < 0 || sent < to_send) watch(Limit::idle, limits.idle, last_activity_);
        else watch(Limit::silence, limits.silence, last_activity_);
    }
    if (!has_body_ && connected_ && !first_byte_) watch(Limit::silence, limits.silence, last_activity_);
    if (first_byte_) {
        watch(Limit::idle, limits.idle, last_activity_);
        watch(Limit::silence, limits.silence, last_activity_);
    }
    watch(Limit::total, limits.total, start_);
    if (stop_) return std::nullopt;
    return std::max(wait, milliseconds(1));
}

Error Transfer::error_of(CURLcode code) const {
    std::string text = scrub(error_buffer_[0] ? std::string(error_buffer_) : std::string(curl_easy_strerror(code)));
    long redirects = 0;
    curl_easy_getinfo(easy(), CURLINFO_REDIRECT_COUNT, &redirects);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return make_error(Error::Kind::connect, std::move(text));
        case CURLE_OPERATION_TIMEDOUT:
            // curl's own connect limit (the others are watched here).
            if (!connected_ && request_.timeouts.connect)
                return make_error(Error::Kind::timeout, limit_text(Limit::connect, *request_.timeouts.connect, address_.origin),
                                  Limit::connect);
            return make_error(Error::Kind::timeout, std::move(text), connected_ ? Limit::total : Limit::connect);
        case CURLE_TOO_MANY_REDIRECTS:
            return make_error(Error::Kind::redirect, fmt::format("more than {} redirects", request_.max_redirects));
        case CURLE_UNSUPPORTED_PROTOCOL:
            if (redirects > 0 || (response_.status >= 300 && response_.status < 400))
                return make_error(Error::Kind::redirect, fmt::format("a redirect away from {} is refused", address_.scheme));
            return make_error(Error::Kind::invalid_request, std::move(text));
        case CURLE_PARTIAL_FILE:
            return make_error(Error::Kind::cut_off,
                              fmt::format("the connection closed before the answer was whole ({} bytes arrived)", received_));
        case CURLE_RECV_ERROR:
            if (first_byte_) return make_error(Error::Kind::cut_off, std::move(text));
            return make_error(Error::Kind::network, std::move(text));
        case CURLE_URL_MALFORMAT:
            return make_error(Error::Kind::invalid_request, std::move(text));
        default:
            break;
    }
    if (is_tls_failure(code)) return make_error(Error::Kind::tls, std::move(text));
    return make_error(Error::Kind::network, std::move(text));
}

Expected<Response> Transfer::run() {
    CURLM* multi = slot_.multi;
    if (CURLMcode added = curl_multi_add_handle(multi, easy()); added != CURLM_OK)
        return tl::unexpected(make_error(Error::Kind::network, curl_multi_strerror(added)));
    std::uint64_t wake_id = 0;
    if (request_.cancel) wake_id = request_.cancel->attach([multi] { curl_multi_wakeup(multi); });

    const Timeouts& limits = request_.timeouts;
    const bool limited = limits.connect || limits.first_byte || limits.idle || limits.silence || limits.total;
    bool done = false;
    CURLcode result = CURLE_OK;
    while (!done && !stop_) {
        int running = 0;
        if (CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
            stop_ = make_error(Error::Kind::network, curl_multi_strerror(performed));
            break;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || stop_) break;
        if (cancelled()) break;
        auto wait = limited ? check_limits(Clock::now()) : kLongestWait;
        if (!wait) break;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait->count()), nullptr);
    }

    if (request_.cancel) request_.cancel->detach(wake_id);
    curl_multi_remove_handle(multi, easy());

    // A cancel wins over what it caused (an aborted callback, a cut transfer).
    if (cancelled() && (!done || result != CURLE_OK)) stop_ = make_error(Error::Kind::cancelled, "cancelled");
    if (stop_) {
        file_.reset();
        return tl::unexpected(std::move(*stop_));
    }
    if (result != CURLE_OK) {
        file_.reset();
        return tl::unexpected(error_of(result));
    }
    if (!head_done_) curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &response_.status);
    if (file_) {
        if (auto committed = file_->commit(); !committed) return tl::unexpected(make_error(Error::Kind::file, committed.error()));
        file_.reset();
    }
    return std::move(response_);
}

}  // namespace

// ---- public

const std::string* Response::header(std::string_view name) const {
    for (const Header& header : headers)
        if (same_ascii_case_ignored(header.name, name)) return &header.value;
    return nullptr;
}

void CancelToken::cancel() {
    // The wakes run under the lock: detach() then guarantees that none still runs, so the
    // transfer's handles can go back to the pool (and be closed there). A wake is one write to
    // curl's wake-up socket and takes no lock of ours.
    std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    for (auto& [id, wake] : wakes_) wake();
}

std::uint64_t CancelToken::attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_id_++;
    if (cancelled_.load(std::memory_order_acquire)) wake();
    wakes_.emplace_back(id, std::move(wake));
    return id;
}

void CancelToken::detach(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(wakes_, [id](const auto& entry) { return entry.first == id; });
}

bool ready() { return global_ready(); }

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string status_text(long status) {
    std::string_view phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::string encode_path_segment(std::string_view piece) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // "." and ".." would be taken as steps in the path and removed with what they point at.
    if (piece == ".") return "%2E";
    if (piece == "..") return "%2E%2E";
    std::string out;
    out.reserve(piece.size());
    for (char c : piece) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

Expected<Response> send(const Request& request, const Into& into) {
    if (!global_ready()) return tl::unexpected(make_error(Error::Kind::network, "could not set up the HTTP client"));
    auto& pool = detail::handle_pool();
    std::unique_ptr<detail::Slot> slot = pool.take_same_address(request.url);
    std::shared_ptr<const Address> address = slot ? slot->address : nullptr;
    if (!address) {
        auto parsed = parse_address(request.url);
        if (!parsed) {
            if (slot) pool.give_back(std::move(slot));
            return tl::unexpected(std::move(parsed.error()));
        }
        address = std::make_shared<const Address>(std::move(*parsed));
    }
    if (request.cancel && request.cancel->cancelled()) {
        if (slot) pool.give_back(std::move(slot));
        return tl::unexpected(make_error(Error::Kind::cancelled, "cancelled"));
    }
    if (!slot) slot = pool.take(address->origin);
    if (!slot) return tl::unexpected(make_error(Error::Kind::network, "could not set up the HTTP client"));
    slot->origin = address->origin;
    slot->address = address;
    Expected<Response> answer = [&]() -> Expected<Response> {
        Transfer transfer(request, into, *address, *slot);
        if (auto refused = transfer.prepare()) return tl::unexpected(std::move(*refused));
        return transfer.run();
    }();
    pool.give_back(std::move(slot));
    return answer;
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto append = [](std::string& out, std::string_view text) {
        for (char c : text) {
            auto b = static_cast<unsigned char>(c);
            if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                b == '_' || b == '~') {
                out += c;
            } else if (b == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        append(out, name);
        out += '=';
        append(out, value);
    }
    return out;
}

}  // namespace corvane::http
