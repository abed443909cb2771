// The loop's pure parts: history repair, the tool-result budget, the compaction texts and measures, the hook
// permission wrappers, the vendor request options.
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "engine/api/registry.hpp"
#include "engine/core/output_styles.hpp"
#include "engine/query/compact.hpp"
#include "engine/query/compaction.hpp"
#include "engine/query/hook_points.hpp"
#include "engine/query/output_styles.hpp"
#include "engine/query/prompt.hpp"
#include "engine/query/route.hpp"
#include "engine/query/sanitize.hpp"
#include "engine/query/stream_map.hpp"
#include "engine/query/tool_results.hpp"
#include "engine/tools/tasks/todo_write.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

using core::ContentBlock;
using core::Message;

// Makes a tool call in which only the id varies. The tool name and the empty input are fixed,
// because the pairing of calls with results is tested by id alone.
ContentBlock use(std::string id) {
    return ContentBlock(ContentBlock::ToolUse{std::move(id), "Read", nlohmann::json::object(), std::nullopt});
}
// Makes a genuine answer: its error flag is unset and its text is "ok", so shape() lists it by its
// bare id and never with the "synth:" mark.
ContentBlock result(std::string id) {
    return ContentBlock(ContentBlock::ToolResult{std::move(id), core::ToolResultContent("ok"), std::nullopt});
}
Message user_blocks(std::vector<ContentBlock> b) {
    return Message{core::Role::User, std::move(b), {}, {}, {}};
}

// The ids of the tool results of a message, "synth:" marking the stand-ins; texts as "text:...".
std::vector<std::string> shape(const Message& m) {
    std::vector<std::string> out;
    for (const auto& b : m.content_blocks()) {
        // A result is marked only when the error flag is set to true and the text matches exactly.
        // An unset flag compares unequal to true, so a real result, or an error with another text,
        // appears under its plain id.
        if (const auto* r = b.get_if<ContentBlock::ToolResult>())
            out.push_back(
                (r->is_error == true && r->content.text() == "[tool result unavailable]" ? "synth:" : "") +
                r->tool_use_id);
        else if (const auto* t = b.get_if<ContentBlock::Text>())
            out.push_back("text:" + t->text);
        else
            out.push_back(std::string(b.type()));
    }
    return out;
}

// Each case feeds a broken history to sanitize_history and compares the repaired messages through
// shape(). The size assertions stop the test before an index could reach past the end of the
// returned vector.
TEST(SanitizeTest, EveryCallIsAnsweredAndNoResultIsOrphaned) {
    // Calls A and B answered only for B: B then the stand-in for A.
    auto h =
        sanitize::sanitize_history({Message::assistant({use("A"), use("B")}), user_blocks({result("B")})});
    ASSERT_EQ(h.size(), 2u);
    // The order matters here: the real answer comes first and the synthesized one is appended,
    // although call A was made before call B.
    EXPECT_EQ(shape(h[1]), (std::vector<std::string>{"B", "synth:A"}));

    // A call last in the history gets a user message of stand-ins.
    h = sanitize::sanitize_history({Message::user("hi"), Message::assistant({use("A")})});
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(shape(h[2]), (std::vector<std::string>{"synth:A"}));

    // Two assistant messages in a row: the stand-in goes between them.
    h = sanitize::sanitize_history(
        {Message::assistant({use("A")}), Message::assistant({ContentBlock::text("x")})});
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].role, core::Role::User);

    // An orphan result alone is dropped; plain text after a call becomes a block after the stand-ins (the
    // Messages API wants a user message's tool results first).
    h = sanitize::sanitize_history({Message::user("q"), user_blocks({result("Z")})});
    // The orphan was the only block of its message, so the whole message goes and just "q" is
    // left; no empty user message remains.
    EXPECT_EQ(h.size(), 1u);
    h = sanitize::sanitize_history({Message::assistant({use("A")}), Message::user("continue")});
    EXPECT_EQ(shape(h[1]), (std::vector<std::string>{"synth:A", "text:continue"}));
    h = sanitize::sanitize_history(
        {Message::assistant({use("A"), use("B")}),
         user_blocks({ContentBlock::text("note"), result("B"), result("Z"), ContentBlock::text("more")})});
    // Traced: the input order is note, B, Z, more. B moves to the front, A gets its synthesized
    // answer, Z is dropped because no call has that id, and the two texts follow in their original
    // order.
    EXPECT_EQ(shape(h[1]), (std::vector<std::string>{"B", "synth:A", "text:note", "text:more"}));
    EXPECT_TRUE(sanitize::sanitize_history({}).empty());
}

