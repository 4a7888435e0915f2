// A small HTTP peer on 127.0.0.1 for client tests: each request (head and the body its
// Content-Length announces) is recorded and answered with whatever the script returns for it,
// one request per connection. A script that returns nothing leaves the connection open and
// silent until the peer is destroyed: a machine that accepted and never answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct PeerRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The first header of that name (lower case), or nothing.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return std::nullopt;
    }
};

// A whole answer with a Content-Length and "Connection: close".
inline std::string http_answer(int status, const std::string& body, const std::string& type = "application/json") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class ScriptedPeer {
public:
    using Script = std::function<std::optional<std::string>(const PeerRequest&)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listener_, 16);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        acceptor_.join();
        for (auto& thread : connections_) thread.join();
        ::close(listener_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<PeerRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Waits until `fd` is readable or the peer stops; false when it stops.
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) > 0) return true;
        }
        return false;
    }

    void accept_loop() {
        while (wait_readable(listener_)) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            connections_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int client) {
        std::string data;
        char buffer[65536];
        auto read_more = [&] {
            if (!wait_readable(client)) return false;
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) return false;
            data.append(buffer, static_cast<size_t>(n));
            return true;
        };
        while (data.find("\r\n\r\n") == std::string::npos)
            if (!read_more()) return (void)::close(client);
        const size_t head_end = data.find("\r\n\r\n");
        PeerRequest request;
        size_t line_end = data.find("\r\n");
        std::string first = data.substr(0, line_end);
        size_t space = first.find(' ');
        request.method = first.substr(0, space);
        request.path = first.substr(space + 1, first.rfind(' ') - space - 1);
        size_t length = 0;
        for (size_t at = line_end + 2; at < head_end;) {
            size_t end = data.find("\r\n", at);
            std::string line = data.substr(at, end - at);
            at = end + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-length") length = std::stoul(value);
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        while (data.size() < head_end + 4 + length)
            if (!read_more()) break;
        request.body = data.substr(head_end + 4, length);
        std::optional<std::string> answer = script_(request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        if (answer) {
            for (size_t sent = 0; sent < answer->size();) {
                ssize_t n = ::send(client, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        } else {
            while (wait_readable(client))
                if (::read(client, buffer, sizeof buffer) <= 0) break;
        }
        ::close(client);
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // only the acceptor adds to it
    mutable std::mutex mutex_;
    std::vector<PeerRequest> requests_;
};

}  // namespace corvane::testing
