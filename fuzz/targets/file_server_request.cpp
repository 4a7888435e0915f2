// What the viewer's file server reads from a request: the target (percent escapes, a query, dot
// segments, links) resolved under the served folder, and the Range header of media requests. A
// file answered must lie inside the served folder, links followed; a slice must lie inside the
// file.
#include "features/file_server/file_server.h"
#include "core/text.h"
#include "fuzz/fuzz_target.h"
#include "platform/shell/byte_range.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <stdlib.h>

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// A served folder with a file, a sub-folder, a link that stays inside and one that leads out; and
// a file beside the folder that a way out would reach.
const fs::path& served_root() {
    static const fs::path root = [] {
        char pattern[] = "/tmp/corvane-fuzz-served-XXXXXX";
        fs::path base = ::mkdtemp(pattern);
        fs::path served = base / "site";
        fs::create_directories(served / "sub");
        std::ofstream(served / "index.html") << "<p>hi</p>";
        std::ofstream(served / "sub" / "a b.txt") << "a";
        std::ofstream(base / "secret.txt") << "secret";
        std::error_code ec;
        fs::create_symlink("sub", served / "inside", ec);
        fs::create_symlink(base / "secret.txt", served / "outside", ec);
        fs::create_symlink("..", served / "up", ec);
        return fs::canonical(served);
    }();
    return root;
}

bool within(const fs::path& file, const fs::path& root) {
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f)
        if (f == file.end() || *f != *r) return false;
    return true;
}

}  // namespace

CORVANE_FUZZ_TARGET(file_server_request) {
    std::string_view text = fuzz::as_text(data, size);

    std::string decoded = file_server::decode_request_target(text);
    FUZZ_CHECK(to_utf8_lossy(decoded) == decoded);

    auto resolution = file_server::resolve_request(served_root(), text);
    if (resolution.status == 200) {
        FUZZ_CHECK(within(resolution.file, served_root()));
        std::error_code ec;
        FUZZ_CHECK(within(fs::canonical(resolution.file, ec), served_root()));
    }

    // Range: the first eight bytes give the file's size, the rest is the header's value.
    if (size >= 8) {
        std::uint64_t file_size = 0;
        std::memcpy(&file_size, data, 8);
        file_size >>= data[0] % 64;  // small sizes too, where the edge cases are
        auto answer = shell::answer_range(fuzz::as_text(data + 8, size - 8), file_size);
        switch (answer.status) {
        case 200: FUZZ_CHECK(answer.offset == 0 && answer.length == file_size); break;
        case 206:
            FUZZ_CHECK(answer.length > 0);
            FUZZ_CHECK(answer.offset < file_size);
            FUZZ_CHECK(answer.length <= file_size - answer.offset);
            break;
        case 416: FUZZ_CHECK(answer.length == 0); break;
        default: FUZZ_CHECK(!"an answer other than 200, 206 or 416");
        }
    }
    return 0;
}