TEST(ToolResultsTest, HistoryFormKeepsTheBudgetAndTheBlocks) {
    const std::string exact(64000, 'x');
    // The limit is inclusive: 64000 bytes pass unchanged under a limit of 64000, and one byte more
    // makes the text lose its middle and gain a note about the omission.
    EXPECT_EQ(tool_result_for_history(exact, {}, 64000).text(), exact);
    const auto cut = tool_result_for_history(exact + "y", {}, 64000).text();
    EXPECT_NE(cut.find("bytes omitted from the middle"), std::string::npos);
    // A limit of 0 means no limit, not an empty result: twice 64000 bytes come back whole.
    EXPECT_EQ(tool_result_for_history(exact + exact, {}, 0).text().size(), 128000u);
    // Multi-byte text is never cut inside a character.
    std::string wide;
    // The text is 30000 two-byte characters, 60000 bytes. The limit of 1001 is odd and so is no
    // whole number of these characters, which gives a cut made by byte count alone the chance to
    // split one.
    for (int i = 0; i < 30000; ++i)
        wide += "é";
    EXPECT_TRUE(tolm::base::utf8::is_valid(tool_result_for_history(wide, {}, 1001).text()));
    // An image result: an empty text block, then the image.
    const auto with_image = tool_result_for_history("", {ContentBlock(ContentBlock::Image{})}, 64000);
    // The form of the content changes once there is an image: it is a list of blocks and no longer
    // plain text. The text block is kept even when empty, so the image is at index 1 here.
    ASSERT_FALSE(with_image.is_text());
    EXPECT_EQ(with_image.blocks().size(), 2u);
    EXPECT_EQ(with_image.blocks()[0], ContentBlock::text(""));

    // An empty object and a null input are treated alike: neither adds the "with input" part to
    // the sentence.
    EXPECT_EQ(synthesize_permission_description("Glob", nlohmann::json::object()), "Run tool 'Glob'");
    EXPECT_EQ(synthesize_permission_description("Glob", nullptr), "Run tool 'Glob'");
    const auto long_desc = synthesize_permission_description("Glob", {{"pattern", std::string(500, 'p')}});
    // The input holds a 500-character pattern, and exactly 200 bytes of it may follow the fixed
    // prefix. As the total size is compared for equality, adding an ellipsis after the cut would
    // fail this check.
    EXPECT_EQ(long_desc.size(), std::string("Run tool 'Glob' with input: ").size() + 200);
}

TEST(CompactTextTest, EstimateSummaryCleaningAndValidation) {
    // These two values pin down the rounding. No single factor rounded down once gives both: 10
    // becoming 2 needs a factor below 0.3, while 12 becoming 4 needs at least a third. Changing
    // the order of the integer steps would break one of them.
    EXPECT_EQ(compact::tokens_for_weight(10), 2u);
    EXPECT_EQ(compact::tokens_for_weight(12), 4u);
    // An image block without any data still weighs 200 characters, so the estimate does not depend
    // on a payload being present.
    EXPECT_EQ(compact::estimate_block_chars(ContentBlock(ContentBlock::Image{})), 200u);
    const auto empty_prompt = compact::summary_prompt({}, std::nullopt);
    EXPECT_NE(empty_prompt.find(R"(original_messages="0" estimated_tokens="0")"), std::string::npos);

    // The analysis goes together with its content, the summary tags give way to the "Summary:"
    // heading, the indent before the first line is trimmed and the run of blank lines shrinks to
    // one.
    EXPECT_EQ(compact::format_compact_summary(
                  "<analysis>scratch</analysis>\n<summary>\n  ## Objective\n\n\n- x\n</summary>"),
              "Summary:\n## Objective\n\n- x");
    // Text without tags is kept but gets no heading. Windows line ends become plain newlines, and
    // three of them in a row shrink to two.
    EXPECT_EQ(compact::format_compact_summary("no tags\r\n\r\n\r\nsecond"), "no tags\n\nsecond");

    struct Case {
        std::string raw;
        std::optional<std::string> stop;
        std::uint64_t to_beat;
        // Empty means that the summary must be accepted; otherwise this is the full error text
        // expected.
        std::string error;
    };
    // The first row shows that a well-formed, short summary is still refused when the model
    // stopped at its output limit. Whitespace alone counts as empty. The third row fails only
    // because its bound is 3, and the last passes with a normal stop reason.
    const Case cases[] = {
        {"<summary>short</summary>", "max_tokens", 1000, "Compact summary was cut off at the output limit"},
        {"   \n  ", std::nullopt, 1000, "Compact summary was empty"},
        {"a summary that is much too long for what it replaces", std::nullopt, 3,
         "Compact summary is not shorter than the messages it replaces"},
        {"<summary>fine</summary>", "end_turn", 1000, ""},
    };
    for (const auto& c : cases) {
        auto r = compact::validate_summary(c.raw, c.stop, c.to_beat);
        if (c.error.empty())
            EXPECT_TRUE(r.ok()) << c.raw;
        else
            EXPECT_EQ(r.error().display(), c.error) << c.raw;
    }
}

