#include "core/text.h"
#include "core/text_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace corvane {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
    return out;
}

std::string encode_code_point(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
    return out;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"nul\0inside"s, "nul\0inside"s},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000, just above them
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // a real U+FFFD passes through
        // Stray continuation bytes and bytes that can never appear.
        {"\x80", R},
        {"a\xBF\xBF" "b", "a" + R + R + "b"},
        {"\xFE\xFF", R + R},
        {"\xF5\x80\x80\x80", R + R + R + R},
        // Overlong forms: the lead byte alone is the maximal subpart.
        {"\xC0\x80", R + R},
        {"\xC1\xBF", R + R},
        {"\xE0\x80\x80", R + R + R},
        {"\xE0\x9F\xBF", R + R + R},
        {"\xF0\x80\x80\x80", R + R + R + R},
        {"\xF0\x8F\xBF\xBF", R + R + R + R},
        // Surrogates and values past U+10FFFF.
        {"\xED\xA0\x80", R + R + R},
        {"\xED\xBF\xBF", R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        // Truncated sequences: the valid prefix is one subpart, at the end or before other bytes.
        {"\xC3", R},
        {"\xE2\x82", R},
        {"\xE2\x82" "a", R + "a"},
        {"\xF0\x9D\x84", R},
        {"\xF1\x80\x80" "a", R + "a"},
        {"\xF1\x80\x41", R + "A"},
        {"\xE0\xA0", R},
        {"\xF0\x90\x80", R},
        {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        // The worked example from the Unicode standard's discussion of U+FFFD substitution.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(to_utf8_lossy(c.input)), hex(c.expected)) << "input: " << hex(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << "input: " << hex(c.input);
    }
}

TEST(Utf8, EveryCodePointIsValidAndEverythingElseIsNot) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string bytes = encode_code_point(cp);
        ASSERT_TRUE(is_valid_utf8(bytes)) << std::hex << uint32_t(cp);
        ASSERT_EQ(to_utf8_lossy(bytes), bytes) << std::hex << uint32_t(cp);
    }
    for (char32_t cp = 0xD800; cp <= 0xDFFF; ++cp) {
        std::string bytes = encode_code_point(cp);
        ASSERT_FALSE(is_valid_utf8(bytes)) << std::hex << uint32_t(cp);
        ASSERT_EQ(to_utf8_lossy(bytes), R + R + R) << std::hex << uint32_t(cp);
    }
}

TEST(Utf8, LossyOutputIsAlwaysValid) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 24);
    // Bias towards bytes that start or continue sequences, where the mistakes hide.
    const unsigned char interesting[] = {0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED,
                                         0xEF, 0xF0, 0xF4, 0xF5, 0x9F, 0xA0, 0x90, 0x8F};
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        for (int n = length(rng); n > 0; --n) {
            int b = byte(rng);
            input += char(b < 128 ? interesting[b % sizeof interesting] : b);
        }
        std::string out = to_utf8_lossy(input);
        ASSERT_TRUE(is_valid_utf8(out)) << hex(input) << "-> " << hex(out);
        if (is_valid_utf8(input)) {
            ASSERT_EQ(out, input) << hex(input);
        }
    }
}

TEST(Utf8, AFaultAfterALongAsciiRunIsFoundWhereverItFalls) {
    // Runs of ASCII are skipped a word at a time: a bad or a good sequence must be seen at every
    // offset around a word's edge.
    for (size_t run = 0; run < 20; ++run) {
        const std::string ascii(run, 'a');
        EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA9" + ascii)) << run;
        EXPECT_TRUE(is_valid_utf8(ascii + "\xF0\x9F\x98\x80")) << run;
        EXPECT_FALSE(is_valid_utf8(ascii + "\xFF" + ascii)) << run;
        EXPECT_FALSE(is_valid_utf8(ascii + "\xC3")) << run;
        EXPECT_FALSE(is_valid_utf8(ascii + "\x80" + std::string(9, 'b'))) << run;
    }
}

TEST(Base64, MatchesTheStandardVectorsBothWays) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
        {"\0\0\0"s, "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64, RoundTripsEveryByteAtEveryAlignment) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    for (size_t len = 0; len <= all.size(); ++len) {
        std::string bytes = all.substr(all.size() - len);
        std::string text = base64_encode(bytes);
        ASSERT_EQ(text.size() % 4, 0u);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(*back, bytes) << text;
    }
}

