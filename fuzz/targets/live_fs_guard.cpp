// The remote read guard over a fixed tree: workspaces with secrets, links out and chains of
// links, the live channel's own folder under a served home. Whatever path a paired device names,
// an accepted one lies inside a served root, names no secret and is not the channel's own state,
// and a listing shows no such child.
#include "features/live/fs_guard.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <cstdlib>
#include <fstream>

using namespace corvane;
using namespace corvane::live;
namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path base;
    std::vector<std::string> roots;
};

const Tree& tree() {
    static const Tree made = [] {
        Tree t;
        t.base = fs::canonical(fuzz::scratch_folder("live-guard"));
        const fs::path home = t.base / "home";
        const fs::path ws = home / "ws";
        for (const auto& dir : {ws / "sub", ws / ".ssh", home / ".corvane" / "devices", home / ".corvane-backup",
                                t.base / "outside"})
            fs::create_directories(dir);
        for (const auto& file : {ws / "a.txt", ws / ".env.local", ws / "sub" / "server.pem", ws / "id_ed25519.pub",
                                 home / ".corvane" / "live.token", home / ".corvane-backup" / "x.predisk",
                                 t.base / "outside" / "secret.txt"})
            std::ofstream(file) << "x";
        fs::create_symlink(t.base / "outside" / "secret.txt", ws / "out-link");
        fs::create_symlink("out-link", ws / "chain");
        fs::create_symlink(home / ".corvane", ws / "state-link");
        fs::create_symlink("/", ws / "root-link");
        ::setenv("HOME", home.c_str(), 1);
        t.roots = {"/", ws.string(), home.string(), (t.base / "missing").string()};
        return t;
    }();
    return made;
}

void check_accepted(const fs::path& path, const std::vector<fs::path>& roots) {
    bool inside = false;
    for (const auto& root : roots) inside = inside || fs_guard::within(path, root);
    FUZZ_CHECK(inside);
    FUZZ_CHECK(!fs_guard::is_sensitive(path));
    FUZZ_CHECK(!fs_guard::is_private_state(path));
}

}  // namespace

CORVANE_FUZZ_TARGET(live_fs_guard) {
    const Tree& t = tree();
    const std::string input(fuzz::as_text(data, size));
    const auto roots = fs_guard::canonical_roots(t.roots);
    for (const std::string& path : {input, (t.base / "home" / "ws").string() + "/" + input}) {
        auto resolved = fs_guard::resolve_readable(path, t.roots);
        if (!resolved) {
            FUZZ_CHECK(!resolved.error().empty());
        } else {
            check_accepted(*resolved, roots);
        }
        auto listing = fs_guard::list_for_remote(path, t.roots);
        if (!listing) continue;
        const fs::path folder = (*listing)["path"].get<std::string>();
        check_accepted(folder, roots);
        for (const auto& entry : (*listing)["entries"]) {
            const fs::path child = folder / entry["name"].get<std::string>();
            FUZZ_CHECK(!fs_guard::is_sensitive(child));
            FUZZ_CHECK(!fs_guard::is_private_state(child));
        }
    }
    return 0;
}
