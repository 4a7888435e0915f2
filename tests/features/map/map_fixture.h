#pragma once
// What the knowledge map's tests share: a workspace folder of their own, and the rows a query
// gives as text.
#include "features/map/db.h"
#include "features/map/sqlite_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::map_testing {

// A fresh folder under the temporary folder, removed with everything in it; permissions a test
// took away (to make something unreadable) are given back first so the removal is complete.
struct TempWorkspace {
    std::filesystem::path root;

    explicit TempWorkspace(const std::string& tag = "map") {
        std::string tmpl = (std::filesystem::temp_directory_path() / ("corvane-" + tag + "-XXXXXX")).string();
        root = mkdtemp(tmpl.data());
    }
    TempWorkspace(const TempWorkspace&) = delete;
    TempWorkspace& operator=(const TempWorkspace&) = delete;
    ~TempWorkspace() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
        fs::remove_all(root, ec);
    }

    std::string path() const { return root.string(); }

    // Writes `bytes` to `rel` inside the workspace, making the folders on the way.
    void write(const std::string& rel, const std::string& bytes) const {
        std::filesystem::path file = root / rel;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
};

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` with each column as text ("NULL" for NULL).
inline Rows rows(map::Db& db, const std::string& sql) {
    auto stmt = map::Stmt::prepare(db, sql);
    EXPECT_TRUE(stmt) << stmt.error();
    Rows out;
    while (stmt && *stmt->step()) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i) row.push_back(stmt->text(i).value_or("NULL"));
        out.push_back(row);
    }
    return out;
}

}  // namespace corvane::map_testing
