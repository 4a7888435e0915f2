// The argument readers of "invoke" over any JSON a paired device sends, the workspace whose write
// switch decides for a path, and the document a print renders. The input's first byte picks the
// default values; the rest is the arguments' text (as JSON), also used as a path and as HTML.
#include "core/json.h"
#include "features/live/fs_guard.h"
#include "features/live/passthrough.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <fstream>

using namespace corvane;
using namespace corvane::live;
namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path base;
    std::vector<std::string> roots;
};

// Nested workspaces (listed outer first, then inner), a root that does not exist, a link out.
const Tree& tree() {
    static const Tree made = [] {
        Tree t;
        t.base = fs::canonical(fuzz::scratch_folder("live-passthrough"));
        const fs::path outer = t.base / "outer";
        for (const auto& dir : {outer / "inner" / "deep", t.base / "other", t.base / "outside"}) fs::create_directories(dir);
        for (const auto& file : {outer / "a.txt", outer / "inner" / "b.txt", t.base / "outside" / "c.txt"})
            std::ofstream(file) << "x";
        fs::create_symlink(t.base / "outside", outer / "out-link");
        t.roots = {(t.base / "missing").string(), outer.string(), (outer / "inner").string(), (t.base / "other").string()};
        return t;
    }();
    return made;
}

const char* const kKeys[] = {"path", "bytes", "page", "ratio", "name", "args", "since", "width", ""};

void check_readers(const json& args, uint64_t fallback) {
    for (const char* key : kKeys) {
        const json* value = nullptr;
        if (args.is_object())
            if (auto it = args.find(key); it != args.end()) value = &*it;
        const bool is_text = value && value->is_string();
        FUZZ_CHECK(passthrough::text(args, key) == (is_text ? value->get<std::string>() : std::string()));
        FUZZ_CHECK(passthrough::optional_text(args, key).has_value() == is_text);

        const uint64_t n = passthrough::integer(args, key, fallback);
        const bool non_negative = value && (value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0));
        if (non_negative)
            FUZZ_CHECK(n == value->get<uint64_t>());
        else
            FUZZ_CHECK(n == fallback);

        const int64_t fallback_signed = static_cast<int64_t>(fallback & 0xffff) - 7;
        const int64_t s = passthrough::signed_integer(args, key, fallback_signed);
        if (value && value->is_number_integer() && !value->is_number_unsigned())
            FUZZ_CHECK(s == value->get<int64_t>());
        else if (value && value->is_number_unsigned() && value->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
            FUZZ_CHECK(s == static_cast<int64_t>(value->get<uint64_t>()));
        else
            FUZZ_CHECK(s == fallback_signed);

        const double d = passthrough::number(args, key, 0.5);
        if (value && value->is_number())
            FUZZ_CHECK(d == value->get<double>());
        else
            FUZZ_CHECK(d == 0.5);
    }
}

void check_owning_root(const std::string& path) {
    const Tree& t = tree();
    auto canonical = fs_guard::resolve_readable(path, t.roots);
    if (!canonical) return;
    auto root = passthrough::owning_root(*canonical, t.roots);
    // Every accepted path lies in some listed root, and the first listed one that holds it decides.
    FUZZ_CHECK(root.has_value());
    FUZZ_CHECK(fs_guard::within(*canonical, *root));
    for (const auto& folder : t.roots) {
        std::error_code ec;
        const fs::path listed = fs::canonical(folder, ec);
        if (ec) continue;
        if (fs_guard::within(*canonical, listed)) {
            FUZZ_CHECK(listed == *root);
            break;
        }
    }
}

void check_print(const std::string& html) {
    const std::string out = passthrough::prepare_print_html(html, "/w/docs/page.html");
    // The policy always goes in, first in the head when there is one, else before everything.
    const std::string policy_start = "<meta http-equiv=\"Content-Security-Policy\"";
    const auto head = html.find("<head>");
    if (head == std::string::npos) {
        FUZZ_CHECK(out.starts_with(policy_start));
        FUZZ_CHECK(out.ends_with(html));
    } else {
        FUZZ_CHECK(out.compare(head, 6, "<head>") == 0);
        FUZZ_CHECK(out.compare(head + 6, policy_start.size(), policy_start) == 0);
        FUZZ_CHECK(out.compare(0, head, html, 0, head) == 0);
        FUZZ_CHECK(out.size() > html.size());
    }
}

}  // namespace

CORVANE_FUZZ_TARGET(live_passthrough_args) {
    if (size == 0) return 0;
    const uint64_t fallback = data[0] & 1 ? 4096 : uint64_t{data[0]} << 56;
    const std::string text(fuzz::as_text(data + 1, size - 1));
    const json args = json::parse(text, nullptr, false);
    if (!args.is_discarded()) {
        check_readers(args, fallback);
        check_readers(json{{"args", args}}, fallback);
    }
    check_readers(json(text), fallback);
    check_owning_root(text);
    check_owning_root(tree().base.string() + "/outer/" + text);
    check_print(text);
    return 0;
}
