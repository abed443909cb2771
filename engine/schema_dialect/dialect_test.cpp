/*
 * Checks the schema rewriting and the learning of quirks from provider errors. The DialectTest
 * cases hand the quirks in directly and touch no file. The QuirksTest cases use a fixture that
 * points the store at a temporary path and drops the process-wide cache before and after each
 * test; several drop it again midway to see what really reached the disk.
 */
#include "engine/schema_dialect/dialect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/utf8.hpp"
#include "engine/schema_dialect/quirks.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::schema_dialect {
namespace {

using nlohmann::json;

// Goes through apply_with_quirks instead of normalize, so quirks stored on the machine cannot
// influence a result. The provider must have a dialect, because the spec is dereferenced after the
// expectation whether or not it held.
json rewrite(std::string_view provider, const json& schema, const LearnedQuirks& learned = {}) {
    auto spec = schema_dialect_map::spec_for(provider);
    EXPECT_TRUE(spec) << provider;
    return dialect::apply_with_quirks(schema, *spec, learned);
}

// Without a dialect the tools come back equal, unknown keyword and format included. "OpenAI" is in
// the list because ids are case-sensitive, and "google" shows that a spec's name can differ from
// the id that found it.
TEST(DialectTest, ProvidersWithoutDialectKeepTools) {
    const std::vector<core::ToolDefinition> tools = {{"t", "d", json{{"format", "uri"}, {"foo", 1}}}};
    EXPECT_EQ(schema_dialect_map::filter_tools("deepseek", tools), tools);
    EXPECT_EQ(schema_dialect_map::filter_tools("OpenAI", tools), tools);
    EXPECT_EQ(schema_dialect_map::spec_for("google")->name, "gemini");
}

// Each row gives a provider, an input and the exact result, so a keyword that is wrongly kept
// fails a row just as one that is wrongly dropped does.
TEST(DialectTest, Rewrites) {
    struct Case {
        const char* provider;
        json in;
        json want;
    };
    const json str = {{"type", "string"}};
    // In nlohmann's brace syntax, a list whose elements are all pairs starting with a string
    // becomes an object, and anything else an array. That is why a combiner with a single branch
    // needs an extra pair of braces. In the openrouter row, "a" stays an integer because the root
    // comes first, "b" is not required because it was only required inside anyOf, and "zz" is
    // pruned because no property has that name.
    const Case cases[] = {
        // "anyOf" branches first, then "oneOf" written as "anyOf".
        {"openai",
         {{"anyOf", {str, str}}, {"oneOf", {{{"type", "null"}}}}},
         {{"anyOf", {str, str, {{"type", "null"}}}}}},
        {"gemini", {{"const", "x"}}, {{"enum", {"x"}}}},
        {"gemini", {{"const", "x"}, {"enum", {"a", "b"}}}, {{"enum", {"a", "b"}}}},
        {"openai", {{"format", "uri"}}, json::object()},
        {"openai", {{"format", "email"}}, {{"format", "email"}}},
        {"anthropic", {{"type", "string"}, {"format", "uri"}}, {{"type", "string"}, {"format", "uri"}}},
        {"anthropic", {{"type", "string"}, {"format", 5}}, {{"type", "string"}}},
        {"gemini",
         {{"type", {"string", "null"}}, {"nullable", true}},
         {{"type", {"string", "null"}}, {"nullable", true}}},
        {"openai",
         {{"$ref", "#/$defs/a"}, {"$defs", {{"a", {{"type", "string"}, {"$comment", "c"}}}}}},
         {{"$ref", "#/$defs/a"}, {"$defs", {{"a", {{"type", "string"}}}}}}},
        {"gemini", {{"$ref", "#/x"}, {"definitions", {{"a", str}}}, {"title", "t"}}, {{"title", "t"}}},
        {"openai",
         {{"type", "object"}, {"additionalProperties", false}},
         {{"type", "object"}, {"additionalProperties", false}}},
        {"gemini", {{"examples", {1}}, {"example", 1}, {"additionalProperties", false}}, {{"example", 1}}},
        {"anthropic", {{"type", "string"}, {"$comment", "c"}}, {{"type", "string"}, {"$comment", "c"}}},
        {"anthropic", json::object(), {{"type", "object"}, {"properties", json::object()}}},
        {"anthropic", true, {{"type", "object"}, {"properties", json::object()}}},
        {"openai", json::object(), json::object()},
        // Root combiners: union of properties, the root's own first; required only from allOf.
        {"openrouter",
         {{"properties", {{"a", {{"type", "integer"}}}}},
          {"anyOf",
           {{{"properties", {{"a", str}, {"b", str}}}, {"required", {"b"}}}, {{"properties", {{"c", str}}}}}},
          {"allOf", {{{"required", {"a", "zz"}}}}}},
         {{"type", "object"},
          {"properties", {{"a", {{"type", "integer"}}}, {"b", str}, {"c", str}}},
          {"required", {"a"}}}},
        {"antigravity",
         {{"description", "d"}, {"anyOf", {str, {{"type", "null"}}}}},
         {{"type", "string"}, {"description", "d"}}},
        {"antigravity",
         {{"type", "object"}, {"properties", {{"p", {{"anyOf", {true, str}}, {"description", "lost"}}}}}},
         {{"type", "object"}, {"properties", {{"p", true}}}}},
        {"bedrock",
         {{"properties", {{"a", str}}}, {"required", {"a", "gone"}}},
         {{"properties", {{"a", str}}}, {"required", {"a"}}}},
        {"bedrock", {{"properties", {{"a", str}}}, {"required", {"gone"}}}, {{"properties", {{"a", str}}}}},
        {"bedrock", {{"required", {"gone"}}}, {{"required", {"gone"}}}},
        // allOf folded into one object: first branch's type, both property sets (earlier wins), both
        // required.
        {"openai",
         {{"allOf",
           {{{"type", "object"}, {"properties", {{"a", str}}}, {"required", {"a"}}},
            {{"type", "array"},
             {"properties", {{"a", {{"type", "integer"}}}, {"b", str}}},
             {"required", {"b"}}}}}},
         {{"type", "object"}, {"properties", {{"a", str}, {"b", str}}}, {"required", {"a", "b"}}}},
    };
    for (const auto& c : cases) {
        const json got = rewrite(c.provider, c.in);
        // Dumps both schemas on failure, since the table rows carry no names of their own.
        EXPECT_TRUE(got == c.want) << c.provider << " " << c.in.dump() << " -> " << got.dump();
    }
}

// Three of the four learned keywords are load-bearing and must survive; only "minimum" goes. The
// format "email" is on openai's own list, so its removal can come only from the learned quirks.
TEST(DialectTest, LearnedQuirks) {
    const LearnedQuirks learned{{"type", "required", "description", "minimum"}, {"email"}};
    const json in = {{"type", "object"},
                     {"description", "d"},
                     {"minimum", 1},
                     {"properties", {{"a", {{"type", "string"}, {"format", "email"}}}}},
                     {"required", {"a"}}};
    const json want = {{"type", "object"},
                       {"description", "d"},
                       {"properties", {{"a", {{"type", "string"}}}}},
                       {"required", {"a"}}};
    const json got = rewrite("openai", in, learned);
    EXPECT_TRUE(got == want) << got.dump();
}

TEST(DialectTest, DeepNestingIsCut) {
    json schema = {{"type", "string"}};
    // Each pass wraps the schema in one more object, which puts the string 200 property levels
    // down.
    for (int i = 0; i < 200; ++i)
        schema = {{"type", "object"}, {"properties", {{"p", schema}}}};
    const json out = rewrite("openai", schema);
    const json* node = &out;
    std::size_t levels = 0;
    // The root is at depth 0 and each property adds one, so the object at depth 64 is the last one
    // kept and its "p" is the {} that ends this loop, after 65 levels. The contains check is
    // needed because operator[] on a const json must not be given a missing key.
    while (node->contains("properties")) {
        node = &(*node)["properties"]["p"];
        ++levels;
    }
    EXPECT_LT(levels, 200u);
    EXPECT_TRUE(*node == json::object()) << node->dump();
}

// Gives each test a store of its own. The "q" directory is not created here, so a test that
// records something also shows that saving makes the missing parent directory.
class QuirksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = home_.path() / "q" / "schema-quirks.json";
        setenv("OSTREL_SCHEMA_QUIRKS_PATH", path_.c_str(), 1);
        // The path is set before the cache is dropped, so whatever is loaded next comes from the
        // temporary store.
        quirks::reset_cache_for_tests();
    }
    void TearDown() override {
        unsetenv("OSTREL_SCHEMA_QUIRKS_PATH");
        quirks::reset_cache_for_tests();
    }
    tolm::testing::TempHome home_;
    std::filesystem::path path_;
};

