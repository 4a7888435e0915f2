#pragma once
// The HTTP side of a file server, kept free of Boost headers. Private to this module.
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace corvane::file_server {

class HttpServer {
public:
    // Listens on 127.0.0.1 with a port the system picks. Fails with "Failed to start server: {}"
    // or "Failed to get server address".
    static Result<std::shared_ptr<HttpServer>> bind_loopback();

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;

    // The serving loop: answers requests one at a time until stop(); then closes the listening
    // socket and every connection before returning. Call from exactly one thread.
    void serve(const std::filesystem::path& root);

    // Safe from any thread; returns at once. The loop ends after the handler in hand.
    void stop();

    struct Impl;

private:
    HttpServer();
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::file_server
