/*
 * Checks the tool registry, the result type and the tool wrapper through two small tools defined
 * here: one that echoes its input and one that wraps another and changes its description. The
 * first test compares the tools that get built with the table of names and answers, then installs
 * a replacement and builds the list again. The other two follow a result through its builder
 * calls, and a wrapped tool from its owner list into the catalogue. Order matters in the first
 * test, because an install changes what later calls to all_tools build from.
 */
#include "engine/tools/tool.hpp"

#include <gtest/gtest.h>

#include <set>

#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {
namespace {

// Carries the name of a table entry, so it can be installed in that place. Its output is the
// compact dump of its input, which lets a test see exactly what reached execute.
class EchoTool final : public Tool {
  public:
    std::string name() const override { return "Read"; }
    std::string description() const override { return "echo"; }
    PermissionLevel permission_level() const override { return PermissionLevel::Privileged; }
    bool self_gates() const override { return true; }
    bool advanced() const override { return true; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    ToolResult execute(nlohmann::json input, const ToolContext&) const override {
        return ToolResult::success(input.dump());
    }
};

// Overrides the description alone, so whatever else a test reads from it has to come through
// WrappedTool from the inner tool.
class EnglishTool final : public WrappedTool {
  public:
    using WrappedTool::WrappedTool;
    std::string description() const override { return "in English: " + inner().description(); }
};

TEST(ToolRegistry, TableAndBuiltTools) {
    const auto table = builtin_tool_table();
    // Stops the test on a mismatch, since the fixed indexes below, up to 41, would otherwise read
    // past the end.
    ASSERT_EQ(table.size(), 43u);
    std::set<std::string_view> names;
    for (const auto& e : table)
        names.insert(e.name);
    // A set drops duplicates, so an equal count proves that no name occurs twice.
    EXPECT_EQ(names.size(), 43u);
    EXPECT_EQ(table[0].name, "Bash");
    EXPECT_EQ(table[41].name, "monitor");
    EXPECT_EQ(table[39].name, "mcp__auth");

    // The file and shell tools of this library come in registry order with the table's answers, and
    // to_definition repeats the tool's own three answers.
    const auto tools = all_tools();
    std::vector<std::string> built;
    for (const auto& t : tools) {
        built.push_back(t->name());
        const auto entry =
            std::find_if(table.begin(), table.end(), [&](auto& e) { return e.name == t->name(); });
        // Has to be an ASSERT: entry is dereferenced next, and the end iterator must not be.
        ASSERT_NE(entry, table.end());
        EXPECT_EQ(t->permission_level(), entry->level) << t->name();
        EXPECT_EQ(t->self_gates(), entry->self_gates) << t->name();
        EXPECT_FALSE(t->advanced());
        const auto def = t->to_definition();
        EXPECT_EQ(def.name, t->name());
        EXPECT_EQ(def.description, t->description());
        EXPECT_EQ(def.input_schema, t->input_schema());
    }
    EXPECT_EQ(built,
              (std::vector<std::string>{"Bash", "Read", "Edit", "Write", "BatchEdit", "ApplyPatch", "Glob",
                                        "Grep", "NotebookEdit", "PowerShell", "Sleep", "REPL", "monitor"}));

    // A family from another library fills its place; a name outside the table is refused.
    EXPECT_TRUE(install_builtin_tool("Read", [] { return std::make_unique<EchoTool>(); }));
    EXPECT_FALSE(install_builtin_tool("NoSuchTool", [] { return std::make_unique<EchoTool>(); }));
    const auto with_read = all_tools();
    ASSERT_GE(with_read.size(), 2u);
    EXPECT_EQ(with_read[1]->name(), "Read");
    // Both lists are alive while the pointers are compared, so an address cannot have been reused
    // and a difference means two objects.
    EXPECT_NE(with_read[1].get(), all_tools()[1].get());  // every call builds fresh objects
}

TEST(ToolResult, ConstructorsAndMetadata) {
    auto ok = ToolResult::success("");
    EXPECT_EQ(ok.content, "");
    EXPECT_FALSE(ok.is_error);
    EXPECT_FALSE(ok.metadata);
    auto failed = ToolResult::error("boom");
    failed.blocks.push_back(core::ContentBlock::text("b"));
    // The second call replaces the metadata instead of merging: after a=1 and then b=2, b alone is
    // left. Text, error flag and blocks survive the moves.
    auto tagged = std::move(failed).with_metadata({{"a", 1}}).with_metadata({{"b", 2}});
    EXPECT_EQ(tagged.metadata, (nlohmann::json{{"b", 2}}));
    EXPECT_EQ(tagged.content, "boom");
    EXPECT_TRUE(tagged.is_error);
    EXPECT_EQ(tagged.blocks.size(), 1u);
}

TEST(ToolRegistry, WrappersForwardLevelAndFlagsAndTheCatalogueLabels) {
    ToolList tools;
    // The list owns the wrapper, which is handed the echo tool; the reference taken below is good
    // while the list keeps this element.
    tools.push_back(std::make_unique<EnglishTool>(std::make_unique<EchoTool>()));
    const auto& wrapped = *tools[0];
    EXPECT_EQ(wrapped.description(), "in English: echo");
    EXPECT_EQ(wrapped.permission_level(), PermissionLevel::Privileged);
    EXPECT_TRUE(wrapped.self_gates());
    EXPECT_TRUE(wrapped.advanced());
    EXPECT_EQ(wrapped.execute({{"x", 1}}, ToolContext{}).content, R"({"x":1})");

    const auto catalogue = tool_catalogue(tools);
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].permission_label, "execute");  // levels above execute are labelled execute
    EXPECT_EQ(catalogue[0].input_schema, (nlohmann::json{{"type", "object"}}));
    EXPECT_EQ(permission_label(PermissionLevel::None), "none");
    EXPECT_EQ(permission_label(PermissionLevel::ReadOnly), "read_only");
    EXPECT_EQ(permission_label(PermissionLevel::Write), "write");
    EXPECT_EQ(permission_label(PermissionLevel::Elevated), "execute");
}

}  // namespace
}  // namespace ostrel::tools
