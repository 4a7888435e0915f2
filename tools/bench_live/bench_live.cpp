// Serves for tools/bench-live-rps until its standard input closes, printing the port first:
//
//     bench_live live DEVICES_DIR OWNER_TOKEN [WORKSPACE]
//                                               the live service on 127.0.0.1 (every route, the
//                                               bearer check over the owner and the device files
//                                               of DEVICES_DIR, the desktop's access recorder, and
//                                               the desktop's control ops serving WORKSPACE)
//     bench_live bare                           a bare Beast server on 127.0.0.1 answering every
//                                               request with the same health JSON
//     bench_live bare-file FILE                 the same server answering every request with the
//                                               bytes of FILE
#include "features/access_log/access_log.h"
#include "features/live/desktop_control.h"
#include "features/live/devices.h"
#include "features/live/http_router.h"
#include "features/live/live.h"
#include "features/live/routes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace corvane;

namespace {

constexpr unsigned kThreads = 3;
const std::string kHealth = R"({"nodeId":"bench","platform":"linux","v":1,"vision":true,"whisper":true})";

// What the bare server answers: the health JSON, or a file's bytes.
struct BareBody {
    std::string content_type = "application/json";
    std::string bytes = kHealth;
};
BareBody& bare_body() {
    static BareBody body;
    return body;
}

// The control route writes a line per op to standard output; the bench reads only the port
// from there, so the rest goes nowhere instead of filling the pipe.
void silence_stdout() {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

class BareSession : public std::enable_shared_from_this<BareSession> {
public:
    explicit BareSession(tcp::socket socket) : stream_(std::move(socket)) {}
    void read() {
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, self->request_.version());
            response->set(http::field::content_type, bare_body().content_type);
            response->body() = bare_body().bytes;
            response->prepare_payload();
            response->keep_alive(self->request_.keep_alive());
            http::async_write(self->stream_, *response, [self, response](beast::error_code write_ec, size_t) {
                if (!write_ec && response->keep_alive()) self->read();
            });
        });
    }

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
};

void accept(tcp::acceptor& acceptor, asio::io_context& ioc) {
    acceptor.async_accept(asio::make_strand(ioc), [&acceptor, &ioc](beast::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<BareSession>(std::move(socket))->read();
        accept(acceptor, ioc);
    });
}

int bare() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", acceptor.local_endpoint().port());
    silence_stdout();
    accept(acceptor, ioc);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ioc.stop();
    for (auto& thread : threads) thread.join();
    return 0;
}

int live_service(const std::string& devices, const std::string& owner, const std::string& workspace) {
    live::set_access_recorder([](live::AccessEvent event) {
        access_log::record_request(event.device_id, event.ip, event.cmd, event.ok);
    });
    live::LiveConfig config;
    config.node_id = "bench";
    config.tokens = {owner};
    config.token_provider = [devices] { return live::device_credentials(devices); };
    if (!workspace.empty()) {
        live::DesktopHooks hooks;
        hooks.served = [workspace] { return std::vector<std::string>{workspace}; };
        config.control = std::make_shared<live::DesktopControl>(AppHandle{}, hooks);
    }
    auto state = std::make_shared<const live::LiveConfig>(std::move(config));
    live::web::ServerOptions options;
    options.threads = kThreads;
    auto server = live::web::Server::bind("127.0.0.1", 0, live::router(state), options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    std::printf("%u\n", (*server)->port());
    silence_stdout();
    std::thread serving([s = *server] { (void)s->run(); });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    (*server)->stop();
    serving.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bare") return bare();
    if (mode == "bare-file" && argc == 3) {
        std::ifstream file(argv[2], std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        bare_body() = {"application/octet-stream", bytes.str()};
        return bare();
    }
    if (mode == "live" && (argc == 4 || argc == 5)) return live_service(argv[2], argv[3], argc == 5 ? argv[4] : "");
    std::fprintf(stderr, "usage: bench_live live DEVICES_DIR OWNER_TOKEN [WORKSPACE] | bench_live bare | bench_live bare-file FILE\n");
    return 2;
}