TEST(CompactTextTest, PromptTranscriptEarlierSummaryAndFileOperations) {
    // One history serves the whole test: a user message quoting an earlier summary with its file
    // manifest, an assistant turn with three calls, and a failed result of 3000 bytes. The second
    // edit of the batch has the number 5 for a path and must be skipped without losing "/b1".
    const std::vector<Message> messages{
        Message::user("Earlier: <compact-summary>\nOld summary\n\nFiles touched:\nModified: /a.txt\n"
                      "</compact-summary>"),
        Message::assistant(
            {ContentBlock::text("reading"),
             ContentBlock(ContentBlock::ToolUse{"t1", "Read", {{"file_path", "/r.txt"}}, std::nullopt}),
             ContentBlock(ContentBlock::ToolUse{"t2", "Edit", {{"file_path", "/e.txt"}}, std::nullopt}),
             ContentBlock(ContentBlock::ToolUse{"t3",
                                                "BatchEdit",
                                                {{"edits", {{{"file_path", "/b1"}}, {{"file_path", 5}}}}},
                                                std::nullopt})}),
        user_blocks({ContentBlock(
            ContentBlock::ToolResult{"t1", core::ToolResultContent(std::string(3000, 'x')), true})}),
    };
    const auto previous = compact::extract_previous_summary(messages);
    ASSERT_TRUE(previous);
    // Only what stands between the tags is returned, without the newlines next to them. The
    // manifest is still part of it at this stage; summary_prompt removes it later.
    EXPECT_EQ(*previous, "Old summary\n\nFiles touched:\nModified: /a.txt");

    // Passing the earlier summary selects the wording that updates it. Without one,
    // get_compact_prompt asks for a fresh summary, as checked further down.
    const auto prompt = compact::summary_prompt(messages, previous);
    EXPECT_TRUE(prompt.starts_with("CRITICAL: Respond with TEXT ONLY. Do NOT call any tools."));
    EXPECT_NE(prompt.find("Your task is to UPDATE an existing conversation summary"), std::string::npos);
    // The earlier summary goes without its manifest; the message quoting it stays out of the transcript.
    EXPECT_NE(prompt.find("<previous-summary>\nOld summary\n</previous-summary>"), std::string::npos);
    EXPECT_EQ(prompt.find("Human: Earlier"), std::string::npos);
    EXPECT_NE(
        prompt.find("Assistant: reading\n\n[Tool Call: Read (id=t1)]\nInput: {\"file_path\":\"/r.txt\"}"),
        std::string::npos);
    EXPECT_NE(prompt.find("[Tool Result (id=t1) [ERROR]]\n"), std::string::npos);
    // The bound is 2100 and not 2000 because the prompt's own words and paths also contain the
    // letter x. The uncut result alone would bring 3000.
    EXPECT_LT(std::count(prompt.begin(), prompt.end(), 'x'), 2100);  // the result is cut to about 2000 bytes
    // The count is that of the messages passed in. It stays 3 although the message quoting the
    // earlier summary is left out of the transcript.
    EXPECT_NE(prompt.find(R"(<conversation_to_summarize original_messages="3")"), std::string::npos);
    EXPECT_NE(compact::get_compact_prompt(std::nullopt).find("Your task is to summarize the conversation"),
              std::string::npos);

    // Only tool calls are counted: "/a.txt", named in the manifest of the quoted summary, does not
    // appear in the sets. Edit and BatchEdit both feed the edited set.
    const auto ops = compact::extract_file_operations(messages);
    EXPECT_EQ(ops.read, (std::set<std::string>{"/r.txt"}));
    EXPECT_EQ(ops.edited, (std::set<std::string>{"/e.txt", "/b1"}));
    EXPECT_TRUE(ops.written.empty());
}

TEST(CompactTextTest, ManifestRoundTripAndRecentUserMessages) {
    compact::FileOps ops;
    // The paths run from /src/f100 to /src/f120, 21 in all. Starting at 100 gives the numbers
    // equal width, so sorting them as text matches sorting them as numbers.
    for (int i = 0; i < 21; ++i)
        ops.edited.insert("/src/f" + std::to_string(100 + i));
    ops.read.insert("/src/f100");  // read, then edited: listed only as modified
    ops.read.insert("/docs/a | b");
    const auto manifest = compact::format_files_touched(ops);
    EXPECT_NE(manifest.find(" (+1 more)"), std::string::npos);
    EXPECT_EQ(manifest.find("Read: /src/f100"), std::string::npos);
    const auto back = compact::parse_files_touched(manifest);
    // The round trip loses data by design of the format: 20 paths are written out and the last is
    // only counted in "(+1 more)", so 20 come back.
    EXPECT_EQ(back.edited.size(), 20u);
    // The bar separates paths in the manifest, so a path that contains " | " comes back as two
    // entries. "/src/f100" is missing here because it was written as modified only.
    EXPECT_EQ(back.read, (std::set<std::string>{"/docs/a", "b"}));

    std::vector<Message> part{Message::user("u0"), Message::user("u1"), Message::user("u2"),
                              Message::user("u3"), user_blocks({result("X")})};
    // Of four user texts the latest three are quoted, oldest first, so u0 is dropped. The closing
    // message has the user role but holds just a tool result; it neither takes one of the three
    // places nor adds an empty entry.
    const auto m = compact::summary_message("S", part, 1000);
    EXPECT_EQ(m.get_all_text(),
              "S\n\n<recent-user-messages>\nThe user's most recent messages from that portion, "
              "verbatim:\n\n---\nu1\n\n---"
              "\nu2\n\n---\nu3\n</recent-user-messages>");
    EXPECT_TRUE(m.uuid.has_value());

    auto stripped = compact::strip_images(
        {Message::assistant({ContentBlock(ContentBlock::Image{})}),
         Message::assistant({ContentBlock::text("t"), ContentBlock(ContentBlock::Image{})})});
    // A message that held nothing but an image gets a placeholder text, as it would otherwise be
    // left with no content. Where text remains, as in the second message, the image disappears
    // without a trace.
    EXPECT_EQ(stripped[0].get_all_text(), "[image removed for compaction]");
    EXPECT_EQ(shape(stripped[1]), (std::vector<std::string>{"text:t"}));
}

