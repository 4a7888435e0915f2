#include "core/process.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(Base64Detailed, DecodesTheRfcVectors) {
    struct Case { std::string_view text, bytes; };
    const Case cases[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode_detailed(c.text);
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.bytes) << c.text;
        EXPECT_EQ(base64_encode(c.bytes), c.text);
    }
}

TEST(Base64Detailed, NamesTheFirstFaultAndWhereItIs) {
    struct Case { std::string_view text, message; };
    const Case cases[] = {
        // A data URL pasted whole: the colon is the first byte outside the alphabet.
        {"data:image/png;base64,iVBO", "Invalid symbol 58, offset 4."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},       // a trailing newline, named as a symbol
        {"Zm=vYmFy", "Invalid symbol 61, offset 2."},         // '=' inside the data
        {"Zm9vY===", "Invalid symbol 61, offset 5."},         // padding after one symbol of the group
        {"====", "Invalid symbol 61, offset 0."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zm==Zg==", "Invalid symbol 61, offset 2."},         // padding in a group that is not the last
        {"Zg=a", "Invalid symbol 61, offset 2."},             // a symbol after padding: the first '=' is named
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zg", "Invalid padding"},                            // the '=' left off
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm8==", "Invalid symbol 61, offset 3."},            // the group "Zm8=" then a stray '='
        {"Zh==", "Invalid last symbol 104, offset 1."},       // 'h' carries bits past the one byte
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode_detailed(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.message) << c.text;
        // The plain decoder refuses the same texts, in its own single word.
        auto plain = base64_decode(c.text);
        ASSERT_FALSE(plain) << c.text;
        EXPECT_EQ(plain.error(), "invalid base64");
    }
}

// Decoding in place gives what the copying decoder gives, for good texts and bad ones alike.
TEST(Base64InPlace, DecodesOrFailsAsTheCopyingDecoderDoes) {
    struct Case { std::string_view text, result; bool ok; };
    const Case cases[] = {
        {"", "", true},
        {"Zg==", "f", true},                                   // two pads
        {"Zm8=", "fo", true},                                  // one pad
        {"Zm9v", "foo", true},                                 // none
        {"Zm9vYmFy", "foobar", true},
        {"AAEC/f7/", std::string_view("\x00\x01\x02\xfd\xfe\xff", 6), true},  // the alphabet's ends
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4.", false},  // a byte outside the alphabet
        {"Zm9vYm-y", "Invalid symbol 45, offset 6.", false},
        {"Zm=vYmFy", "Invalid symbol 61, offset 2.", false},    // '=' inside the data
        {"Zm9vY", "Invalid input length: 5", false},
        {"Zg", "Invalid padding", false},
        {"Zm8==", "Invalid symbol 61, offset 3.", false},
        {"Zh==", "Invalid last symbol 104, offset 1.", false},
    };
    for (const auto& c : cases) {
        std::string text(c.text);
        auto done = base64_decode_in_place(text);
        auto copied = base64_decode_detailed(c.text);
        ASSERT_EQ(static_cast<bool>(done), c.ok) << c.text;
        ASSERT_EQ(static_cast<bool>(copied), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(text, c.result) << c.text;
            EXPECT_EQ(text, *copied) << c.text;
        } else {
            EXPECT_EQ(done.error(), c.result) << c.text;
            EXPECT_EQ(done.error(), copied.error()) << c.text;
            EXPECT_TRUE(text.empty()) << c.text;
        }
    }
}

// A payload of many megabytes: in place means in the text's own storage, and a fault near the
// end is still named at its offset in the text (the symbols before it were overwritten).
TEST(Base64InPlace, KeepsTheTextsStorageAndNamesALateFault) {
    std::mt19937 rng(75);
    for (std::size_t size : {std::size_t{3} << 20, (std::size_t{3} << 20) + 1, (std::size_t{3} << 20) + 2}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
        std::string text = base64_encode(bytes);
        const char* storage = text.data();
        const std::size_t capacity = text.capacity();
        ASSERT_TRUE(base64_decode_in_place(text)) << size;
        EXPECT_EQ(text, bytes) << size;
        EXPECT_EQ(text.data(), storage) << size;
        EXPECT_EQ(text.capacity(), capacity) << size;

        std::string bad = base64_encode(bytes);
        const std::size_t at = bad.size() - 9;
        bad[at] = '*';
        auto done = base64_decode_in_place(bad);
        ASSERT_FALSE(done) << size;
        EXPECT_EQ(done.error(), fmt::format("Invalid symbol 42, offset {}.", at)) << size;
    }
}

// The copying decoder sizes its result once: the last group's one or two bytes do not make a
// large result grow, which would copy it whole and set aside twice its size.
TEST(Base64Detailed, SizesALargeResultOnce) {
    for (std::size_t size : {std::size_t{3} << 20, (std::size_t{3} << 20) + 1, (std::size_t{3} << 20) + 2}) {
        std::string bytes(size, 'x');
        auto decoded = base64_decode_detailed(base64_encode(bytes));
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(*decoded, bytes) << size;
        EXPECT_LE(decoded->capacity(), size + 8) << size;  // not the twice its size a growth sets aside
    }
}

// The alphabet check, for every byte value, at places on either side of its sixteen-byte steps.
TEST(Base64Alphabet, KnowsEveryByteWhereverItStands) {
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    EXPECT_TRUE(is_base64_alphabet(""));
    EXPECT_TRUE(is_base64_alphabet(alphabet));
    for (int byte = 0; byte < 256; ++byte) {
        const bool member = alphabet.find(static_cast<char>(byte)) != std::string_view::npos;
        for (std::size_t length : {1u, 15u, 16u, 17u, 33u, 100u}) {
            for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                std::string text(length, 'Q');
                text[at] = static_cast<char>(byte);
                EXPECT_EQ(is_base64_alphabet(text), member) << byte << " at " << at << " of " << length;
            }
        }
    }
}

