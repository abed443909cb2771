#include "engine/api/markup_dsml.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;

const std::string kWideOpen =
    "<\xEF\xBD\x9C"
    "DSML\xEF\xBD\x9C"
    "function_calls>";
const std::string kWideClose =
    "</\xEF\xBD\x9C"
    "DSML\xEF\xBD\x9C"
    "function_calls>";
const std::string kWide =
    "\xEF\xBD\x9C"
    "DSML\xEF\xBD\x9C";

std::string wide_invoke(const std::string& name, const std::string& params) {
    return "<" + kWide + "invoke name=\"" + name + "\">" + params + "</" + kWide + "invoke>";
}
std::string wide_param(const std::string& attrs, const std::string& value) {
    return "<" + kWide + "parameter " + attrs + ">" + value + "</" + kWide + "parameter>";
}

// Joins adjacent text segments so tests don't depend on where the parser chose to cut.
std::vector<DsmlSegment> normalise(const std::vector<DsmlSegment>& in) {
    std::vector<DsmlSegment> out;
    for (const auto& s : in) {
        if (auto* t = std::get_if<std::string>(&s)) {
            if (t->empty())
                continue;
            if (!out.empty())
                if (auto* prev = std::get_if<std::string>(&out.back())) {
                    *prev += *t;
                    continue;
                }
        }
        out.push_back(s);
    }
    return out;
}

std::vector<DsmlSegment> run(const std::vector<std::string>& pieces) {
    DsmlStreamParser parser;
    std::vector<DsmlSegment> out;
    for (const auto& p : pieces)
        parser.push(p, out);
    parser.finish(out);
    return normalise(out);
}

std::vector<DsmlSegment> run_bytewise(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return run(pieces);
}

TEST(DsmlStreamParser, WorkedExampleWholeAndSplitAtEveryByte) {
    std::string text = "I will read it. " + kWideOpen + "\n" +
                       wide_invoke("Read", wide_param("name=\"path\"", "/tmp/读我.txt")) + "\n" + kWideClose +
                       " done";
    std::vector<DsmlSegment> expected{std::string("I will read it. "),
                                      DsmlToolCall{"Read", json{{"path", "/tmp/读我.txt"}}},
                                      std::string(" done")};
    EXPECT_EQ(run({text}), expected);
    EXPECT_EQ(run_bytewise(text), expected);
}

TEST(DsmlStreamParser, HoldsBackOnlyPossibleTagBeginnings) {
    DsmlStreamParser parser;
    std::vector<DsmlSegment> out;
    parser.push("hello <\xEF\xBD", out);  // first bytes of the full-width row
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<std::string>(out[0]), "hello ");
    parser.push(
        "\x9C"
        "x",
        out);  // refuted
    EXPECT_EQ(normalise(out), (std::vector<DsmlSegment>{std::string("hello <\xEF\xBD\x9Cx")}));

    out.clear();
    parser.push("a <", out);
    parser.push("b plain", out);
    EXPECT_EQ(normalise(out), (std::vector<DsmlSegment>{std::string("a <b plain")}));
}

TEST(DsmlStreamParser, EarliestOpeningTagWins) {
    std::string text = R"(x<|tool_call|>{"name":"A","arguments":{"k":1}}</|tool_call|>y<|DSML|tool_calls>)"
                       R"(<|DSML|invoke name="B"></|DSML|invoke></|DSML|tool_calls>)";
    EXPECT_EQ(run({text}), (std::vector<DsmlSegment>{std::string("x"), DsmlToolCall{"A", json{{"k", 1}}},
                                                     std::string("y"), DsmlToolCall{"B", json::object()}}));
}

TEST(DsmlStreamParser, MarkupParameterValues) {
    std::string params = wide_param("name=\"n\"", "42") + wide_param("name=\"s\" string=\"TRUE\"", "42") +
                         wide_param("name=\"raw\"", "  not json ") + wide_param("name=\"\"", "[1,2]") +
                         wide_param("name=\"n\"", "7");
    auto got = run({kWideOpen + wide_invoke("T", params) + kWideClose});
    EXPECT_EQ(got,
              (std::vector<DsmlSegment>{DsmlToolCall{
                  "T", json{{"n", 7}, {"s", "42"}, {"raw", "  not json "}, {"", json::array({1, 2})}}}}));
}