TEST(ContextCheckTest, WarningLevelsAndTrigger) {
    struct Case {
        std::uint64_t tokens;
        // The share of the context window at which compaction starts. Values outside the usable
        // range, here 1.5 and -1, give the same trigger as 0.
        float threshold;
        std::optional<std::uint8_t> level;
        std::uint64_t trigger;
    };
    // The window is 200000 and the output limit 32000. Without a usable threshold the trigger is
    // 200000 - 32000 = 168000; with 0.5 it is half the window, 100000. The warning level follows
    // the tokens left: 50000 give none, 19000 give level 1 and 6000 give level 2.
    const Case cases[] = {
        {150000, 0.0f, std::nullopt, 168000},
        {181000, 0.0f, 1, 168000},
        {194000, 0.0f, 2, 168000},
        {150000, 1.5f, std::nullopt, 168000},
        {150000, -1.0f, std::nullopt, 168000},
        {150000, 0.5f, std::nullopt, 100000},
    };
    for (const auto& c : cases) {
        const auto check = measure_context(200000, c.tokens, c.threshold, 32000);
        EXPECT_EQ(check.warning_level, c.level) << c.tokens;
        EXPECT_EQ(check.trigger, c.trigger) << c.tokens;
    }
    // 20000 tokens left warns even below 80 %.
    EXPECT_EQ(measure_context(90000, 70000, 0.0f, 32000).warning_level, 1);
    // With a null first argument the size depends on the provider and the model name: the Claude
    // name under "anthropic" gives 200000, the unknown OpenAI name 100000.
    EXPECT_EQ(resolve_context_window(nullptr, "anthropic", "my-claude-3.5-model"), 200000u);
    EXPECT_EQ(resolve_context_window(nullptr, "openai", "gpt-x"), 100000u);
}

// Both error families are covered, the engine's and the provider's. An overflow may arrive as its
// own error kind or only as a message text, such as "prompt is too long" in a 400 answer, so the
// text has to be recognised as well.
TEST(OverflowTest, RateLimitsAreNeverOverflows) {
    EXPECT_TRUE(engine_error_is_overflow(core::EngineError::context_window_exceeded()));
    EXPECT_FALSE(engine_error_is_overflow(core::EngineError::rate_limit_exceeded()));
    EXPECT_TRUE(
        engine_error_is_overflow(core::EngineError::api_status(400, "prompt is too long: 300000 tokens")));
    const core::ProviderId p{"x"};
    EXPECT_FALSE(provider_error_is_overflow(api::ProviderError{p, api::ProviderError::RateLimited{}}));
    EXPECT_TRUE(
        provider_error_is_overflow(api::ProviderError::other(p, "maximum context length is 8192 tokens")));
}

// A handler that gives the same decision to both questions and ignores the request. Any difference
// between the decision put in and the one that comes out is therefore the work of the wrapper
// around it.
class Fixed final : public core::PermissionHandler {
  public:
    explicit Fixed(core::PermissionDecision d) : d_(std::move(d)) {}
    core::PermissionDecision check_permission(core::PermissionRequest) override { return d_; }
    core::PermissionDecision request_permission(core::PermissionRequest) override { return d_; }

  private:
    core::PermissionDecision d_;
};

TEST(HookPermissionsTest, AllowTurnsAsksForThatToolIntoAllowsAndAskKeepsDenials) {
    using D = core::PermissionDecision;
    core::PermissionRequest bash;
    bash.tool_name = "Bash";
    // The copy is made before the name is changed, so the two requests differ in the tool name
    // alone.
    core::PermissionRequest write = bash;
    write.tool_name = "Write";
    // The wrapper is bound to one tool: an ask for Bash becomes an allow, the same ask for Write
    // passes through with its text, and a denial for Bash is not lifted.
    EXPECT_EQ(HookAllowedPermissions("Bash", std::make_shared<Fixed>(D::ask("q"))).request_permission(bash),
              D::allow());
    EXPECT_EQ(HookAllowedPermissions("Bash", std::make_shared<Fixed>(D::ask("q"))).request_permission(write),
              D::ask("q"));
    EXPECT_EQ(HookAllowedPermissions("Bash", std::make_shared<Fixed>(D::deny())).request_permission(bash),
              D::deny());

    // The opposite direction: an allow from the inner handler is reduced to an ask that carries
    // the hook's text. Denials are stronger than the hook and come back as they were.
    EXPECT_EQ(
        HookAskPermissions("PreToolUse hook: r", std::make_shared<Fixed>(D::allow())).check_permission(bash),
        D::ask("PreToolUse hook: r"));
    EXPECT_EQ(HookAskPermissions("h", std::make_shared<Fixed>(D::deny_always())).check_permission(bash),
              D::deny_always());
    // A reasoned denial stays a denial.
    EXPECT_EQ(
        HookAskPermissions("h", std::make_shared<Fixed>(D::deny_with_reason("no"))).check_permission(bash),
        D::deny_with_reason("no"));
}

