#include "engine/core/output_styles.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.hpp"

namespace ostrel::core::output_styles {
namespace {

void write_style_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(OutputStylesTest, BuiltInStyles) {
    const auto& styles = builtin_styles();
    std::vector<std::string> names;
    for (const auto& s : styles)
        names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"default", "concise", "explanatory", "learning", "caveman",
                                               "rocky"}));
    EXPECT_TRUE(styles[0].prompt.empty());
    EXPECT_EQ(styles[3].description, "Pedagogical mode — explains patterns and decisions.");
    EXPECT_TRUE(
        styles[4].prompt.starts_with("OUTPUT STYLE: Concise. You are still a fully capable coding assistant. "
                                     "Give complete, correct answers. "
                                     "Just use fewer words."));
    EXPECT_TRUE(styles[5].prompt.starts_with("OUTPUT STYLE: You speak like Rocky, the Eridian alien"));
    EXPECT_TRUE(styles[5].prompt.ends_with("Good good good after fix.\""));
    EXPECT_EQ(find_style(styles, "Concise"), nullptr);
}

TEST(OutputStylesTest, UserFilesLoadSortedAndNeverReplaceBuiltIns) {
    tolm::testing::TempDir home;
    const auto dir = home.path() / "output-styles";
    EXPECT_EQ(all_styles(home.path()).size(), 6u);  // no directory yet
    std::filesystem::create_directories(dir);
    write_style_file(dir / "terse.md", "# Terse\r\nShort answers.\n\nAnswer in one line.\n");
    write_style_file(dir / "x.md", "###\n");
    write_style_file(dir / "y.json", R"({"name":"","label":"Y","description":"d","prompt":"p","extra":1})");
    write_style_file(dir / "arr.json", R"(["b","B","d","p"])");
    write_style_file(dir / "concise.json",
                     R"({"name":"concise","label":"Mine","description":"d","prompt":"mine"})");
    write_style_file(dir / "B.json", R"({"name":"B","label":"L","description":"d","prompt":"p"})");
    write_style_file(dir / "a.json", R"({"name":"a","label":"L","description":"d","prompt":"p"})");
    for (const char* skipped : {R"({"name":"np","label":"L","description":"d"})",
                                R"({"name":"dup","name":"dup","label":"L","description":"d","prompt":"p"})",
                                R"({"name":"num","label":1,"description":"d","prompt":"p"})", "not json"})
        write_style_file(
            dir / (std::string("bad") + std::to_string(std::hash<std::string>{}(skipped) % 1000) + ".json"),
            skipped);
    write_style_file(dir / "Notes.MD", "# Notes\n");
    write_style_file(dir / "style.txt", "# Txt\n");
    write_style_file(dir / "latin.md", "# L\xe9\n");

    const auto loaded = load_output_styles_dir(dir);
    std::vector<std::string> names;
    for (const auto& s : loaded)
        names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "concise", "terse", "x", "y"}));
    EXPECT_EQ(*find_style(loaded, "terse"),
              (OutputStyleDef{"terse", "Terse", "Short answers.", "Answer in one line."}));
    EXPECT_EQ(find_style(loaded, "x")->label, "x");
    EXPECT_EQ(find_style(loaded, "y")->label, "Y");

    const auto all = all_styles(home.path());
    EXPECT_EQ(all.size(), 13u);
    EXPECT_EQ(find_style(all, "concise")->label, "Concise");

    // The configuration resolves its style name through the same catalogue.
    EXPECT_EQ(style_catalog().all_styles(home.path()).back().name, "y");
}

}  // namespace
}  // namespace ostrel::core::output_styles