TEST(DsmlStreamParser, MalformedEnvelopesComeOutAsText) {
    struct Case {
        const char* what;
        std::string envelope;
    };
    std::vector<Case> cases{
        {"text between invokes",
         kWideOpen + wide_invoke("A", "") + " stray " + wide_invoke("B", "") + kWideClose},
        {"invoke without name", kWideOpen + "<" + kWide + "invoke>" + "</" + kWide + "invoke>" + kWideClose},
        {"invoke with empty name", kWideOpen + wide_invoke("", "") + kWideClose},
        {"no invoke", kWideOpen + "  " + kWideClose},
        {"empty JSON array", "<|tool_call|>[]</|tool_call|>"},
        {"JSON without name", R"(<|DSML|>{"arguments":{}}</|DSML|>)"},
        {"arguments not an object", R"(<|DSML|>{"name":"a","arguments":"[1]"}</|DSML|>)"},
    };
    for (const auto& c : cases) {
        tolm::base::log::ScopedCapture logs;
        EXPECT_EQ(run({"pre " + c.envelope}), (std::vector<DsmlSegment>{std::string("pre " + c.envelope)}))
            << c.what;
        EXPECT_TRUE(logs.contains("malformed DeepSeek DSML tool-call envelope; emitting it as plain text"))
            << c.what;
    }
}

TEST(DsmlStreamParser, JsonEnvelopes) {
    auto got =
        run({"<|tool_call|>[{\"name\":\"a\",\"parameters\":{\"x\":1}},"
             "{\"name\":\"b\",\"arguments\":\"{\\\"y\\\":2}\"}]</|tool_call|>"});
    EXPECT_EQ(got, (std::vector<DsmlSegment>{DsmlToolCall{"a", json{{"x", 1}}},
                                             DsmlToolCall{"b", json{{"y", 2}}}}));
    // Repaired: a trailing comma and a raw line feed inside a string.
    got = run({"<|DSML|>{\"name\":\"w\",\"arguments\":{\"t\":\"l1\nl2\",},}</|DSML|>"});
    EXPECT_EQ(got, (std::vector<DsmlSegment>{DsmlToolCall{"w", json{{"t", "l1\nl2"}}}}));
}

TEST(DsmlStreamParser, ReopenedAndUnclosedEnvelopes) {
    {
        tolm::base::log::ScopedCapture logs;
        std::string first = "<|tool_call|>{\"name\":";
        auto got = run({first + "<|tool_call|>{\"name\":\"ok\"}</|tool_call|>"});
        EXPECT_EQ(got, (std::vector<DsmlSegment>{std::string(first), DsmlToolCall{"ok", json::object()}}));
        EXPECT_TRUE(logs.contains("unterminated DeepSeek DSML tool-call envelope followed by a new one"));
    }
    {
        tolm::base::log::ScopedCapture logs;
        std::string open = "a " + kWideOpen + wide_invoke("X", "");
        EXPECT_EQ(run({open}), (std::vector<DsmlSegment>{open}));
        EXPECT_TRUE(logs.contains("DeepSeek DSML tool-call envelope still open at end of stream"));
    }
}

TEST(DsmlHelpers, SplitTagAndToolCallFromJson) {
    auto tag = split_tag(R"(<|DSML|invoke  name = "x"  b="" >rest)", "<|DSML|invoke");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->attributes, (std::vector<std::pair<std::string, std::string>>{{"name", "x"}, {"b", ""}}));
    EXPECT_EQ(tag->rest, "rest");
    for (const char* bad : {"<|DSML|invokex>", "<|DSML|invoke name=\"x\"", "<|DSML|invoke name=x>",
                            "<|DSML|invoke a b=\"1\">", "<|DSML|invoke"})
        EXPECT_FALSE(split_tag(bad, "<|DSML|invoke")) << bad;

    EXPECT_FALSE(tool_call_from_json(json{{"name", ""}}));
    EXPECT_FALSE(tool_call_from_json(json::array()));
    EXPECT_FALSE(tool_call_from_json(json{{"name", "a"}, {"arguments", 3}}));
    EXPECT_EQ(*tool_call_from_json(json{{"name", "a"}}), (DsmlToolCall{"a", json::object()}));
}

TEST(ExtractToolCallsFromBlocks, RewritesTextBlocks) {
    using core::ContentBlock;
    std::vector<ContentBlock> blocks{ContentBlock::text("<|tool_call|>{\"name\":\"A\"}</|tool_call|>"),
                                     ContentBlock(ContentBlock::Thinking{"t", "s"}),
                                     ContentBlock::text("keep")};
    EXPECT_TRUE(extract_tool_calls_from_blocks(blocks));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], ContentBlock(ContentBlock::Thinking{"t", "s"}));
    EXPECT_EQ(blocks[1], ContentBlock::text("keep"));
    const auto* use = blocks[2].get_if<ContentBlock::ToolUse>();
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->name, "A");
    EXPECT_EQ(use->input, json::object());
    ASSERT_EQ(use->id.size(), 37u);
    EXPECT_EQ(use->id.substr(0, 5), "call_");
    EXPECT_EQ(use->id.find_first_not_of("0123456789abcdef", 5), std::string::npos);

    std::vector<ContentBlock> plain{ContentBlock::text("no calls here")};
    EXPECT_FALSE(extract_tool_calls_from_blocks(plain));
    EXPECT_EQ(plain, (std::vector<ContentBlock>{ContentBlock::text("no calls here")}));
}

}  // namespace
}  // namespace ostrel::api