TEST(StreamMapTest, ProviderEventsBecomeAnthropicEvents) {
    using E = api::StreamEvent;
    auto err = map_to_anthropic_event(E{E::Error{"overloaded_error", "busy"}});
    // The assertion has to come before the dereference below, since reading an empty optional is
    // undefined behaviour. std::get then throws if the event was mapped to another kind, which
    // also fails the test.
    ASSERT_TRUE(err);
    EXPECT_EQ(std::get<api::anthropic::StreamError>(*err),
              (api::anthropic::StreamError{"overloaded_error", "busy"}));
    // Rate limit information has no matching event on the Anthropic side, so nothing is returned
    // and a caller must be ready for that.
    EXPECT_FALSE(map_to_anthropic_event(E{E::RateLimits{}}));
    auto reasoning = map_to_anthropic_event(E{E::ReasoningDelta{2, "why"}});
    ASSERT_TRUE(reasoning);
    // Reasoning text from a provider is carried as a thinking delta and not as ordinary answer
    // text.
    EXPECT_EQ(std::get<api::anthropic::ContentBlockDelta>(*reasoning).delta,
              api::anthropic::ContentDelta(api::anthropic::ThinkingDelta{"why"}));
    auto delta =
        map_to_anthropic_event(E{E::MessageDelta{api::StopReason::content_filtered(), std::nullopt}});
    EXPECT_EQ(std::get<api::anthropic::MessageDelta>(*delta).stop_reason, "content_filtered");
}