// Separates three outcomes: no value when the text is not a schema error, an empty SchemaRejection
// when it is one but names nothing to strip, and a filled one otherwise. A keyword named twice is
// reported once, and "Unknown name" alone, without the "Cannot find field" part, is not enough to
// count.
TEST_F(QuirksTest, Classification) {
    using rejection::classify;
    struct Case {
        std::string text;
        std::optional<SchemaRejection> want;
    };
    const Case cases[] = {
        {"Cannot find field. Unknown name \"exclusiveMinimum\" at x; Unknown name \"exclusiveMinimum\" at y",
         SchemaRejection{{"exclusiveMinimum"}, std::nullopt, std::nullopt}},
        {"Unknown name \"foo\"", std::nullopt},
        {R"({"message":"Invalid schema for function \"get_weather\": \"uri\" is not a valid format"})",
         SchemaRejection{{}, "uri", "get_weather"}},
        {"'uri' is not a valid format", SchemaRejection{{}, "uri", std::nullopt}},
        {"'patternProperties' is not permitted",
         SchemaRejection{{"patternProperties"}, std::nullopt, std::nullopt}},
        {"some names are not defined in the schema properties",
         SchemaRejection{{"required"}, std::nullopt, std::nullopt}},
        {"schema must have a 'type' key", SchemaRejection{}},
        {"tools.0.input_schema: JSON Schema draft 2020-12 violated",
         SchemaRejection{{"anyOf"}, std::nullopt, std::nullopt}},
        {"rate limited", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify(c.text), c.want) << c.text;
    // The upper-case text shows that the match does not depend on the case used by the provider.
    EXPECT_TRUE(rejection::is_schema_error("INVALID_FUNCTION_PARAMETERS"));
    EXPECT_FALSE(rejection::is_schema_error("overloaded"));
}

