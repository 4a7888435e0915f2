// What a bridge connection sends before its first request: one line holding the token, maybe
// followed by "readonly", read with the listener's own line reader and size limit. The port
// files' text is read by every client.
#include "features/bridge/endpoints.h"
#include "features/bridge/line_io.h"
#include "features/bridge/listener.h"
#include "fuzz/fuzz_target.h"

#include <sys/mman.h>
#include <unistd.h>

using namespace corvane;

CORVANE_FUZZ_TARGET(token_line) {
    std::string_view text = fuzz::as_text(data, size);

    if (auto port = bridge::parse_port(text)) FUZZ_CHECK(*port <= 65535);

    if (auto line = bridge::split_token_line(text)) {
        FUZZ_CHECK(line->token.find('\n') == std::string::npos || text.find('\n') != std::string_view::npos);
        FUZZ_CHECK(!line->read_only || text.find("readonly") != std::string_view::npos);
    }

    // The same bytes as a connection's stream: every line within the limit, then the end.
    int fd = ::memfd_create("token-line", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (bridge::write_all(fd, text) && ::lseek(fd, 0, SEEK_SET) == 0) {
        bridge::LineReader reader(fd);
        std::size_t total = 0;
        for (int lines = 0; lines < 1000; ++lines) {
            auto next = reader.read_line(bridge::max_token_line);
            if (!next || !*next) break;
            FUZZ_CHECK((*next)->size() <= bridge::max_token_line);
            FUZZ_CHECK((*next)->find('\n') == std::string::npos);
            total += (*next)->size();
            FUZZ_CHECK(total <= size);
            (void)bridge::split_token_line(**next);
        }
    }
    ::close(fd);
    return 0;
}
