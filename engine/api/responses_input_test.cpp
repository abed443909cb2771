/*
 * Pins the exact JSON that a conversation and its provider options turn into for a Responses
 * request. The helpers build content blocks, the code under test converts them, and the result is
 * compared as dumped text, so a changed key, order or separator fails the test. One conversation
 * is converted twice, once per reasoning provider, to show which reasoning blocks survive. The
 * second test applies option sets to a small body and compares the whole body.
 */
#include "engine/api/responses_input.hpp"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

using core::ContentBlock;
using core::ResponsesReasoningProvider;

ContentBlock text(std::string t) {
    return ContentBlock::text(std::move(t));
}

// Builds a document block with any mix of URL and data, so a case can cover both, one or neither.
// The title is set on purpose: it must not appear in the expected JSON, where a data document gets
// a generated filename instead.
ContentBlock pdf(std::optional<std::string> url, std::optional<std::string> data,
                 std::string media = "application/pdf") {
    ContentBlock::Document doc;
    doc.source.type = "base64";
    doc.source.media_type = std::move(media);
    doc.source.url = std::move(url);
    doc.source.data = std::move(data);
    doc.title = "not sent";
    return ContentBlock(std::move(doc));
}

// The encrypted content is fixed to "enc", so the blocks differ only in provider, summary and id.
ContentBlock reasoning(ResponsesReasoningProvider provider, std::string summary,
                       std::optional<std::string> id) {
    return ContentBlock(ContentBlock::ResponsesReasoning{provider, std::move(id), std::move(summary), "enc"});
}

// nlohmann::json keeps object keys sorted, so the dumped text does not depend on the order in
// which the converter sets them. The expected strings must therefore list keys alphabetically.
std::string dump(const std::vector<nlohmann::json>& items) {
    return nlohmann::json(items).dump();
}