// Follows one rejected format from the error text to the stored file and back.
TEST_F(QuirksTest, LearningRoundTrip) {
    const auto openai = *schema_dialect_map::spec_for("openai");
    const std::string text = "Invalid schema for function 'search': 'uri' is not a valid format";
    auto first = recover_from_error(text, openai);
    EXPECT_EQ(first.kind, RecoveryOutcome::Kind::Learned);
    EXPECT_EQ(first.message,
              "provider `openai` rejected format `uri` (from tool `search`); stripping it and retrying, and "
              "remembering it for future requests");
    EXPECT_TRUE(normalize({{"format", "uri"}}, openai) == json::object());

    // The same error a second time means that stripping did not help, so the message has to say so
    // instead of promising another retry.
    auto again = recover_from_error(text, openai);
    EXPECT_EQ(
        again.message,
        "provider `openai` rejected uri again after it was already being stripped, so the construct is not "
        "what actually failed");

    // The file survives a fresh process (cache dropped) and keeps its layout.
    ASSERT_TRUE(quirks::record("openai", "minimum", std::nullopt));
    quirks::reset_cache_for_tests();
    EXPECT_EQ(quirks::learned_for("openai"), (LearnedQuirks{{"minimum"}, {"uri"}}));
    // Compares the file byte for byte: two-space indent, keywords ahead of formats although sorted
    // keys would put them the other way round, and no newline at the end.
    std::ifstream in(path_);
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(
        saved,
        "{\n  \"dialects\": {\n    \"openai\": {\n      \"rejected_keywords\": [\n        \"minimum\"\n      "
        "],\n      \"rejected_formats\": [\n        \"uri\"\n      ]\n    }\n  }\n}");
}

