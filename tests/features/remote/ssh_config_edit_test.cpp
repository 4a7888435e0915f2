#include "features/remote/ssh_config_edit.h"
#include "tests/support/test_support.h"
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace corvane::remote {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempHome;
using corvane::testing::read_file;
using corvane::testing::write_file;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<fs::path> backups(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / ".corvane-backup" / "ssh", ec)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

HostForm form(std::string alias) {
    HostForm f;
    f.alias = std::move(alias);
    return f;
}

TEST(SshConfigEditParse, AHeaderNeedsABlankOrTabAfterItsKeyword) {
    struct Case { std::string_view line; bool header; bool is_host; std::string_view alias; };
    const Case cases[] = {
        {"Host a", true, true, "a"},
        {"  host\ta b", true, true, "a"},
        {"HOST", true, true, ""},
        {"Host \"my box\" c", true, true, "\"my"},
        {"Match all", true, false, ""},
        {"\tmatch\thost x", true, false, ""},
        {"Host=a", false, false, ""},
        {"Hostname a", false, false, ""},
        {"Matchx", false, false, ""},
        {"# Host a", false, false, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse(std::string(c.line) + "\n");
        ASSERT_EQ(parsed.blocks.size(), c.header ? 1u : 0u) << c.line;
        if (!c.header) {
            EXPECT_EQ(parsed.preamble, std::vector<std::string>{std::string(c.line)});
            continue;
        }
        EXPECT_EQ(parsed.blocks[0].header, c.line);
        EXPECT_EQ(parsed.blocks[0].is_host, c.is_host) << c.line;
        EXPECT_EQ(parsed.blocks[0].alias, c.alias) << c.line;
    }
}

TEST(SshConfigEditParse, KeepsLinesAsWrittenAndDropsLineEnds) {
    auto parsed = parse("# top\r\n\nHost a\r\n  User  me  \r\n\t# note\nHost b\nPort 1");
    EXPECT_EQ(parsed.preamble, (std::vector<std::string>{"# top", ""}));
    ASSERT_EQ(parsed.blocks.size(), 2u);
    EXPECT_EQ(parsed.blocks[0].lines, (std::vector<std::string>{"  User  me  ", "\t# note"}));
    EXPECT_EQ(parsed.blocks[1].lines, (std::vector<std::string>{"Port 1"}));
    EXPECT_TRUE(parse("").preamble.empty());
    EXPECT_EQ(parse("\n").preamble, std::vector<std::string>{""});
}

TEST(SshConfigEditSerialize, SeparatesSectionsAndEndsWithOneLineFeed) {
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {"", "\n"},
        {"\n\n\n", "\n"},
        {"Host a\nUser x\nHost b\n", "Host a\nUser x\n\nHost b\n"},
        {"Host a\n\n\n\nHost b\n\n\n", "Host a\n\n\n\nHost b\n"},
        {"# c\nHost a", "# c\n\nHost a\n"},
        {"Host a\r\n  User x\r\n", "Host a\n  User x\n"},
        {"Host a\n   \nHost b", "Host a\n   \nHost b\n"},
        {"Host a\nx\r\r\n", "Host a\nx\n"},
        {"Host a\nx\r", "Host a\nx\n"},
        {"Host a\na\rb\n", "Host a\na\rb\n"},
    };
    for (const auto& c : cases) {
        const std::string once = serialize(parse(c.in));
        EXPECT_EQ(once, c.out) << ::testing::PrintToString(std::string(c.in));
        EXPECT_EQ(serialize(parse(once)), once) << ::testing::PrintToString(std::string(c.in));
    }
}

TEST(SshConfigEditList, ReadsFormsByTheEditorsOwnRules) {
    const std::string text =
        "User pre\n"                                    // preamble: belongs to no form
        "Host a b\n"                                    // listed under its first pattern
        "  HostName h.example # not a comment\n"        // "#" later in a line is part of the value
        "  IdentityFile \"~/my key\"\n"                 // quotes stay
        "  IdentityFile ~/second\n"                     // a repeated keyword shows its last value
        "  Port 22\n"
        "  Port twenty\n"                               // an unreadable Port makes it null
        "  Host=c\n"                                    // "=" after Host starts no section
        "  ForwardAgent yes\n"
        "Host *\n  User star\n"
        "Match all\n  User m\n"
        "Host web?\n  User=  = w\n";
    auto forms = host_forms(parse(text));
    ASSERT_EQ(forms.size(), 2u);
    const HostForm& a = forms[0];
    EXPECT_EQ(a.alias, "a");
    EXPECT_EQ(a.host_name, "h.example # not a comment");
    EXPECT_EQ(a.identity_file, "~/second");
    EXPECT_EQ(a.port, std::nullopt);
    EXPECT_EQ(a.user, std::nullopt);
    EXPECT_EQ(a.extra_lines, (std::vector<std::string>{"  Host=c", "  ForwardAgent yes"}));
    EXPECT_EQ(forms[1].alias, "web?");
    EXPECT_EQ(forms[1].user, "w");
}

TEST(SshConfigEditList, ReadsPortAndRequestTtyValues) {
    struct Case { std::string_view line; std::optional<std::uint16_t> port; std::optional<bool> tty; };
    const Case cases[] = {
        {"Port 2222", 2222, std::nullopt},
        {"port=+22", 22, std::nullopt},
        {"Port 65535", 65535, std::nullopt},
        {"Port 65536", std::nullopt, std::nullopt},
        {"Port -1", std::nullopt, std::nullopt},
        {"Port 22x", std::nullopt, std::nullopt},
        {"Port", std::nullopt, std::nullopt},
        {"RequestTTY yes", std::nullopt, true},
        {"requesttty TRUE", std::nullopt, true},
        {"RequestTTY force", std::nullopt, true},
        {"RequestTTY auto", std::nullopt, false},
        {"RequestTTY", std::nullopt, false},
    };
    for (const auto& c : cases) {
        Block block{"a", "Host a", {std::string(c.line)}, true};
        auto f = form_of(block);
        EXPECT_EQ(f.port, c.port) << c.line;
        EXPECT_EQ(f.request_tty, c.tty) << c.line;
        EXPECT_TRUE(f.extra_lines.empty()) << c.line;
    }
}

// Whatever ends the keyword is also skipped before the value, so a form saved unchanged reads
// back with the value it was listed with.
TEST(SshConfigEditList, AValueSavedUnchangedReadsBackTheSame) {
    struct Case { std::string line, user; };
    const Case cases[] = {
        {"  User\v\v=  = w", "w"},
        {"User\xc2\x85= \xe3\x80\x80x", "x"},      // NEL and the ideographic space
        {"User \t=\xe2\x80\x80=v w", "v w"},
        {"User=\f", ""},
    };
    for (const auto& c : cases) {
        const ParsedConfig parsed = parse("Host web\n" + c.line + "\n");
        const auto listed = host_forms(parsed);
        ASSERT_EQ(listed.size(), 1u) << c.line;
        EXPECT_EQ(listed[0].user, c.user) << c.line;
        auto saved = with_saved_host(parsed, listed[0], std::nullopt);
        ASSERT_TRUE(saved) << saved.error();
        const auto reread = host_forms(parse(serialize(*saved)));
        ASSERT_EQ(reread.size(), 1u) << c.line;
        EXPECT_EQ(reread[0].user, c.user.empty() ? std::nullopt : std::optional<std::string>(c.user)) << c.line;
    }
}

TEST(SshConfigEditSave, WritesOptionsInTheirFixedOrderThenTheExtraLines) {
    HostForm f = form("  box  ");
    f.request_tty = false;
    f.proxy_jump = "jump";
    f.remote_command = " tmux ";
    f.identity_file = "~/.ssh/my key";
    f.user = "   ";  // blank: left out
    f.port = 2222;
    f.host_name = "  10.0.0.5 ";
    f.extra_lines = {"  ForwardAgent  yes", "# kept"};
    auto saved = with_saved_host(parse(""), f, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(serialize(*saved),
              "Host box\n"
              "    HostName 10.0.0.5\n"
              "    Port 2222\n"
              "    IdentityFile \"~/.ssh/my key\"\n"
              "    RemoteCommand tmux\n"
              "    ProxyJump jump\n"
              "    RequestTTY no\n"
              "  ForwardAgent  yes\n"
              "# kept\n");
}

TEST(SshConfigEditSave, TrimsWhiteSpaceOnlyNeverBrokenBytes) {
    struct Case { std::string alias, header; };
    const Case cases[] = {
        {"\xe2\x80Hx", "Host \xe2\x80Hx"},           // a cut sequence is no white space
        {"\xe2\x80\x80x\xe2\x80\x80", "Host x"},        // U+2000 around the alias is
        {"\xff\t", "Host \xff"},
    };
    for (const auto& c : cases) {
        auto block = block_of(form(c.alias));
        ASSERT_TRUE(block) << block.error();
        EXPECT_EQ(block->header, c.header);
        EXPECT_EQ(parse(serialize({{}, {*block}})).blocks.at(0).alias, block->alias);
    }
}

TEST(SshConfigEditSave, FindsTheSectionByOriginalAliasElseTheAliasAsSent) {
    const std::string text = "Host a x\n  User old\n\nHost b\n  User keep\n";
    struct Case { std::string alias; std::optional<std::string> original; std::string expected; };
    const Case cases[] = {
        {"a", std::nullopt, "Host a\n    User new\n\nHost b\n  User keep\n"},
        {"c", std::string("a"), "Host c\n    User new\n\nHost b\n  User keep\n"},
        // The untrimmed alias matches no section, so the trimmed one is appended.
        {" a", std::nullopt, "Host a x\n  User old\n\nHost b\n  User keep\n\nHost a\n    User new\n"},
        {"d", std::string("gone"), "Host a x\n  User old\n\nHost b\n  User keep\n\nHost d\n    User new\n"},
    };
    for (const auto& c : cases) {
        HostForm f = form(c.alias);
        f.user = "new";
        auto saved = with_saved_host(parse(text), f, c.original);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(serialize(*saved), c.expected) << c.alias;
    }
}

TEST(SshConfigEditSave, RefusesBadAliasesAndLineBreaksInAnyValue) {
    struct Case { HostForm form; std::string error; };
    auto with = [](auto member, std::string value) {
        HostForm f = form("a");
        f.*member = std::move(value);
        return f;
    };
    HostForm extra = form("a");
    extra.extra_lines = {"ok", "  User x\n  ProxyCommand sh"};
    const Case cases[] = {
        {form(""), "Host alias is required"},
        {form("  \t "), "Host alias is required"},
        {form("two words"), "Host alias must be a single token (no spaces)"},
        {form("a\tb"), "Host alias must be a single token (no spaces)"},
        {form(std::string("a\0b", 3)), "alias must not contain a line break or NUL character"},
        {with(&HostForm::host_name, "x\n  ProxyCommand sh -c id"), "hostName must not contain a line break or NUL character"},
        {with(&HostForm::user, "me\r"), "user must not contain a line break or NUL character"},
        {with(&HostForm::identity_file, std::string("k\0", 2)), "identityFile must not contain a line break or NUL character"},
        {with(&HostForm::remote_command, "a\rb"), "remoteCommand must not contain a line break or NUL character"},
        {with(&HostForm::proxy_jump, "j\n"), "proxyJump must not contain a line break or NUL character"},
        {extra, "extra line 2 must not contain a line break or NUL character"},
    };
    TempHome home;
    const std::string before = "Host a\n  User x\n";
    write_file(home / ".ssh/config", before);
    for (const auto& c : cases) {
        auto saved = ssh_config_save_host(c.form, std::nullopt);
        ASSERT_FALSE(saved) << c.error;
        EXPECT_EQ(saved.error(), c.error);
    }
    EXPECT_EQ(read_file(home / ".ssh/config"), before);
    EXPECT_TRUE(backups(home.path()).empty());
}

TEST(SshConfigEditFile, SavingAnUnchangedFormRewritesOnlyItsSection) {
    TempHome home;
    write_file(home / ".ssh/config", "# mine\nHost a\n  User alice\n  # about a\nHost b\n\tPort=2\n");
    auto forms = ssh_config_list_hosts();
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0].user, "alice");
    EXPECT_EQ(forms[0].extra_lines, std::vector<std::string>{"  # about a"});
    EXPECT_EQ(forms[1].port, 2);
    ASSERT_TRUE(ssh_config_save_host(forms[0], std::string("a")));
    EXPECT_EQ(read_file(home / ".ssh/config"), "# mine\n\nHost a\n    User alice\n  # about a\n\nHost b\n\tPort=2\n");
}