TEST(ResponsesInput, ConversationBecomesItemsInOrder) {
    ProviderRequest request;
    request.system_prompt = std::vector<SystemBlock>{{"text", "one", {}}, {"text", "two", {}}};
    // Two text blocks in one result are expected as a single output string joined by a newline,
    // "a\nb". The trailing true leaves no mark in the expected item.
    ContentBlock::ToolResult blocks_result{
        "r2", core::ToolResultContent(std::vector<ContentBlock>{text("a"), text("b")}), true};
    // A result holding an image has no plain text to join, so its output is expected to be the
    // block list itself, serialized as a JSON string.
    ContentBlock::ToolResult image_result{
        "r3", core::ToolResultContent(std::vector<ContentBlock>{ContentBlock(ContentBlock::Image{})}), {}};
    // The empty user message must still give an item with empty text. In the second message the
    // tool result sits between "a" and "b", so the text is split into two message items around it.
    // Of the four documents, the first has URL and data and goes out by URL, the second goes out
    // as data, and the plain-text one and the one without a source vanish.
    request.messages = {
        core::Message::user(""),
        core::Message{core::Role::User,
                      std::vector<ContentBlock>{text("a"),
                                                ContentBlock(ContentBlock::ToolResult{
                                                    "r1", core::ToolResultContent(std::string("out")), {}}),
                                                text("b")},
                      {},
                      {},
                      {}},
        core::Message{core::Role::User,
                      std::vector<ContentBlock>{ContentBlock(blocks_result), ContentBlock(image_result)},
                      {},
                      {},
                      {}},
        core::Message{core::Role::User,
                      std::vector<ContentBlock>{ContentBlock(ContentBlock::Image{}), text("x"),
                                                pdf("https://d/x.pdf", "AAA"), pdf({}, "BBB"),
                                                pdf({}, "CCC", "text/plain"), pdf({}, {})},
                      {},
                      {},
                      {}},
        core::Message::assistant({text("x"),
                                  ContentBlock(ContentBlock::ToolUse{"t1", "read", {{"path", "a"}}, "sig"}),
                                  text("y"), reasoning(ResponsesReasoningProvider::Codex, "skipped", "rs_0"),
                                  ContentBlock(ContentBlock::Thinking{"hmm", "s"}),
                                  reasoning(ResponsesReasoningProvider::Copilot, "", {})}),
    };
    auto items = to_responses_input_with(request, ResponsesReasoningProvider::Copilot);
    // The filename "document-3.pdf" follows the block's place in its message, counted from zero:
    // image 0, "x" 1, the URL document 2, this one 3. The thinking block and the Codex reasoning
    // are absent, and the Copilot reasoning without an id has no "id" key.
    const char* expected =
        R"([{"content":[{"text":"one\ntwo","type":"input_text"}],"role":"system"},)"
        R"({"content":[{"text":"","type":"input_text"}],"role":"user"},)"
        R"({"content":[{"text":"a","type":"input_text"}],"role":"user"},)"
        R"({"call_id":"r1","output":"out","type":"function_call_output"},)"
        R"({"content":[{"text":"b","type":"input_text"}],"role":"user"},)"
        R"({"call_id":"r2","output":"a\nb","type":"function_call_output"},)"
        R"({"call_id":"r3","output":"[{\"type\":\"image\",\"source\":{\"type\":\"\"}}]","type":"function_call_output"},)"
        R"({"content":[{"image_url":"data:image/png;base64,","type":"input_image"},{"text":"x","type":"input_text"},)"
        R"({"file_url":"https://d/x.pdf","type":"input_file"},)"
        R"({"file_data":"data:application/pdf;base64,BBB","filename":"document-3.pdf","type":"input_file"}],"role":"user"},)"
        R"({"content":[{"text":"x","type":"output_text"}],"role":"assistant"},)"
        R"({"arguments":"{\"path\":\"a\"}","call_id":"t1","name":"read","type":"function_call"},)"
        R"({"content":[{"text":"y","type":"output_text"}],"role":"assistant"},)"
        R"({"encrypted_content":"enc","summary":[],"type":"reasoning"}])";
    EXPECT_EQ(dump(items), expected);

    // The same conversation for Codex sends its own reasoning back, with the summary and the id.
    auto codex = to_responses_input_with(request, ResponsesReasoningProvider::Codex);
    // The Codex reasoning comes last here because the thinking block and the Copilot reasoning
    // after it produce no items.
    EXPECT_EQ(
        codex.back().dump(),
        R"({"encrypted_content":"enc","id":"rs_0","summary":[{"text":"skipped","type":"summary_text"}],"type":"reasoning"})");
}

TEST(ResponsesInput, ProviderOptionsMapOntoTheBody) {
    struct Case {
        const char* options;
        const char* body;
    };
    // The third case shows that a plain key such as "model" overwrites the value already in the
    // body.
    const Case cases[] = {
        {R"({"reasoningEffort":"high"})", R"({"model":"m","reasoning":{"effort":"high"}})"},
        {R"({"reasoningSummary":"auto","thinking_budget":512})",
         R"({"model":"m","reasoning":{"summary":"auto"}})"},
        {R"({"store":true,"textVerbosity":"low","include":["a"],"model":"n"})",
         R"({"include":["a"],"model":"n","store":true,"text":{"verbosity":"low"}})"},
        {R"("not an object")", R"({"model":"m","reasoning":{"effort":"low"}})"},
        {"null", R"({"model":"m","reasoning":{"effort":"low"}})"},
    };
    for (const auto& c : cases) {
        nlohmann::json body = {{"model", "m"}};
        // Options that are not an object start from a body that already has "reasoning", which
        // proves that the existing setting is left alone rather than cleared.
        if (std::string(c.options).find('{') == std::string::npos)
            body["reasoning"] = {{"effort", "low"}};
        apply_responses_provider_options(body, nlohmann::json::parse(c.options));
        EXPECT_EQ(body.dump(), c.body) << c.options;
    }
}

}  // namespace
}  // namespace ostrel::api
