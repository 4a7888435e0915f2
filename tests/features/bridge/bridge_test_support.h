#pragma once
// A home folder shared by the bridge's network tests. The app's token is made once per process,
// so every test that talks to a listener of this process must use the home it was made in.
#include "features/bridge/client.h"
#include "features/bridge/endpoints.h"
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace corvane::bridge::testing {

inline const std::filesystem::path& shared_bridge_home() {
    static corvane::testing::TempDir home("corvane-bridge-home");
    return home.path();
}

// Points HOME at the shared home with empty port files and no cached port; the token stays.
struct BridgeHome {
    corvane::testing::ScopedEnv env;
    std::filesystem::path home = shared_bridge_home();
    std::filesystem::path dir = home / ".corvane";

    BridgeHome() {
        env.set("HOME", home.string());
        env.set("USERPROFILE", std::nullopt);
        env.set("CORVANE_BRIDGE_PORT", std::nullopt);
        env.set("CORVANE_DISPATCH_READONLY", std::nullopt);
        env.set("CORVANE_MCP_PROFILE", std::nullopt);
        std::filesystem::create_directories(dir);
        app_token();  // made here, in this home, whichever test comes first
        std::error_code ec;
        std::filesystem::remove_all(dir / "bridges", ec);
        std::filesystem::remove_all(dir / "mcp-bridge.port", ec);
        clear_cached_port();
    }
    ~BridgeHome() { clear_cached_port(); }
};

// A port nobody listens on (bound, read back and closed again).
inline std::uint16_t dead_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace corvane::bridge::testing