TEST(SshConfigEditFile, SaveCreatesAMissingFileWithModeOwnerOnly) {
    TempHome home;
    HostForm f = form("box");
    f.port = 2222;
    ASSERT_TRUE(ssh_config_save_host(f, std::nullopt));
    const fs::path config = home / ".ssh/config";
    EXPECT_EQ(read_file(config), "Host box\n    Port 2222\n");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_TRUE(backups(home.path()).empty());  // nothing to keep from an absent file
    EXPECT_EQ(fs::directory_iterator(home / ".ssh")->path().filename(), "config");  // no temporary left
}

TEST(SshConfigEditFile, EachRewriteKeepsThePreviousContentInABackup) {
    TempHome home;
    const fs::path config = home / ".ssh/config";
    const std::string first = "Host a\r\n  User x\r\nHost b\r\n";
    write_file(config, first);
    ::chmod(config.c_str(), 0644);
    ASSERT_TRUE(ssh_config_delete_host("b"));
    EXPECT_EQ(read_file(config), "Host a\n  User x\n");
    EXPECT_EQ(mode_of(config), 0600u);
    auto kept = backups(home.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), first);
    EXPECT_EQ(mode_of(kept[0]), 0600u);
    EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                                 std::regex(R"(ssh-config\.\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z\.prewrite)")))
        << kept[0];
}

