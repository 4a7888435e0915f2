#include "features/sync_crypto/sync_crypto.h"

#include "core/process.h"
#include "platform/commands/command_table.h"
#include "tests/support/fake_relay.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace corvane::sync_crypto {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

std::string key_hex(const Key& key) { return hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())); }

Key key_of(std::string_view hex_text) {
    Key key{};
    auto bytes = unhex(hex_text);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

unsigned mode_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs a command of this module as the front-end would.
Result<ordered_json> call(const std::string& name, json args = json::object()) {
    commands::CommandTable table;
    register_commands(table);
    return table.find(name)->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", {}});
}

std::string python(const std::string& script, const std::string& input = "") {
    ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c", script};
    options.stdin_data = input;
    options.timeout = std::chrono::seconds(120);
    auto out = run_process(options);
    if (!out || !out->success()) return "python failed";
    return out->out;
}

constexpr std::string_view kAbandonKey = "cb1d39df59d750df111c869d6f67b5d25dcbbd18de9469ade883813f439e0a0c";

TEST(RecoveryPhrase, TheWordListIsTheStandardOne) {
    const auto& words = word_list();
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_EQ(words.front(), "abandon");
    EXPECT_EQ(words.back(), "zoo");
    std::string joined;
    for (auto w : words) joined += std::string(w) + "\n";
    EXPECT_EQ(joined, read_file("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt"));
}

struct Vector {
    std::string entropy_hex;
    std::string phrase;
    std::string key;
};

const Vector kVectors[] = {
    {std::string(32, '0'), "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
     std::string(kAbandonKey)},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "ea0c25595a3e57d0748b586047fdbf10b6153b1ef4e8245f0b3310fc455aa3fe"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "40e5d280155cca384892246572c0827d4eabd884f879be69d478c9399bf0bbe6"},
    {std::string(64, '0'),
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon art",
     "22888c72200ac5acf253b73fe6cb5971f81d7c6b0db79d203ab1726828c73d0c"},
};

TEST(RecoveryPhrase, EntropyAndPhraseGoBothWaysAndGiveTheKnownKeys) {
    for (const auto& v : kVectors) {
        auto entropy = unhex(v.entropy_hex);
        auto phrase = phrase_from_entropy(entropy);
        ASSERT_TRUE(phrase) << phrase.error();
        EXPECT_EQ(*phrase, v.phrase);
        auto back = entropy_from_phrase(v.phrase);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(hex(*back), v.entropy_hex);
        auto key = derive_key(*back);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(key_hex(*key), v.key) << v.phrase;
    }
}

TEST(RecoveryPhrase, AgreesWithTheReferenceLibraryAndTheArgon2Tool) {
    // Entropies of every allowed length, each ending in a byte the tool reads plainly.
    for (std::size_t size : {16u, 20u, 24u, 28u, 32u}) {
        std::string entropy(size, '\0');
        ASSERT_TRUE(random_bytes(reinterpret_cast<unsigned char*>(entropy.data()), size));
        entropy.back() = 'k';
        auto phrase = phrase_from_entropy(entropy);
        ASSERT_TRUE(phrase) << phrase.error();
        auto reference = python("import sys; from mnemonic import Mnemonic; print(Mnemonic('english').to_mnemonic(bytes.fromhex(sys.stdin.read())))",
                                hex(entropy));
        EXPECT_EQ(*phrase + "\n", reference) << size;
        auto back = entropy_from_phrase(*phrase);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, entropy);
        if (size == 16 || size == 32) {
            ProcessOptions options;
            options.argv = {"argon2", "mirefox.seal.r4", "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-r"};
            options.stdin_data = entropy;
            auto tool = run_process(options);
            ASSERT_TRUE(tool && tool->success());
            EXPECT_EQ(key_hex(*derive_key(entropy)) + "\n", tool->out);
        }
    }
}