// Covers errors that lead to no new quirk or only to a partial one, and the messages that explain
// them.
TEST_F(QuirksTest, DiagnosedOutcomes) {
    const auto gemini = *schema_dialect_map::spec_for("gemini");
    auto load_bearing =
        recover_from_error("Cannot find field: Unknown name \"minimum\", Unknown name \"type\"", gemini);
    EXPECT_EQ(load_bearing.kind, RecoveryOutcome::Kind::Diagnosed);
    EXPECT_NE(load_bearing.message.find("load-bearing keyword `type`"), std::string::npos);
    // The load-bearing "type" makes the outcome Diagnosed, yet "minimum" from the same text is
    // still learned.
    EXPECT_EQ(quirks::learned_for("gemini").keywords, std::vector<std::string>{"minimum"});

    EXPECT_EQ(recover_from_error("must have a 'type' key", gemini).message,
              "provider `gemini` reported a schema error naming no actionable construct");
    EXPECT_EQ(
        recover_from_error("Invalid_Function_Parameters", gemini).message,
        "provider `gemini` rejected the tool schemas but did not name the construct; the raw error is the "
        "only diagnostic available");
    EXPECT_EQ(recover_from_error("timeout", gemini).kind, RecoveryOutcome::Kind::NotSchemaError);

    EXPECT_FALSE(schema_dialect_map::recover_description("deepseek", "'x' is not permitted"));
    EXPECT_TRUE(schema_dialect_map::recover_description("google", "'maxItems' is not permitted"));
    // "google" resolves to the gemini spec, so its quirk joins the one learned above, in the order
    // of learning.
    EXPECT_EQ(quirks::learned_for("gemini").keywords, (std::vector<std::string>{"minimum", "maxItems"}));
}

TEST_F(QuirksTest, InvalidUtf8FromAnErrorBodyIsLearnedLossilyAndLaterRecordsStillSave) {
    // The UTF-8 bytes of U+FFFD, the replacement character that stands in for each bad byte.
    const std::string replaced = "\xEF\xBF\xBD";
    auto learned = schema_dialect_map::recover_description("openai", "'ur\xffi' is not a valid format");
    ASSERT_TRUE(learned);
    EXPECT_TRUE(tolm::base::utf8::is_valid(*learned));
    EXPECT_NE(learned->find("format `ur" + replaced + "i`"), std::string::npos) << *learned;
    // The byte 0xC3 opens a two-byte sequence that never finishes, a different kind of damage from
    // the 0xFF above, which cannot occur in UTF-8 at all.
    EXPECT_TRUE(quirks::record("openai", std::string_view("min\xc3"), std::nullopt));
    // A clean keyword recorded after the two damaged names shows that they do not block later
    // saves.
    EXPECT_TRUE(quirks::record("openai", "pattern", std::nullopt));

    quirks::reset_cache_for_tests();  // what reached the file
    EXPECT_EQ(quirks::learned_for("openai"),
              (LearnedQuirks{{"min" + replaced, "pattern"}, {"ur" + replaced + "i"}}));
}

TEST_F(QuirksTest, UnreadableFileCountsAsEmptyAndIsReplaced) {
    // An ofstream does not create directories, so the parent has to exist before the broken file
    // can be written.
    std::filesystem::create_directories(path_.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next line reads it.
    std::ofstream(path_) << "{not json";
    EXPECT_EQ(quirks::learned_for("openai"), LearnedQuirks{});
    EXPECT_TRUE(quirks::record("openai", "pattern", std::nullopt));
    EXPECT_EQ(quirks::load_file(path_).dialects.at("openai").rejected_keywords,
              std::vector<std::string>{"pattern"});

    // A repeated key makes the whole file count as empty, even though the first "a" holds a usable
    // entry.
    std::ofstream(path_) << R"({"dialects":{"a":{"rejected_keywords":["k"]},"a":{}}})";
    EXPECT_EQ(quirks::load_file(path_), QuirkFile{});
}

// Checks where the store lives when the fixture's own path is out of the way.
TEST_F(QuirksTest, StorePathRules) {
    unsetenv("OSTREL_SCHEMA_QUIRKS_PATH");
    setenv("OSTREL_SCHEMA_QUIRKS_PATH", "", 1);
    setenv("OSTREL_HOME", "", 1);
    EXPECT_EQ(quirks::store_path(), std::filesystem::path("schema-quirks.json"));
    // With the variable gone the path falls back to .ostrel under the home directory, here the
    // temporary one. It also leaves the variable unset for the tests that follow, as TearDown
    // clears only the quirks path.
    unsetenv("OSTREL_HOME");
    EXPECT_EQ(quirks::store_path(), home_.path() / ".ostrel" / "schema-quirks.json");
}

}  // namespace
}  // namespace ostrel::schema_dialect
