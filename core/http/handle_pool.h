#pragma once
// Private to core/http: the idle handles that keep connections open between requests.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http::detail {

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// An address as a transfer uses it: the parts that error texts may name, the parts they must
// not, and curl's own parsed form, handed to the transfer as it is (so what was checked is
// exactly what is asked for, and the address is parsed once).
struct Address {
    std::string url;     // as the caller wrote it
    std::string scheme;  // "http" or "https"
    std::string origin;  // "scheme://host:port"
    std::vector<std::string> secrets;  // user, password, query
    std::unique_ptr<CURLU, UrlCleanup> parsed;
};

// A transfer's handles: an easy handle run through a multi handle of its own. The multi handle
// owns the connection cache and the name cache, so what a transfer opened stays open for the
// next transfer that takes this slot; the multi handle also lets a cancel wake a waiting
// transfer (curl_multi_wakeup).
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string origin;  // "scheme://host:port" of the last transfer: where its connection goes
    // The last transfer's address: a request to the same address again (a poll, a status
    // check) takes this slot and skips parsing it anew.
    std::shared_ptr<const Address> address;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
};

// Slots no transfer uses right now. A transfer takes one (preferring one whose last transfer
// went to the same origin, so its open connection is used again) and gives it back when done.
// A slot is only ever used by one transfer at a time: the installed libcurl does not support
// sharing a connection cache between threads that run transfers at once, so each slot keeps its
// own.
class HandlePool {
public:
    // Nothing when the handles cannot be made.
    std::unique_ptr<Slot> take(std::string_view origin);
    // An idle slot whose last transfer went to exactly `url`; nothing when none is idle.
    std::unique_ptr<Slot> take_same_address(std::string_view url);
    // Options go back to their defaults; open connections and cached names stay with the slot.
    void give_back(std::unique_ptr<Slot> slot);

private:
    // More than the most transfers a pass runs at once; beyond it, slots are closed.
    static constexpr size_t kMaxIdle = 16;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Slot>> idle_;  // the most recently used last: its connections are the likeliest alive
};

// The process's pool. Kept for the life of the process: transfers may still end during exit.
HandlePool& handle_pool();

}  // namespace corvane::http::detail