TEST(RecoveryPhrase, ImportSplitsAtAnyWhiteSpaceAndRefusesEverythingElseAlike) {
    const std::string good = kVectors[1].phrase;
    struct Case {
        std::string typed;
        bool accepted;
    };
    const Case cases[] = {
        {good, true},
        {"  " + good + "\n", true},
        {"legal\twinner  thank\nyear\r\nwave sausage worth useful legal winner thank yellow", true},
        {"legal\u00a0winner\u3000thank\u2003year wave sausage worth useful legal winner thank yellow", true},
        {"Legal winner thank year wave sausage worth useful legal winner thank yellow", false},  // case kept
        {"legal winner thank year wave sausage worth useful legal winner thank yelloww", false},
        {"legal winner thank year wave sausage worth useful legal winner thank", false},          // 11 words
        {good + " abandon", false},                                                                // 13 words
        {"legal winner thank year wave sausage worth useful legal winner thank zoo", false},       // checksum
        {"", false},
        {"legal,winner thank year wave sausage worth useful legal winner thank yellow", false},
    };
    EXPECT_EQ(kBadPhrase.size(), 66u);
    for (const auto& c : cases) {
        auto entropy = entropy_from_phrase(c.typed);
        EXPECT_EQ(entropy.has_value(), c.accepted) << c.typed;
        if (c.accepted) { EXPECT_EQ(hex(*entropy), kVectors[1].entropy_hex); }
        else EXPECT_EQ(entropy.error(), kBadPhrase) << c.typed;
    }
}

TEST(RecoveryPhrase, OnlyTheFiveStandardWordCountsParse) {
    // A phrase of `count` words: a standard one cut or lengthened, so that only the count is wrong.
    const std::string longest = *phrase_from_entropy(std::string(32, '\x5a'));
    auto words_of = [](const std::string& phrase) {
        std::vector<std::string> out;
        std::istringstream in(phrase);
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    };
    struct Case {
        std::size_t count;
        bool accepted;
    };
    const Case cases[] = {{3, false},  {9, false},  {11, false}, {12, true},  {13, false}, {14, false},
                          {15, true},  {16, false}, {18, true},  {21, true},  {23, false}, {24, true},
                          {25, false}, {27, false}, {30, false}, {36, false}};
    for (const auto& c : cases) {
        std::string typed;
        if (c.accepted) {
            typed = *phrase_from_entropy(std::string(c.count * 11 * 32 / 33 / 8, '\x5a'));
        } else {
            auto words = words_of(longest);
            while (words.size() < c.count) words.push_back(words[words.size() % 24]);
            words.resize(c.count);
            for (const auto& w : words) typed += (typed.empty() ? "" : " ") + w;
        }
        EXPECT_EQ(words_of(typed).size(), c.count);
        auto entropy = entropy_from_phrase(typed);
        EXPECT_EQ(entropy.has_value(), c.accepted) << c.count;
        if (entropy) { EXPECT_EQ(entropy->size(), c.count * 4 / 3); }
        else EXPECT_EQ(entropy.error(), kBadPhrase) << c.count;
    }
}

