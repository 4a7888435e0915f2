#include "features/dispatch/dispatch.h"

#include <gtest/gtest.h>

namespace corvane::dispatch {
namespace {

const std::string reminder =
    "Remember: output ONLY the file content. No Markdown code fence, no commentary, no leading or trailing prose.";

TEST(ContentContracts, EachProfileHasItsTitleLineAndOthersHaveNone) {
    const std::pair<const char*, const char*> titles[] = {
        {"revideo", "# Output contract — Revideo (code-based motion video)"},
        {"hyperframes", "# Output contract — hyperframes (kinetic-typography video)"},
        {"quarto", "# Output contract — quarto"},
        {"slidev", "# Output contract — slidev (rich, visual deck)"},
        {"excalidraw", "# Output contract — excalidraw"},
    };
    for (auto [profile, title] : titles) {
        auto contract = contract_for(profile);
        ASSERT_TRUE(contract) << profile;
        EXPECT_EQ(contract->substr(0, contract->find('\n')), title);
    }
    for (const char* other : {"Quarto", " slidev", "slidev ", ""}) {
        EXPECT_FALSE(contract_for(other));
        EXPECT_EQ(compose_message(other, {}, {}, {}, {}).error(),
                  std::string("no content contract for profile '") + other + "'");
    }
}

TEST(ContentCompose, WithoutOptionsItIsTaskContractAndReminder) {
    std::string contract(*contract_for("quarto"));
    while (!contract.empty() && contract.back() == '\n') contract.pop_back();
    EXPECT_EQ(*compose_message("quarto", std::string("  "), std::string("\n"), std::nullopt, std::string(" \t ")),
              "# Task\nProduce the file described by the output contract below. Return only the file's contents.\n\n" +
                  contract + "\n\n" + reminder);
}

TEST(ContentCompose, SectionsComeInTheirOrderWithTrimmedInputs) {
    auto prompt = *compose_message("slidev", std::string(" SOURCE "), std::string(" REFINE "), std::string(" OPTIONS "),
                                   std::string(" RETRY "));
    const char* headings[] = {"# Task\n", "# Generation options (follow these)\nOPTIONS\n\n",
                              "# Source document (transform this into the output above)\nSOURCE\n\n",
                              "# Additional instructions\nREFINE\n\n",
                              "# Your previous attempt was INVALID — fix it\nRETRY\n"
                              "Produce the corrected file. Output ONLY the file content.\n\n"};
    size_t at = 0;
    for (const char* heading : headings) {
        size_t found = prompt.find(heading, at);
        ASSERT_NE(found, std::string::npos) << heading;
        at = found;
    }
    EXPECT_TRUE(prompt.ends_with("\n\n" + reminder));
}

TEST(ContentCompose, SourceIsCutAt24000Characters) {
    const std::string marker = "[… source truncated to fit the context window — work from what is shown above …]";
    std::string exact;
    for (int i = 0; i < 24000; ++i) exact += "é";
    auto whole = *compose_message("quarto", "  " + exact + "  ", {}, {}, {});
    EXPECT_NE(whole.find("\n" + exact + "\n\n"), std::string::npos);
    EXPECT_EQ(whole.find(marker), std::string::npos);

    auto cut = *compose_message("quarto", exact + "¤", {}, {}, {});
    EXPECT_NE(cut.find("\n" + exact + "\n\n" + marker + "\n\n"), std::string::npos);
    EXPECT_EQ(cut.find("¤"), std::string::npos);
}

}  // namespace
}  // namespace corvane::dispatch