TEST(ProviderOptionsTest, VendorOptionsByProviderModelEffortAndThinking) {
    using E = core::EffortLevel;
    // Codex and the Copilot GPT-5.2 row expect this list along with the automatic reasoning
    // summary; the plain OpenAI and Azure rows do not.
    const nlohmann::json encrypted = nlohmann::json::array({"reasoning.encrypted_content"});
    struct Case {
        const char* provider;
        const char* model;
        // Unset is not the same as None. For o3-mini an unset effort becomes "medium", while None
        // for gpt-5.2 on Copilot is sent as "none".
        std::optional<E> effort;
        // Effort alone does not switch thinking on everywhere: gemini-2.5-pro with High effort and
        // thinking off gets no options, yet gemini-3-pro gets a thinking level of "high" with both
        // left out.
        bool thinking;
        // Used only where the vendor takes a number. Bedrock caps it, so 50000 is sent as 31999;
        // Google gets 2048 unchanged; for zai and qwen the 1000 does not show up in the options.
        std::uint32_t budget;
        // The whole object is compared, so an extra key fails as surely as a missing one. Null
        // means that no options may be sent at all.
        nlohmann::json want;
    };
    // The same model and effort can differ by provider: Max for GPT-5.1 is sent as "high" to
    // openai but as "xhigh" to codex. The capital letters in that name also show that model
    // matching ignores case. The null rows matter as much as the others: gpt-4o, gpt-5-pro on
    // Copilot, kimi-k2-thinking, deepseek and cohere get nothing even though effort or thinking
    // was asked for.
    const std::vector<Case> cases = {
        {"openai", "GPT-5.1", E::Max, false, 0, {{"reasoningEffort", "high"}, {"textVerbosity", "low"}}},
        {"codex",
         "GPT-5.1",
         E::Max,
         false,
         0,
         {{"reasoningEffort", "xhigh"},
          {"reasoningSummary", "auto"},
          {"include", encrypted},
          {"textVerbosity", "low"}}},
        {"openai", "gpt-4o", E::High, true, 5000, nullptr},
        {"openai", "o3-mini", std::nullopt, false, 0, {{"reasoningEffort", "medium"}}},
        {"azure", "gpt-5.1", E::Low, false, 0, {{"reasoningEffort", "low"}}},
        {"openai", "gpt-5-codex", E::High, false, 0, {{"reasoningEffort", "high"}}},
        {"amazon-bedrock",
         "anthropic.claude-sonnet-4",
         std::nullopt,
         true,
         50000,
         {{"reasoningConfig", {{"type", "enabled"}, {"budgetTokens", 31999}}}}},
        {"amazon-bedrock",
         "anthropic.claude-sonnet-4",
         E::Minimal,
         false,
         0,
         {{"reasoningConfig", {{"type", "enabled"}, {"maxReasoningEffort", "minimal"}}}}},
        {"github-copilot", "claude-sonnet-4", std::nullopt, false, 0, {{"thinking_budget", 4000}}},
        {"github-copilot",
         "gpt-5.2",
         E::None,
         false,
         0,
         {{"reasoningEffort", "none"},
          {"reasoningSummary", "auto"},
          {"include", encrypted},
          {"textVerbosity", "low"}}},
        {"github-copilot", "gpt-5-pro", E::High, false, 0, nullptr},
        {"google", "gemini-2.5-pro", E::High, false, 0, nullptr},
        {"google",
         "gemini-2.5-pro",
         std::nullopt,
         true,
         2048,
         {{"thinkingConfig", {{"includeThoughts", true}, {"thinkingBudget", 2048}}}}},
        {"google",
         "gemini-3-pro",
         std::nullopt,
         false,
         0,
         {{"thinkingConfig", {{"includeThoughts", true}, {"thinkingLevel", "high"}}}}},
        {"minimax", "MiniMax-M3.1-Flash", E::XHigh, false, 0, {{"effort", "xhigh"}}},
        {"minimax", "MiniMax-M3.1-Flash", std::nullopt, false, 0, nullptr},
        {"zai",
         "glm-4.6",
         std::nullopt,
         true,
         1000,
         {{"thinking", {{"type", "enabled"}, {"clear_thinking", false}}}}},
        {"qwen", "qwen3-max", std::nullopt, true, 1000, {{"enable_thinking", true}}},
        {"qwen", "kimi-k2-thinking", std::nullopt, true, 1000, nullptr},
        {"openrouter",
         "google/gemini-3-pro",
         std::nullopt,
         false,
         0,
         {{"usage", {{"include", true}}}, {"reasoning", {{"effort", "high"}}}}},
        {"deepseek", "deepseek-chat", E::High, true, 1000, nullptr},
        {"cohere", "command-r", E::High, true, 1000, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_provider_options(c.provider, c.model, c.effort, c.thinking, c.budget), c.want)
            << c.provider << " " << c.model;
}

// The effort a request reasons at leaves the answer at least the half of the output limit that the effort's
// thinking budget does not take: medium (5000) within 10000 tokens, else low; high (10000) within 20000, else
// medium or low; an effort that sends no budget of its own stays.
TEST(ProviderOptionsTest, TheEffortGoesDownWhenTheOutputLimitLeavesItsReasoningLittleRoom) {
    using E = core::EffortLevel;
    struct Case {
        std::optional<E> effort;
        std::uint32_t max_tokens;
        std::optional<E> want;
    };
    // Half of the limit must hold the effort's budget. At 12000 that is 6000, too little for the
    // 10000 of High but enough for the 5000 of Medium. Max stays at 40000 and drops one step at
    // 33000, so its budget lies above 16500 and at most at 20000. Low is the floor: it stays even
    // at a limit of 100.
    const Case cases[] = {
        {E::Medium, 32000, E::Medium}, {E::Medium, 10000, E::Medium},     {E::Medium, 9999, E::Low},
        {E::Medium, 4096, E::Low},     {E::High, 20000, E::High},         {E::High, 12000, E::Medium},
        {E::Max, 40000, E::Max},       {E::Max, 33000, E::XHigh},         {E::Low, 100, E::Low},
        {E::None, 100, E::None},       {std::nullopt, 100, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(effort_within_output_limit(c.effort, c.max_tokens), c.want) << c.max_tokens;
    // What the OpenAI family is then asked for.
    EXPECT_EQ(
        build_provider_options("openai", "o3-mini", effort_within_output_limit(E::Medium, 4096), false, 0),
        (nlohmann::json{{"reasoningEffort", "low"}}));
}

TEST(RouteTest, TheModelsPrefixOrTheConfiguredProviderPicksTheRoute) {
    // The directory is declared first and so destroyed last, after the two environment overrides
    // that point to it. They keep the test from depending on the configuration and cache of the
    // machine it runs on.
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
    tolm::testing::ScopedEnv cache("XDG_CACHE_HOME", home.path().c_str());
    api::ClientConfig keyed_config;
    keyed_config.api_key = "k";
    const auto keyed = api::AnthropicClient::create(keyed_config);
    // A client can be created without a key. The lack of one only shows in routing, where it
    // changes the choice between this client and a provider.
    const auto keyless = api::AnthropicClient::create(api::ClientConfig{});
    ASSERT_TRUE(keyed.ok() && keyless.ok());
    struct Case {
        std::optional<std::string> configured;
        std::string model;
        bool key;
        std::string provider_id;
        std::string routed_model;
        // False means that the request goes through the Anthropic client itself, and the route
        // must then hold no provider.
        bool use_provider;
    };
    // Only a known provider id counts as a prefix, and only that first part is removed:
    // "openrouter/meta-llama/llama-3" keeps "meta-llama/llama-3". A known prefix also beats the
    // configured provider, as in "openai/gpt-5" under "anthropic". The second and third rows
    // differ in the key alone: without one the same model is routed to a provider.
    const Case cases[] = {
        {std::nullopt, "openrouter/meta-llama/llama-3", true, "openrouter", "meta-llama/llama-3", true},
        {std::nullopt, "meta-llama/llama-3", true, "anthropic", "meta-llama/llama-3", false},
        {std::nullopt, "meta-llama/llama-3", false, "anthropic", "meta-llama/llama-3", true},
        {"deepseek", "deepseek/deepseek-chat", true, "deepseek", "deepseek-chat", true},
        {"deepseek", "deepseek-chat", true, "deepseek", "deepseek-chat", true},
        {"anthropic", "openai/gpt-5", true, "openai", "gpt-5", true},
        {"anthropic", "claude-sonnet-4-5", true, "anthropic", "claude-sonnet-4-5", false},
        {std::nullopt, "OpenAI/gpt-5", true, "anthropic", "OpenAI/gpt-5", false},  // ids are case-sensitive
    };
    const api::ProviderRegistry registry;
    for (const auto& c : cases) {
        core::Config engine;
        engine.provider = c.configured;
        // The query settings stay at their defaults, so the outcome depends only on the configured
        // provider, the model name and whether the client has a key.
        const auto route =
            resolve_provider_route(registry, QueryConfig{}, engine, c.model, c.key ? *keyed : *keyless);
        EXPECT_EQ(route.provider_id, c.provider_id) << c.model;
        EXPECT_EQ(route.model, c.routed_model) << c.model;
        EXPECT_EQ(route.use_provider, c.use_provider) << c.model;
        if (!c.use_provider) {
            EXPECT_FALSE(route.provider) << c.model;
        }
    }
}

TEST(PromptTest, TheTurnsSettingsFillTheBuilderAndItsTextIsCutAtTheFirstBoundary) {
    // Each setting gets its own value, so that two fields swapped on the way to the builder would
    // show up in the comparison.
    QueryConfig turn;
    turn.additional_directories = {"/extra"};
    turn.memory_section = "## Memory Index (MEMORY.md)\n- fact";
    turn.skills = {{"s", "d"}};
    turn.instruction_files = {{"/p/AGENTS.md", "rules"}};
    turn.output_style_prompt = "pirate";
    turn.working_directory = "/p";
    turn.prompt_extra = "extra";
    turn.custom_system_prompt = "custom";
    turn.append_system_prompt = "appended";
    turn.declared_tools = std::vector<std::string>{"Read"};
    turn.sandbox_state = "sandbox";
    turn.permission_mode = core::PermissionMode::AcceptEdits;
    turn.output_style = core::OutputStyle::Formal;
    // Some fields change their name on the way: additional_directories becomes workspace_roots,
    // prompt_extra becomes extra_prompt and sandbox_state becomes sandbox_section. The options are
    // compared as a whole, so a field added to them and filled from the turn must be set here too.
    core::system_prompt::SystemPromptOptions want;
    want.workspace_roots = {"/extra"};
    want.memory = turn.memory_section;
    want.skills = turn.skills;
    want.instruction_files = turn.instruction_files;
    want.output_style_prompt = "pirate";
    want.working_directory = "/p";
    want.extra_prompt = "extra";
    want.custom_system_prompt = "custom";
    want.append_system_prompt = "appended";
    want.declared_tools = turn.declared_tools;
    want.sandbox_section = "sandbox";
    want.permission_mode = core::PermissionMode::AcceptEdits;
    want.output_style = core::OutputStyle::Formal;

    const std::string m(core::system_prompt::kDynamicBoundary);
    struct Case {
        std::string text;
        std::vector<std::string> blocks;
    };
    // Only the first marker cuts. In the first row the second marker stays inside the dynamic
    // block, and both halves lose their outer whitespace. Text without a marker is kept untrimmed
    // as one block, and a half that is empty after the cut produces no block.
    const Case cases[] = {
        {"static \n" + m + "\n dynamic " + m + " more", {"static", "dynamic " + m + " more"}},
        {" no marker \n", {" no marker \n"}},
        {"only static\n" + m + "\n", {"only static"}},
        {m + "only dynamic", {"only dynamic"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::optional<core::system_prompt::SystemPromptOptions> seen;
        // The lambda takes the builder's place: it records the options it receives and returns the
        // text of the case. If it were never called, seen would stay empty and the comparison with
        // want would fail.
        const auto blocks = build_system_prompt(turn, [&](const core::system_prompt::SystemPromptOptions& o) {
            seen = o;
            return c.text;
        });
        EXPECT_EQ(seen, want);
        std::vector<std::string> texts;
        for (const auto& b : blocks) {
            EXPECT_EQ(b.type, "text");
            // Leaving cache_control unset is part of the expected result, for the static block as
            // well as the dynamic one.
            EXPECT_FALSE(b.cache_control);
            texts.push_back(b.text);
        }
        EXPECT_EQ(texts, c.blocks) << c.text;
    }
}

TEST(PromptTest, ManagedAgentPromptStatesTheExecutorsAndTheBudget) {
    core::ManagedAgentConfig m;
    m.enabled = true;
    m.executor_model = "small-model";
    m.executor_max_turns = 12;
    m.max_concurrent_executors = 3;
    // First pass, with neither isolation nor a budget set: the prompt says that the executors
    // share the directory and that no cap exists. The same config is then changed and rendered
    // again to reach the other two wordings.
    const std::string open = managed_agent_system_prompt(m);
    EXPECT_TRUE(open.starts_with("\n## Managed Agent Mode\n\nYou are the MANAGER"));
    EXPECT_TRUE(open.ends_with("over spawning many small ones.\n"));
    EXPECT_NE(open.find("- Each executor uses model `small-model` and has up to 12 turns.\n"),
              std::string::npos);
    EXPECT_NE(open.find("- Max concurrent: 3\n- Executors share the working directory.\n"),
              std::string::npos);
    EXPECT_NE(open.find("- No hard budget cap set. Be cost-conscious.\n"), std::string::npos);
    m.executor_isolation = true;
    // The amount is printed with two decimals, so 12.5 has to appear as $12.50.
    m.total_budget_usd = 12.5;
    const std::string capped = managed_agent_system_prompt(m);
    EXPECT_NE(capped.find("- Each executor runs in an isolated git worktree.\n"), std::string::npos);
    EXPECT_NE(capped.find("- Total session budget: $12.50. Monitor your spend carefully.\n"),
              std::string::npos);
}

TEST(ToolResultsTest, TodoNudgeCountsEveryItemNotCompleted) {
    const auto j = [](const char* text) { return nlohmann::json::parse(text); };
    EXPECT_EQ(todo_nudge_for({}), "");
    EXPECT_EQ(todo_nudge_for({j(R"({"status":"completed"})")}), "");
    // One open item takes the singular "task"; the four open items below take the plural. An empty
    // list and a list of completed items both give an empty text, which means no reminder.
    EXPECT_EQ(
        todo_nudge_for({j(R"({"status":"completed"})"), j(R"({"status":"pending"})")}),
        "You have 1 incomplete task in your TodoWrite list. Make sure to complete all tasks before ending "
        "your response.");
    // Missing, non-text or other statuses and non-objects all count as open.
    EXPECT_TRUE(
        todo_nudge_for({j(R"({"id":"1"})"), j(R"({"status":1})"), j(R"({"status":"Completed"})"), j("3")})
            .starts_with("You have 4 incomplete tasks "));

    // One file holds an array and the other a lone object. Items of the array are not checked when
    // loaded, so the number 7 counts and the size is 2. A file whose top level is no array gives
    // an empty list, as do a name with a path in it and a missing file; none of them is reported
    // as an error.
    tolm::testing::TempDir dir;
    ASSERT_TRUE(tolm::base::write_file_atomic(dir.path() / "s1.json", R"([{"status":"pending"}, 7])").ok());
    ASSERT_TRUE(tolm::base::write_file_atomic(dir.path() / "bad.json", R"({"status":"pending"})").ok());
    EXPECT_EQ(tools::tasks::load_todos_in(dir.path(), "s1").size(), 2u);
    EXPECT_TRUE(tools::tasks::load_todos_in(dir.path(), "bad").empty());
    EXPECT_TRUE(tools::tasks::load_todos_in(dir.path(), "../s1").empty());
    EXPECT_TRUE(tools::tasks::load_todos_in(dir.path(), "missing").empty());
}

TEST(ProviderOptionsTest, UltracodeKeywordRaisesTheTurnsEffort) {
    // Case does not matter, and the keyword must stand alone. Letters and digits next to it
    // prevent a match, but an underscore does not, which is why "non_ultracode" triggers.
    for (const char* yes : {"please ULTRACODE this", "(ultracode)", "non_ultracode", "ultracode"})
        EXPECT_TRUE(text_triggers_ultracode(yes)) << yes;
    for (const char* no : {"ultracoded", "ultracode2", "myultracode", ""})
        EXPECT_FALSE(text_triggers_ultracode(no)) << no;
    // Ranges are byte offsets with the end excluded: the first word covers 0 to 4, the space is at
    // 5 and the second word starts at 6.
    EXPECT_EQ(keyword_match_ranges("rocky rocky", "rocky"),
              (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {6, 11}}));
    EXPECT_TRUE(keyword_match_ranges("rockyrocky", "rocky").empty());

    using E = core::EffortLevel;
    std::vector<Message> h{Message::user("ultracode the parser"),
                           Message::assistant({ContentBlock::text("on it")})};
    EXPECT_EQ(effective_effort_for_turn(E::Low, h), E::Ultracode);  // an answer after it does not hide it
    h.push_back(user_blocks({result("t1")}));                       // tool results carry no text
    // The message of tool results is now the last one with the user role and has no text to
    // search, so the configured effort applies again. The raised effort therefore depends on the
    // history passed in and is not remembered between calls.
    EXPECT_EQ(effective_effort_for_turn(E::Low, h), E::Low);
    // An unset effort with an empty history stays unset; no default is filled in.
    EXPECT_EQ(effective_effort_for_turn(std::nullopt, {}), std::nullopt);
    const std::string& addendum = ultracode_system_prompt_addendum();
    EXPECT_TRUE(
        addendum.starts_with("\n## Ultracode Mode\nYou are operating at **ultracode** effort for this turn: "
                             "use the model's maximum reasoning and follow the operating procedure "
                             "below.\n\n# Ultracode\n\nYou are operating in **ultracode** mode: a "
                             "disciplined, supervised workflow for\nserious coding work."));
    EXPECT_TRUE(
        addendum.ends_with("## Your task\n\nThe task is the user's latest message in this conversation."));
}

TEST(OutputStyleTest, APersonaKeywordInTheLastUserMessageSetsTheTurnsStyle) {
    EXPECT_EQ(inline_persona_style("be caveman now, then normal"), "default");
    EXPECT_EQ(inline_persona_style("normal first, rocky last"), "rocky");
    EXPECT_EQ(inline_persona_style("Normal."), "default");
    // This word is in the keyword table but has no style, so it is skipped and cannot displace a
    // persona. "rockyroad" fails for another reason: a letter follows the keyword.
    EXPECT_FALSE(inline_persona_style("ultracode"));
    EXPECT_FALSE(inline_persona_style("rockyroad"));

    QueryConfig config;
    config.output_style = core::OutputStyle::Formal;
    config.output_style_prompt = "Configured style.";
    // The config is captured by reference and the history taken by value, so each check can pass
    // its own messages against the same configured style.
    const auto style_for = [&](std::vector<Message> h) { return effective_output_style_for_turn(config, h); };
    EXPECT_EQ(style_for({}),
              std::make_pair(core::OutputStyle::Formal, std::optional<std::string>("Configured style.")));
    EXPECT_EQ(style_for({Message::user("just fix it")}).second, "Configured style.");
    // "normal" clears the configured prompt for the turn; a persona brings its built-in prompt.
    EXPECT_EQ(style_for({Message::user("talk normal please")}),
              std::make_pair(core::OutputStyle::Default, std::optional<std::string>()));
    // The assistant's answer after the request does not hide it, because the search goes back to
    // the last message with the user role.
    const auto rocky =
        style_for({Message::user("answer like rocky"), Message::assistant({ContentBlock::text("ok")})});
    // The style value is Default even for a persona; the persona shows only in the prompt, so code
    // that looks at the first member alone cannot tell it from "normal".
    EXPECT_EQ(rocky.first, core::OutputStyle::Default);
    EXPECT_EQ(rocky.second,
              core::output_styles::find_style(core::output_styles::builtin_styles(), "rocky")->prompt);
    EXPECT_TRUE(rocky.second->starts_with("OUTPUT STYLE: You speak like Rocky"));
}

}  // namespace
}  // namespace ostrel::query