TEST(SshConfigEditFile, DeleteRemovesEverySectionOfThatAliasAndKeepsTheRest) {
    TempHome home;
    const fs::path config = home / ".ssh/config";
    write_file(config, "Host *\n  User all\nHost a\n  # of a\nMatch host x\n  User m\nHost a\n  User 2\nHost ab\n");
    ASSERT_TRUE(ssh_config_delete_host("a"));
    EXPECT_EQ(read_file(config), "Host *\n  User all\n\nMatch host x\n  User m\n\nHost ab\n");
    ASSERT_TRUE(ssh_config_delete_host("none"));
    EXPECT_EQ(read_file(config), "Host *\n  User all\n\nMatch host x\n  User m\n\nHost ab\n");

    fs::remove(config);
    ASSERT_TRUE(ssh_config_delete_host("a"));
    EXPECT_EQ(read_file(config), "\n");
}

TEST(SshConfigEditFile, UntouchedBytesSurviveEvenWhenTheyAreNotUtf8) {
    TempHome home;
    const fs::path config = home / ".ssh/config";
    const std::string text = "Host old\n  User caf\xe9\n\nHost new\n";
    write_file(config, text);
    HostForm f = form("new");
    f.user = "me";
    ASSERT_TRUE(ssh_config_save_host(f, std::nullopt));
    EXPECT_EQ(read_file(config), "Host old\n  User caf\xe9\n\nHost new\n    User me\n");
}