TEST(Base64, RejectsAnythingButACanonicalEncoding) {
    const char* bad[] = {
        "Zg",          // missing padding
        "Zg=",         // wrong length
        "Zm9vY",       // wrong length
        "Z===",        // too much padding
        "====",
        "Zm=v",        // padding inside a group
        "Zg==Zg==",    // padding before the end
        "=Zm9",
        "Zm9v!A==",    // character outside the alphabet
        "Zm9v\n",
        " Zg=",
        "-_8=",        // URL-safe alphabet is a different encoding
        "Zh==",        // non-zero bits after the last whole byte
        "Zm9=",
    };
    for (const char* text : bad) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), "invalid base64") << text;
    }
}

TEST(PercentDecode, DecodesHexEscapesAndLeavesEverythingElse) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"", ""},
        {"a%20b", "a b"},
        {"%2f%2F", "//"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"%C3", "\xC3"},  // raw bytes, not made valid UTF-8
        {"%00", "\0"s},
        {"a+b", "a+b"},
        {"%", "%"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%4g", "%4g"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"%2541", "%41"},  // decoded once only
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view input, expected;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\u3000\u00A0x\u2029", "x"},           // ideographic, no-break, paragraph separator
        {"\u200Bx\u200B", "\u200Bx\u200B"},     // zero-width space is not white space
        {"\u2003\uD55C\uAE00\u2003", "\uD55C\uAE00"},  // Hangul kept whole next to an em space
        {"x\xC3", "x\xC3"},                        // a cut-off sequence at the end stays
        // A stray lead byte stands alone: the line end after it is trimmed, not taken into it.
        {"x\xC0\r", "x\xC0"},
        {"\xC0\rx", "\xC0\rx"},
        {"\xE2\x80\r", "\xE2\x80"},                 // a sequence cut short before a line end
        // An overlong spelling of a blank is not a blank.
        {"x\xC0\xA0", "x\xC0\xA0"},
        {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
    EXPECT_TRUE(is_white_space(U'\u0085'));
    EXPECT_FALSE(is_white_space(U'\u180E'));
}

TEST(QuotedLiteral, EscapesWhatAReaderCouldNotTellApart) {
    struct Case {
        std::string text, quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"/home/a b/tools.json", R"("/home/a b/tools.json")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"tab\there\r\n"s + '\0', R"("tab\there\r\n\0")"},
        {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
        {"한국어 — é", R"("한국어 — é")"},
        {"bad\xff\xe2\x82 end", R"("bad\xFF\xE2\x82 end")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.text), c.quoted) << c.text;
}

TEST(FirstChars, CutsAtCharactersNotBytes) {
    struct Case {
        std::string_view text;
        size_t count;
        std::string_view kept;
    };
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"\xED\x9A\x8C\xEC\x9D\x98\xEB\xA1\x9D", 2, "\xED\x9A\x8C\xEC\x9D\x98"},  // 회의록 → 회의
        {"ab", 60, "ab"},
        {"", 3, ""},
        {"\xff" "ab", 2, "\xff" "a"},  // a stray byte counts as one character
        {"a\xED\x9A", 2, "a\xED"},  // a cut-off sequence: each byte stands alone
    };
    for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.count), c.kept) << c.text;
}

TEST(WithoutCutCharacters, KeepsWholeCharactersOnly) {
    struct Case {
        std::string_view text, kept;
    };
    const Case cases[] = {
        {"last read: '}\xc3'", "last read: '}'"},                  // "é" cut after its first byte
        {"last read: '\xe2\x82'; expected", "last read: ''; expected"},  // "€" cut after two
        {"caf\xc3\xa9 \xef\xbf\xbd", "caf\xc3\xa9 \xef\xbf\xbd"},     // whole ones, U+FFFD too
        {"a\xff" "b\xc0\xaf" "c", "abc"},                               // bytes that are no UTF-8 at all
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(without_cut_characters(c.text), c.kept) << c.text;
}

TEST(NulByteFault, NamesTheTextThatHoldsOne) {
    using namespace std::string_literals;
    EXPECT_EQ(nul_byte_fault("inboxPath", "/a\0b"s), "inboxPath contains a NUL byte");
    EXPECT_EQ(nul_byte_fault("path", "\0"s), "path contains a NUL byte");
    EXPECT_EQ(nul_byte_fault("path", "/a/b"), std::nullopt);
    EXPECT_EQ(nul_byte_fault("path", ""), std::nullopt);
}

TEST(TextLines, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
    using Lines = std::vector<std::string_view>;
    const struct {
        std::string_view text;
        Lines lines;
    } cases[] = {
        {"", {""}},
        {"one", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\n", {"one", ""}},
        {"a\r\nb\r\n", {"a", "b", ""}},
        {"a\r\r\nb", {"a\r", "b"}},
        {"\n\n", {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(text_lines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace corvane