// Encoding into a caller's buffer writes exactly the text base64_encode gives, and says how long.
TEST(Base64Encode, WritesIntoABufferOfTheAnnouncedSize) {
    for (std::string_view bytes : {"", "f", "fo", "foo", "foob"}) {
        std::string out(base64_encoded_size(bytes.size()) + 1, '#');
        EXPECT_EQ(base64_encode_to(bytes, out.data()), base64_encoded_size(bytes.size())) << bytes;
        EXPECT_EQ(out, base64_encode(bytes) + "#") << bytes;
    }
}

// Python's strict decoder as an independent judge: on many small texts made by mutating valid
// encodings, both accept the same texts and give the same bytes. Python does not look at the
// unused bits of the last symbol and lets an extra '=' follow a complete group, so those texts
// are the only ones we refuse where it accepts.
TEST(Base64Detailed, AgreesWithPythonStrictDecoding) {
    std::mt19937 rng(20261217);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n -_:";
    std::vector<std::string> texts;
    for (int n = 0; n < 400; ++n) {
        std::string bytes(rng() % 10, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
        std::string text = base64_encode(bytes);
        switch (rng() % 5) {
            case 0: break;
            case 1: if (!text.empty()) text[rng() % text.size()] = alphabet[rng() % alphabet.size()]; break;
            case 2: text.insert(text.begin() + static_cast<long>(rng() % (text.size() + 1)), alphabet[rng() % alphabet.size()]); break;
            case 3: if (!text.empty()) text.erase(rng() % text.size(), 1); break;
            case 4: if (!text.empty()) text.back() = alphabet[rng() % 64]; break;
        }
        texts.push_back(text);
    }
    const char* judge =
        "import binascii, json, sys\n"
        "out = []\n"
        "for t in json.load(sys.stdin):\n"
        "    try: out.append(binascii.a2b_base64(t.encode(), strict_mode=True).hex())\n"
        "    except binascii.Error: out.append(None)\n"
        "json.dump(out, sys.stdout)\n";
    ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c", judge};
    options.stdin_data = nlohmann::json(texts).dump();
    options.timeout = std::chrono::seconds(120);
    auto run = run_process(options);
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
    auto verdicts = nlohmann::json::parse(run->out);
    ASSERT_EQ(verdicts.size(), texts.size());

    size_t accepted = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        auto ours = base64_decode_detailed(texts[i]);
        if (verdicts[i].is_null()) {
            EXPECT_FALSE(ours) << "accepted what Python refuses: \"" << texts[i] << '"';
            continue;
        }
        if (!ours) {
            // Python also lets a '=' too many follow a complete group; a canonical text never has one.
            const bool extra_padding = texts[i].size() % 4 != 0 && texts[i].back() == '=';
            EXPECT_TRUE(ours.error().rfind("Invalid last symbol", 0) == 0 || extra_padding)
                << '"' << texts[i] << "\": " << ours.error();
            continue;
        }
        ++accepted;
        std::string hex;
        for (unsigned char c : *ours) hex += fmt::format("{:02x}", c);
        EXPECT_EQ(hex, verdicts[i].get<std::string>()) << texts[i];
    }
    EXPECT_GT(accepted, texts.size() / 5);  // the mutations left enough valid texts to compare
}

}  // namespace
}  // namespace corvane