TEST(SshConfigEditFile, AFileThatCannotBeReadIsNotReplaced) {
    TempHome home;
    fs::create_directories(home / ".ssh/config");  // a folder where the file should be
    EXPECT_TRUE(ssh_config_list_hosts().empty());
    EXPECT_EQ(read_config(), "");
    auto saved = ssh_config_save_host(form("a"), std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("read failed: ")) << saved.error();
    EXPECT_TRUE(fs::is_directory(home / ".ssh/config"));
}

TEST(SshConfigEditWrite, ReportsEachStepsFailure) {
    TempHome home;
    write_file(home / "plain", "x");
    auto created = write_config_at(home / "plain/.ssh/config", "Host a\n");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "create ~/.ssh failed: Not a directory");

    fs::create_directories(home / "busy/config/inside");
    auto renamed = write_config_at(home / "busy/config", "Host a\n");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().starts_with("rename failed: ")) << renamed.error();
    EXPECT_TRUE(fs::is_directory(home / "busy/config/inside"));

    fs::create_directories(home / "locked");
    ::chmod(home.path().c_str(), 0755);
    ::chmod((home / "locked").c_str(), 0555);
    const std::string written = corvane::testing::run_unprivileged([&] {
        auto result = write_config_at(home / "locked/config", "Host a\n");
        return result ? std::string("ok") : result.error();
    });
    EXPECT_EQ(written, "write failed: Permission denied");
    EXPECT_FALSE(fs::exists(home / "locked/config"));
}