TEST(SyncKey, StoredPrivatelyReadAfreshAndOnlyWhenWhole) {
    TempHome home;
    EXPECT_FALSE(load_key());
    auto key = key_of(kAbandonKey);
    ASSERT_TRUE(store_key(key));
    auto path = home / ".corvane/sync.key";
    EXPECT_EQ(mode_of(home / ".corvane"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(hex(read_file(path)), kAbandonKey);
    ASSERT_TRUE(load_key());
    EXPECT_EQ(key_hex(*load_key()), kAbandonKey);
    for (std::size_t size : {0u, 31u, 33u}) {
        write_file(path, std::string(size, 'k'));
        EXPECT_FALSE(load_key()) << size;
        EXPECT_EQ(call("sync_key_status")->dump(), R"({"hasKey":false})") << size;
    }
    ASSERT_TRUE(store_key(key));
    EXPECT_EQ(call("sync_key_status")->dump(), R"({"hasKey":true})");
    EXPECT_TRUE(call("sync_key_forget"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(call("sync_key_forget")) << "forgetting twice is fine";
    EXPECT_EQ(call("sync_key_status")->dump(), R"({"hasKey":false})");
}

TEST(SyncKey, CreateAndImportThroughTheCommands) {
    TempHome home;
    auto created = call("sync_key_create");
    ASSERT_TRUE(created) << created.error();
    auto phrase = created->get<std::string>();
    auto entropy = entropy_from_phrase(phrase);
    ASSERT_TRUE(entropy) << phrase;
    EXPECT_EQ(entropy->size(), 16u);
    auto path = home / ".corvane/sync.key";
    EXPECT_EQ(read_file(path), std::string(reinterpret_cast<const char*>(derive_key(*entropy)->data()), 32));
    auto sealed = seal("state");
    ASSERT_TRUE(sealed);

    // A wrong phrase changes nothing.
    auto before = read_file(path);
    auto wrong = call("sync_key_import", {{"phrase", "abandon abandon abandon"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), kBadPhrase);
    EXPECT_EQ(read_file(path), before);

    // A second create replaces the key: the old blob no longer opens; importing the first
    // phrase again opens it.
    ASSERT_TRUE(call("sync_key_create"));
    EXPECT_EQ(open(*sealed).error(), kCannotOpen);
    ASSERT_TRUE(call("sync_key_import", {{"phrase", "  " + phrase + "\t"}}));
    EXPECT_EQ(open(*sealed).value_or("?"), "state");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SyncKey, ImportingEachTablePhraseLeavesItsKeyInTheFile) {
    TempHome home;
    auto path = home / ".corvane/sync.key";
    for (std::size_t i = 0; i < std::size(kVectors); ++i) {
        std::string typed = kVectors[i].phrase;
        if (i == 0) {
            // Doubled spaces, a tab and a line break between words.
            typed.replace(typed.find(' '), 1, "  ");
            typed.replace(typed.find(' ', typed.find("  ") + 2), 1, "\t");
            typed.replace(typed.rfind(' '), 1, "\n");
            ASSERT_NE(typed.find('\t'), std::string::npos);
        }
        auto imported = call("sync_key_import", {{"phrase", typed}});
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_EQ(hex(read_file(path)), kVectors[i].key) << typed;
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

TEST(SyncKey, ACreatedPhraseIsStandardAndGivesTheSameKeyUnderAnotherHome) {
    std::string phrase;
    std::string first_key;
    {
        TempHome home;
        auto created = call("sync_key_create");
        ASSERT_TRUE(created) << created.error();
        phrase = created->get<std::string>();
        first_key = read_file(home / ".corvane/sync.key");
    }
    EXPECT_EQ(first_key.size(), 32u);
    EXPECT_EQ(python("import sys; from mnemonic import Mnemonic; print(Mnemonic('english').check(sys.stdin.read()))", phrase),
              "True\n")
        << phrase;
    TempHome second;
    auto path = second / ".corvane/sync.key";
    ASSERT_FALSE(fs::exists(path));
    auto imported = call("sync_key_import", {{"phrase", phrase}});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(read_file(path), first_key);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SealedBlob, MatchesTheStandardVectorsAndTheFixture) {
    std::array<unsigned char, 12> zero{};
    Key zero_key{};
    EXPECT_EQ(hex(*seal_with(zero_key, "", zero)), std::string(24, '0') + "530f8afbc74536b9a963b4f1c4cb738b");
    EXPECT_EQ(hex(*seal_with(zero_key, std::string(16, '\0'), zero)),
              std::string(24, '0') + "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    std::array<unsigned char, 12> counting{};
    for (unsigned i = 0; i < 12; ++i) counting[i] = static_cast<unsigned char>(i);
    const std::string fixture = "000102030405060708090a0b1f99c2c45b020ca930f234b478c076cd8c7174079e";
    EXPECT_EQ(hex(*seal_with(key_of(kAbandonKey), "hello", counting)), fixture);
    EXPECT_EQ(open_with(key_of(kAbandonKey), unhex(fixture)).value_or("?"), "hello");
}

TEST(SealedBlob, OpensOnlyWhatWasSealedWithTheSameKey) {
    TempHome home;
    // Too short is told before any key is looked for.
    for (std::size_t n = 0; n < 28; ++n) EXPECT_EQ(open(std::string(n, 'x')).error(), kTooShort) << n;
    EXPECT_EQ(seal("x").error(), kNoKey);
    EXPECT_EQ(open(std::string(28, 'x')).error(), kNoKey);

    ASSERT_TRUE(store_key(key_of(kAbandonKey)));
    auto a = seal("workspace state");
    auto b = seal("workspace state");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 15u + kSealOverhead);
    EXPECT_NE(*a, *b) << "a fresh nonce every time";
    EXPECT_EQ(open(*a).value_or("?"), "workspace state");
    EXPECT_EQ(open(*b).value_or("?"), "workspace state");
    auto empty = seal("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(open(*empty).value_or("?"), "");

    // One flipped bit in the nonce, the ciphertext or the tag; a cut blob.
    for (std::size_t at : {0u, 11u, 12u, 20u, 27u, 42u}) {
        auto changed = *a;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_EQ(open(changed).error(), kCannotOpen) << at;
    }
    EXPECT_EQ(open(a->substr(0, a->size() - 1)).error(), kCannotOpen);

    // Another phrase on this machine.
    ASSERT_TRUE(store_key(key_of(kVectors[2].key)));
    EXPECT_EQ(open(*a).error(), kCannotOpen);
    ASSERT_TRUE(forget_key());
    EXPECT_EQ(open(*a).error(), kNoKey);
    EXPECT_EQ(seal("x").error(), kNoKey);
}

TEST(SealedBlob, PythonCryptographyOpensOurBlobs) {
    TempHome home;
    ASSERT_TRUE(store_key(key_of(kAbandonKey)));
    auto blob = seal("opened elsewhere");
    ASSERT_TRUE(blob);
    auto plain = python(
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "b = bytes.fromhex(sys.stdin.read())\n"
        "k = bytes.fromhex('" + std::string(kAbandonKey) + "')\n"
        "print(AESGCM(k).decrypt(b[:12], b[12:], None).decode())\n",
        hex(*blob));
    EXPECT_EQ(plain, "opened elsewhere\n");
}

TEST(KeepingThePhrase, SavedFileHoldsBodyAndPhraseAndIsPrivate) {
    TempDir dir;
    struct Case {
        std::string body;
        std::string content;
    };
    const Case cases[] = {
        {"", "one two\n"},
        {" \n\t ", "one two\n"},
        {"  Keep this safe.\n", "Keep this safe.\n\none two\n"},
    };
    for (const auto& c : cases) {
        auto path = dir / "phrase.txt";
        ASSERT_TRUE(call("sync_phrase_save", {{"path", path.string()}, {"phrase", "one two"}, {"body", c.body}}));
        EXPECT_EQ(read_file(path), c.content);
        EXPECT_EQ(mode_of(path), 0600u);
    }
    // An existing readable file becomes private before the phrase goes in.
    auto open_file = dir / "open.txt";
    write_file(open_file, "old text that is longer");
    ::chmod(open_file.c_str(), 0644);
    ASSERT_TRUE(save_phrase_file(open_file, "one two", ""));
    EXPECT_EQ(mode_of(open_file), 0600u);
    EXPECT_EQ(read_file(open_file), "one two\n");
    // A link is never followed.
    auto target = dir / "target.txt";
    write_file(target, "untouched");
    fs::create_symlink(target, dir / "link.txt");
    auto refused = save_phrase_file(dir / "link.txt", "one two", "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("save recovery file: ")) << refused.error();
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_EQ(call("sync_phrase_save", {{"path", (dir / "missing/x.txt").string()}, {"phrase", "p"}, {"body", ""}}).error(),
              "save recovery file: No such file or directory");
}

TEST(KeepingThePhrase, PrintPageIsPrivateAndOpenedWithoutWaiting) {
    TempDir bin;
    auto record = bin / "opened.txt";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + record.string() + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ScopedEnv env("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    auto answer = call("sync_phrase_print", {{"html", "<p>one &amp; two</p>"}});
    ASSERT_TRUE(answer) << answer.error();
    fs::path page = answer->get<std::string>();
    EXPECT_EQ(page.filename(), "Corvane-recovery-phrase.html");
    EXPECT_EQ(mode_of(page), 0600u);
    EXPECT_EQ(mode_of(page.parent_path()), 0700u);
    EXPECT_EQ(read_file(page), "<p>one &amp; two</p>");
    auto opened = [&](std::size_t times) {
        std::string want;
        for (std::size_t i = 0; i < times; ++i) want += page.string() + "\n";
        for (int i = 0; i < 600; ++i) {
            if (fs::exists(record) && read_file(record) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(opened(1));
    // A second print replaces the page.
    ASSERT_TRUE(call("sync_phrase_print", {{"html", "second"}}));
    EXPECT_EQ(read_file(page), "second");
    EXPECT_TRUE(opened(2));
}

TEST(RecoveryMail, SendsTheRequestAndNamesEachFailure) {
    testing::FakeMail mail;
    ScopedEnv env("CORVANE_MAIL_BASE", mail.base());
    ASSERT_TRUE(send_recovery_mail("a@example.org", "one two", "tok-9")) ;
    auto sent = mail.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/recovery/send");
    EXPECT_EQ(sent[0]["headers"]["user-agent"], "corvane-pro/1.0");
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(sent[0]["body"], R"({"email":"a@example.org","phrase":"one two","token":"tok-9"})");

    struct Case {
        json rule;
        std::string error;
    };
    const Case cases[] = {
        {{{"path", ".*"}, {"status", 503}, {"json", {{"detail", "down"}}}}, "our mail service is unavailable right now \u2014 save the file instead"},
        {{{"path", ".*"}, {"status", 429}, {"body", "slow down"}}, "too many recovery emails in the last hour \u2014 try again later"},
        {{{"path", ".*"}, {"status", 500}, {"json", {{"detail", "smtp refused"}}}}, "mail failed (500) smtp refused"},
        {{{"path", ".*"}, {"status", 500}, {"json", {{"detail", 7}}}}, "mail failed (500) "},
        {{{"path", ".*"}, {"status", 400}, {"body", "<html>bad</html>"}}, "mail failed (400) "},
    };
    for (const auto& c : cases) {
        mail.force(json::array({c.rule}));
        auto answer = send_recovery_mail("a@example.org", "one two", "tok-9");
        ASSERT_FALSE(answer) << c.error;
        EXPECT_EQ(answer.error(), c.error);
    }
}

TEST(RecoveryMail, GoesOnlyToAPrivateTransport) {
    struct Case {
        std::string base;
        std::string error_start;
    };
    const Case cases[] = {
        {"http://mail.example.org", "client: "},
        {"http://127.0.0.1.example.org", "client: "},
        {"ftp://127.0.0.1", "client: "},
        {"http://127.0.0.1:" + std::to_string(testing::closed_port()), "could not reach the mail service: "},
    };
    for (const auto& c : cases) {
        ScopedEnv env("CORVANE_MAIL_BASE", c.base);
        auto answer = send_recovery_mail("a@example.org", "one two", "tok-9");
        ASSERT_FALSE(answer) << c.base;
        EXPECT_TRUE(answer.error().starts_with(c.error_start)) << c.base << ": " << answer.error();
        EXPECT_EQ(answer.error().find("one two"), std::string::npos);
        EXPECT_EQ(answer.error().find("tok-9"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane::sync_crypto