TEST(SshConfigEditWrite, KeepsBackupsOnlyOfTheUsersConfig) {
    TempHome home;
    write_file(home / "other/config", "Host x\n");
    ASSERT_TRUE(write_config_at(home / "other/config", "Host y\n"));
    EXPECT_TRUE(backups(home.path()).empty());
    write_file(home / ".ssh/config", "Host x\n");
    ASSERT_TRUE(write_config_at(home.path() / ".ssh" / "." / "config", "Host y\n"));
    EXPECT_EQ(backups(home.path()).size(), 0u);  // another spelling of the path is another path
    ASSERT_TRUE(write_config_at(home / ".ssh/config", "Host z\n"));
    ASSERT_EQ(backups(home.path()).size(), 1u);
    EXPECT_EQ(read_file(backups(home.path())[0]), "Host y\n");
}

TEST(SshConfigEditParse, HostileFilesAreReadQuickly) {
    std::string many;
    for (int i = 0; i < 10000; ++i) many += "Host h" + std::to_string(i) + "\n  Port " + std::to_string(i) + "\n";
    const std::string cases[] = {
        "Host a\n  HostName " + std::string(4 << 20, 'x') + "\n",
        std::string("Host a\0b\n\0\0 User \0\n", 16),
        std::string(1 << 20, '\r'),
        "Host a\r  User b\rHost c\r",
        "Host " + std::string(100000, '*') + "\n",
        std::string(1 << 20, '\n'),
        many,
    };
    for (const auto& text : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::string once = serialize(parse(text));
        EXPECT_EQ(serialize(parse(once)), once);
        (void)host_forms(parse(once));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << text.substr(0, 40);
    }
    EXPECT_EQ(host_forms(parse(many)).size(), 10000u);
    EXPECT_EQ(host_forms(parse(many)).back().port, 9999);
}

TEST(SshConfigEditPaths, ConfigPathFollowsTheSshHome) {
    ScopedEnv env;
    env.set("HOME", "/h");
    env.set("USERPROFILE", "/p");
    EXPECT_EQ(config_path(), fs::path("/h/.ssh/config"));
    env.set("HOME", std::nullopt);
    EXPECT_EQ(config_path(), fs::path("/p/.ssh/config"));
    env.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(config_path(), fs::path("/.ssh/config"));
    EXPECT_EQ(backup_dir(), std::nullopt);
}

TEST(HostFormRecord, ReadsWhatTheFrontEndSendsAndWritesAllNineKeys) {
    auto read = read_record<HostForm>(json::parse(R"({"alias":"a","port":22,"color":"red","user":null})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->alias, "a");
    EXPECT_EQ(read->port, 22);
    EXPECT_EQ(read->user, std::nullopt);
    EXPECT_TRUE(read->extra_lines.empty());
    EXPECT_EQ(read_record<HostForm>(json::parse(R"({"alias":"a","extraLines":null})"))->extra_lines.size(), 0u);

    auto missing = read_record<HostForm>(json::parse(R"({"user":"u"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `alias`");
    EXPECT_FALSE(read_record<HostForm>(json::parse(R"({"alias":"a","port":70000})")));

    EXPECT_EQ(write_record(*read).dump(),
              R"({"alias":"a","hostName":null,"port":22,"user":null,"identityFile":null,)"
              R"("remoteCommand":null,"proxyJump":null,"requestTty":null,"extraLines":[]})");
}

}  // namespace
}  // namespace corvane::remote
