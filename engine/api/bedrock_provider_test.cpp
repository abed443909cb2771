/*
 * Checks the Bedrock provider and its event-stream decoder, first as plain functions and then
 * against a scripted loopback HTTPS server. Signatures and frames are compared with what botocore
 * computes, run as a Python subprocess, so the code is not judged by its own arithmetic. The
 * fixture joins the two: its server passes each signed request to botocore and answers 403 when
 * the signature differs. Stream tests cut the body at awkward offsets to show that frames survive
 * any chunking. The machine needs /usr/bin/python3 with botocore installed, or the tests that use
 * it fail.
 */
#include "engine/api/bedrock_provider.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/ids.hpp"
#include "base/process.hpp"
#include "engine/api/bedrock_event_stream.hpp"
#include "engine/api/bedrock_test_support.hpp"
#include "engine/api/provider_test_support.hpp"
#include "engine/api/registry.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;
using tolm::testing::RecordedRequest;
using tolm::testing::ScopedEnv;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using tolm::testing::TestCa;
using E = StreamEvent;
using B = ContentBlock;

// The provider's own id, which every expected error has to carry for the comparisons to hold.
const ProviderId kId{"amazon-bedrock"};

// Runs a check written against Debian's python3-botocore (the reference for the signature and the frame
// format); its standard output.
std::string run_botocore(const std::string& script, std::string input) {
    tolm::base::ProcessOptions options;
    // Input goes through stdin, so the script text stays fixed and the data needs no quoting.
    // Binary data is hex-encoded by the callers before it gets here.
    options.stdin_data = std::move(input);
    options.timeout = std::chrono::seconds(60);
    auto out = tolm::base::run("/usr/bin/python3", {"-c", script}, options);
    EXPECT_TRUE(out) << "python3 did not run";
    // When Python did not start there is no status to read. The empty result is never equal to
    // "ok\n", so a signature check counts it as a mismatch.
    if (!out)
        return {};
    EXPECT_TRUE(out->status.success()) << out->stderr_bytes;
    return out->stdout_bytes;
}

// Verifies a request's Authorization the way the service does: the headers it names as signed, recomputed
// by botocore's SigV4Auth, and the payload hash against the body. Prints "ok" or what botocore computed.
constexpr const char* kSignatureCheck = R"(
import sys, json, hashlib
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
r = json.load(sys.stdin)
got = r['headers']['authorization']
signed = got.split('SignedHeaders=')[1].split(',')[0].split(';')
body = bytes.fromhex(r['body_hex'])
req = AWSRequest(method=r['method'], url=r['url'], data=body,
                 headers={n: r['headers'][n] for n in signed if n != 'host'})
req.context['timestamp'] = r['headers']['x-amz-date']
signer = SigV4Auth(Credentials(r['access'], r['secret'], r.get('token')), 'bedrock', r['region'])
canonical = signer.canonical_request(req)
sig = signer.signature(signer.string_to_sign(req, canonical), req)
want = 'AWS4-HMAC-SHA256 Credential=%s, SignedHeaders=%s, Signature=%s' % (signer.scope(req), ';'.join(signed), sig)
ok = want == got and r['headers'].get('x-amz-content-sha256') == hashlib.sha256(body).hexdigest()
print('ok' if ok else 'mismatch\n' + want + '\n' + canonical)
)";

// Decodes frames with botocore's event-stream reader, which checks both CRCs: [[headers, payload], ...].
constexpr const char* kFrameCheck = R"(
import sys, json
from botocore.eventstream import EventStreamBuffer
buf = EventStreamBuffer()
buf.add_data(bytes.fromhex(sys.stdin.read().strip()))
print(json.dumps([[m.headers, m.payload.decode()] for m in buf]))
)";

// Builds key-pair credentials. The bearer token stays unset, because setting it would make the
// provider drop the keys and stop signing. Passing a token gives temporary credentials, which adds
// one more signed header.
BedrockCredentials keys(std::optional<std::string> token = std::nullopt) {
    return BedrockCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token),
                              std::nullopt};
}

// Frames are joined with nothing between them: each starts with its own total length, which is how
// the reader finds the next one.
std::string frames_text(std::initializer_list<std::string> frames) {
    std::string out;
    for (const auto& f : frames)
        out += f;
    return out;
}

TEST(BedrockProvider, FromEnvironment) {
    // Every variable that from_env() reads for region and credentials starts unset here, so
    // settings from the developer's shell cannot change the outcome. Later steps set them one at a
    // time and keep the earlier ones.
    ScopedEnv region("AWS_REGION", nullptr), fallback("AWS_DEFAULT_REGION", nullptr),
        bearer("AWS_BEARER_TOKEN_BEDROCK", nullptr), access("AWS_ACCESS_KEY_ID", nullptr),
        secret("AWS_SECRET_ACCESS_KEY", nullptr), token("AWS_SESSION_TOKEN", nullptr);
    EXPECT_FALSE(BedrockProvider::from_env());
    // The registry's factory reports the same absence as a null pointer.
    EXPECT_EQ(builtin_provider_factories().bedrock_from_env(), nullptr);
    access.set("AK");
    EXPECT_FALSE(BedrockProvider::from_env());  // the secret is missing

    secret.set("SK");
    auto keyed = BedrockProvider::from_env();
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->region(), "us-east-1");
    EXPECT_FALSE(keyed->bearer_mode());
    // With only the fallback variable set, its region replaces the "us-east-1" default seen just
    // above.
    fallback.set("eu-central-1");
    EXPECT_EQ(BedrockProvider::from_env()->region(), "eu-central-1");
    // Set but empty still counts as set: it hides the "eu-central-1" fallback and gets no default.
    // Construction succeeds, and the refusal comes when a call is made.
    region.set("");
    EXPECT_EQ(BedrockProvider::from_env()->region(), "");

    // The key pair is still in the environment at this point, so this shows that the bearer token
    // takes precedence. The only header is then Authorization, with no date or payload hash.
    bearer.set("tok");
    auto carried = BedrockProvider::from_env();
    ASSERT_TRUE(carried);
    EXPECT_TRUE(carried->bearer_mode());
    EXPECT_EQ(
        carried->sign_request("POST", "https://x/model/m/converse", "{}", std::chrono::system_clock::now()),
        (tolm::base::HttpHeaders{{"Authorization", "Bearer tok"}}));
    auto built = builtin_provider_factories().bedrock_from_env();
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->id(), kId);
    EXPECT_EQ(built->name(), "Amazon Bedrock");
}

TEST(BedrockProvider, ModelIdPrefixByRegion) {
    struct Case {
        const char* region;
        const char* model;
        const char* want;
    };
    // Each row exercises one branch. "us-gov-west-1" starts with "us-" but is excluded, "nova" is
    // prefixed in US regions and not in EU ones, an id with a dot is left alone, "Claude-3" fails
    // the case-sensitive match, and "us" is too short to hold a region prefix.
    const Case cases[] = {
        {"us-east-1", "claude-3", "us.claude-3"}, {"us-east-1", "nova-lite", "us.nova-lite"},
        {"us-east-1", "llama-3", "llama-3"},      {"us-gov-west-1", "claude-3", "claude-3"},
        {"eu-west-3", "claude-3", "eu.claude-3"}, {"eu-west-3", "nova-lite", "nova-lite"},
        {"ap-south-1", "claude-3", "claude-3"},   {"us-west-2", "anthropic.claude-x", "anthropic.claude-x"},
        {"us-east-1", "Claude-3", "Claude-3"},    {"us", "claude-3", "claude-3"},
    };
    for (const auto& c : cases) {
        // The four-argument constructor is the public one. Nothing is sent in this test, so the
        // address need not answer, and the base URL has no influence on the prefix.
        BedrockProvider provider(keys(), c.region, "https://127.0.0.1:1", "");
        EXPECT_EQ(provider.model_id_with_prefix(c.model), c.want) << c.region << " " << c.model;
    }
    BedrockProvider provider(keys(), "us-east-1", "https://127.0.0.1:1", "");
    // The colon becomes %3A while the dot and hyphens stay. No prefix appears, because
    // endpoint_url() expects an id that already has one.
    EXPECT_EQ(provider.endpoint_url("anthropic.model-a:0"),
              "https://127.0.0.1:1/model/anthropic.model-a%3A0/converse-stream");
}

TEST(BedrockProvider, SignatureHeaders) {
    BedrockProvider plain(keys(), "us-east-1", "https://127.0.0.1:1", "");
    BedrockProvider temporary(keys("session"), "us-east-1", "https://127.0.0.1:1", "");
    // One time point is shared by both providers, so the session token is the only thing that
    // differs between the two signatures.
    auto now = std::chrono::system_clock::now();
    auto without =
        plain.sign_request("GET", "https://bedrock.us-east-1.amazonaws.com/foundation-models", "", now);
    // Authorization, x-amz-date and x-amz-content-sha256. The payload hash is present even for a
    // GET, since sign_request() hashes whatever body it is given, including an empty one.
    ASSERT_EQ(without.size(), 3U);
    EXPECT_EQ(*tolm::base::find_header(without, "x-amz-content-sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The trailing ", " closes the list, so an extra signed header at the end would fail the
    // match. Host and content-type are signed although sign_request() does not return them.
    EXPECT_NE(tolm::base::find_header(without, "authorization")
                  ->find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "),
              std::string_view::npos);
    auto with =
        temporary.sign_request("GET", "https://bedrock.us-east-1.amazonaws.com/foundation-models", "", now);
    // The token is sent as a fourth header and is also part of the signed list checked below.
    ASSERT_EQ(with.size(), 4U);
    EXPECT_EQ(*tolm::base::find_header(with, "x-amz-security-token"), "session");
    EXPECT_NE(
        tolm::base::find_header(with, "authorization")
            ->find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "),
        std::string_view::npos);
    // x-amz-date counts whole seconds, so one second is the smallest step sure to change it. The
    // signature must change with it, because the date is among the signed headers.
    auto later = plain.sign_request("GET", "https://bedrock.us-east-1.amazonaws.com/foundation-models", "",
                                    now + std::chrono::seconds(1));
    EXPECT_NE(*tolm::base::find_header(later, "x-amz-date"), *tolm::base::find_header(without, "x-amz-date"));
    EXPECT_NE(*tolm::base::find_header(later, "authorization"),
              *tolm::base::find_header(without, "authorization"));
}

TEST(BedrockProvider, ConverseBody) {
    ProviderRequest request = test::user_request("m", 100);
    // Six messages go in and four come out. The first two hold only empty text and vanish; the
    // third loses its empty text but keeps the tool use, without its "sig" signature. The last
    // holds only blocks Converse has no form for, so it stays with an empty content array.
    request.messages = {
        Message::user(""),
        Message{core::Role::User, std::vector<B>{B::text("")}, {}, {}, {}},
        Message::assistant({B::text(""), B(B::ToolUse{"t1", "Read", json{{"p", 1}}, "sig"})}),
        Message{core::Role::User,
                std::vector<B>{
                    B(B::ToolResult{"t1", std::string("out"), std::nullopt}),
                    B(B::ToolResult{"t2", std::vector<B>{B::text("x"), B(B::RedactedThinking{"r"})}, true}),
                    B(B::Image{core::ImageSource{{"base64", "image/webp", "AAAA", std::nullopt}}}),
                    B(B::Image{core::ImageSource{{"base64", std::nullopt, "BBBB", std::nullopt}}}),
                    B(B::Image{core::ImageSource{{"url", std::nullopt, std::nullopt, "https://i"}}})},
                {},
                {},
                {}},
        Message::assistant({B(B::Thinking{"plan", "s"}), B(B::RedactedThinking{"r"})}),
        Message::assistant({B(B::RedactedThinking{"r"}), B(B::Document{})}),
    };
    json body = BedrockProvider::build_converse_body(request);
    // In the user message the URL image is gone, and the image without a media type is sent as
    // "png". Result t1 has no error flag and counts as "success"; the redacted block inside t2 is
    // dropped while its text stays.
    EXPECT_EQ(
        body,
        (json{{"inferenceConfig",
               {{"maxTokens", 100}, {"stopSequences", json::array()}, {"temperature", 0.7}, {"topP", 0.9}}},
              {"messages",
               json::array({
                   {{"role", "assistant"},
                    {"content",
                     json::array(
                         {{{"toolUse", {{"toolUseId", "t1"}, {"name", "Read"}, {"input", {{"p", 1}}}}}}})}},
                   {{"role", "user"},
                    {"content", json::array({
                                    {{"toolResult",
                                      {{"toolUseId", "t1"},
                                       {"content", json::array({{{"text", "out"}}})},
                                       {"status", "success"}}}},
                                    {{"toolResult",
                                      {{"toolUseId", "t2"},
                                       {"content", json::array({{{"text", "x"}}})},
                                       {"status", "error"}}}},
                                    {{"image", {{"format", "webp"}, {"source", {{"bytes", "AAAA"}}}}}},
                                    {{"image", {{"format", "png"}, {"source", {{"bytes", "BBBB"}}}}}},
                                })}},
                   {{"role", "assistant"}, {"content", json::array({{{"text", "plan"}}})}},
                   {{"role", "assistant"}, {"content", json::array()}},
               })}}));

    // The second half fills the optional parts of the request. Provider options overlap on purpose
    // with values the request sets itself, to show how the two are merged.
    request.messages = {Message::user("hi")};
    request.system_prompt =
        std::vector<SystemBlock>{{"text", "A", std::nullopt}, {"text", "B", std::nullopt}};
    request.temperature = 0.1;
    request.stop_sequences = {"END"};
    request.thinking = ThinkingConfig{"adaptive", 300, std::nullopt};
    request.tools = {ToolDefinition{"Read", "reads", json{{"type", "object"}}}};
    request.provider_options = json{{"inferenceConfig", {{"temperature", 0.2}}},
                                    {"additionalModelRequestFields", {{"k", 1}}},
                                    {"toolConfig", {{"toolChoice", {{"auto", json::object()}}}}}};
    body = BedrockProvider::build_converse_body(request);
    // Two system blocks are sent as a single text entry, joined by a newline.
    EXPECT_EQ(body["system"], json::array({{{"text", "A\nB"}}}));
    // Temperature is 0.2 from the options, not 0.1 from the request, while the neighbouring values
    // survive. The merge therefore goes into the object and does not replace it whole.
    EXPECT_EQ(body["inferenceConfig"],
              (json{{"maxTokens", 100}, {"stopSequences", {"END"}}, {"temperature", 0.2}, {"topP", 0.9}}));
    // The thinking type in the request is "adaptive", yet the body says "enabled": only the budget
    // is carried over.
    EXPECT_EQ(body["reasoningConfig"], (json{{"type", "enabled"}, {"budgetTokens", 300}}));
    EXPECT_EQ(body["additionalModelRequestFields"], (json{{"k", 1}}));
    EXPECT_EQ(body["toolConfig"]["toolChoice"], (json{{"auto", json::object()}}));
    ASSERT_EQ(body["toolConfig"]["tools"].size(), 1U);
    EXPECT_EQ(body["toolConfig"]["tools"][0]["toolSpec"]["name"], "Read");
    EXPECT_EQ(body["toolConfig"]["tools"][0]["toolSpec"]["description"], "reads");

    // Without tools the body sets no tool list, so what remains in "toolConfig" is just what the
    // options supplied.
    request.tools.clear();
    EXPECT_EQ(BedrockProvider::build_converse_body(request)["toolConfig"],
              (json{{"toolChoice", {{"auto", json::object()}}}}));
}

TEST(BedrockProvider, ConverseAnswers) {
    // One answer packs several edge cases. The empty text is kept, the reasoning element is
    // skipped, the empty tool use is filled with blanks, and the negative output count is read as
    // 0.
    auto parsed = BedrockProvider::parse_converse_response(
        json::parse(R"({"output":{"message":{"content":[{"text":""},{"reasoningContent":{}},
            {"toolUse":{"toolUseId":"t","name":"Read","input":{"p":1}}},{"toolUse":{}}]}},
            "stopReason":"content_filtered","usage":{"inputTokens":3,"outputTokens":-1},"model":"m1"})"),
        kId);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(tolm::base::is_uuid_text(parsed->id));
    EXPECT_EQ(parsed->model, "m1");
    EXPECT_EQ(parsed->stop_reason, StopReason::content_filtered());
    EXPECT_EQ(parsed->usage, (UsageInfo{3, 0, 0, 0}));
    EXPECT_EQ(parsed->content,
              (std::vector<B>{B::text(""), B(B::ToolUse{"t", "Read", json{{"p", 1}}, std::nullopt}),
                              B(B::ToolUse{"", "", json::object(), std::nullopt})}));
    // Known words map to their own reasons, and any other string, even an empty one, is kept as an
    // "other" reason. The number 7 is no string and is treated like a normal end of turn.
    const std::pair<const char*, StopReason> stops[] = {
        {R"("end_turn")", StopReason::end_turn()},
        {R"("tool_use")", StopReason::tool_use()},
        {R"("max_tokens")", StopReason::max_tokens()},
        {R"("stop_sequence")", StopReason::stop_sequence()},
        {R"("")", StopReason::make_other("")},
        {R"("guardrail")", StopReason::make_other("guardrail")},
        {"7", StopReason::end_turn()},
    };
    // The message object here has no content, which is accepted: only the stop reason matters to
    // this loop.
    for (const auto& [text, want] : stops) {
        auto answer = json::parse(std::string(R"({"output":{"message":{}},"stopReason":)") + text + "}");
        EXPECT_EQ(BedrockProvider::parse_converse_response(answer, kId)->stop_reason, want) << text;
    }
    // An "output" without "message" is the one shape that parse_converse_response() rejects.
    auto missing = BedrockProvider::parse_converse_response(json{{"output", json::object()}}, kId);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "[amazon-bedrock] Error: No output.message in Bedrock response");
}

// Events of a frame list fed at once.
std::vector<StreamItem> drained(std::string buffer, bool& started) {
    // The buffer arrives by value because draining consumes it, which leaves the caller's bytes
    // whole for a second use. `started` is a reference, so the caller can see whether a message
    // start was handed out.
    std::vector<StreamItem> out;
    EXPECT_TRUE(drain_event_stream_frames(buffer, kId, started, out));
    EXPECT_TRUE(buffer.empty());
    return out;
}

TEST(BedrockEventStream, FramesBecomeEvents) {
    // The frames are out of order or incomplete on purpose. A delta comes before messageStart,
    // some deltas are empty, one index is negative, one exception has no message, and the last
    // four carry nothing usable.
    std::string frames = frames_text({
        test::event_frame("contentBlockDelta", {{"contentBlockIndex", 2}, {"delta", {{"text", "hi"}}}}),
        test::event_frame("messageStart", {{"role", "assistant"}}),
        test::event_frame(
            "contentBlockStart",
            {{"contentBlockIndex", 1}, {"start", {{"toolUse", {{"toolUseId", "t1"}, {"name", "Read"}}}}}}),
        test::event_frame("contentBlockDelta",
                          {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"p\""}}}}}}),
        test::event_frame("contentBlockDelta",
                          {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", ""}}}}}}),
        test::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", ""}}}}),
        test::event_frame("contentBlockDelta",
                          {{"contentBlockIndex", 0}, {"delta", {{"reasoningContent", {{"text", "r"}}}}}}),
        test::event_frame("contentBlockStop", {{"contentBlockIndex", -1}}),
        test::exception_frame("validationException", json::object()),
        test::exception_frame("throttlingException", {{"message", "slow"}}),
        test::event_frame("messageStop", {{"stopReason", "content_filtered"}}),
        test::event_frame("metadata", {{"usage", {{"inputTokens", 4}, {"outputTokens", 6}}}}),
        test::event_frame("metadata", {{"metrics", {}}}),
        test::event_frame("somethingNew", json::object()),
        test::raw_frame(test::string_header(":content-type", "application/json"), "{}"),
        test::raw_frame(test::string_header(":event-type", "messageStop"), "not json"),
    });
    bool started = false;
    auto items = drained(frames, started);
    EXPECT_TRUE(started);
    ASSERT_GE(items.size(), 1U);
    ASSERT_TRUE(items[0]);
    const auto* start = items[0]->get_if<E::MessageStart>();
    ASSERT_NE(start, nullptr);
    // The id is generated while decoding, so it can only be checked for its shape and then copied
    // into the expected list.
    EXPECT_TRUE(tolm::base::is_uuid_text(start->id));
    // The early delta forces a message start and opens block 0, although the delta itself names
    // block 2; the real messageStart then adds nothing. Stop index -1 is reported as 0. At this
    // level the events keep wire order, so MessageStop still comes before the usage.
    std::vector<StreamItem> want = {
        E::MessageStart{start->id, "", UsageInfo{}},
        E::ContentBlockStart{0, B::text("")},
        E::TextDelta{2, "hi"},
        E::ContentBlockStart{1, B(B::ToolUse{"t1", "Read", json::object(), std::nullopt})},
        E::InputJsonDelta{1, "{\"p\""},
        E::ContentBlockStop{0},
        tolm::base::err(ProviderError::invalid_request(kId, "Unknown Bedrock validation error")),
        tolm::base::err(ProviderError::stream_error(kId, "slow")),
        E::MessageDelta{StopReason::make_other("content_filtered"), std::nullopt},
        E::MessageStop{},
        E::MessageDelta{std::nullopt, UsageInfo{4, 6, 0, 0}},
    };
    test::expect_items(items, want);

    // botocore's reader accepts the same bytes, checksums included.
    json decoded = json::parse(run_botocore(kFrameCheck, tolm::base::hex_encode(frames)));
    // All 16 frames count here, including those that produced no event above, because botocore
    // only checks the framing and not the meaning.
    ASSERT_EQ(decoded.size(), 16U);
    EXPECT_EQ(decoded[1][0][":event-type"], "messageStart");
    EXPECT_EQ(decoded[9][0][":exception-type"], "throttlingException");
    EXPECT_EQ(decoded[9][1], R"({"message":"slow"})");
}

TEST(BedrockEventStream, HeaderWalkAndMalformedLengths) {
    // Builds one raw header: a length byte, the name, a type byte, then the value as given. It
    // adds no length in front of the value, so a case can supply a wrong one.
    auto header = [](std::string name, char type, std::string value) {
        std::string out(1, static_cast<char>(name.size()));
        return out + name + type + value;
    };
    std::string stop = R"({"stopReason":"end_turn"})";
    std::string named = test::string_header(":event-type", "messageStop");
    struct Case {
        const char* what;
        std::string headers;
        bool yields;
    };
    // Types 6 and 7 start with a two-byte length, and the others have a fixed size. Byte strings
    // with a leading NUL are built with an explicit size of 4, because a plain literal would end
    // at the NUL. The rows tell apart damage that keeps the event type already found from damage
    // that discards it.
    const Case cases[] = {
        {"other headers of every fixed type first",
         header("a", 0, "") + header("b", 2, "x") + header("c", 3, "xx") + header("d", 4, "xxxx") +
             header("e", 5, std::string(8, 'x')) + header("f", 8, std::string(8, 'x')) +
             header("g", 9, std::string(16, 'x')) + header("h", 6, std::string("\0\2xy", 4)) + named,
         true},
        {"a later exception type does not replace the event type",
         named + test::string_header(":exception-type", "validationException"), true},
        {"a later event type of another type clears it", named + header(":event-type", 4, "xxxx"), false},
        {"invalid UTF-8 clears it", named + test::string_header(":event-type", "\xff"), false},
        {"an undefined type keeps what was found", named + header("z", 10, ""), true},
        {"a name past the end keeps what was found", named + std::string("\x09:x", 3), true},
        {"a string past the end keeps what was found", named + header("s", 7, std::string("\0\x09xy", 4)),
         true},
        {"the section ending after a name drops both", named + std::string("\x01z", 2), false},
        {"a fixed value past the end drops both", named + header("l", 5, "xx"), false},
        {"no headers", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool started = false;
        auto items = drained(test::raw_frame(c.headers, stop), started);
        // A recognised messageStop gives two items, the stop reason and the stop itself. With the
        // event type lost, the frame is skipped without an error and still consumed from the
        // buffer.
        EXPECT_EQ(items.size(), c.yields ? 2U : 0U);
    }

    // A frame split over chunks waits for its end; a bad prelude or a frame over 16 MiB ends the stream.
    std::string frame = test::event_frame("messageStart", json::object());
    bool started = false;
    std::vector<StreamItem> out;
    // Eleven bytes are one short of the 12-byte prelude, so not even the frame's length can be
    // read yet.
    std::string buffer = frame.substr(0, 11);
    EXPECT_TRUE(drain_event_stream_frames(buffer, kId, started, out));
    // 11 + (size - 12) bytes leave the frame exactly one byte short, which must still yield
    // nothing. The last byte then releases the single event and empties the buffer.
    buffer += frame.substr(11, frame.size() - 12);
    EXPECT_TRUE(drain_event_stream_frames(buffer, kId, started, out));
    EXPECT_TRUE(out.empty());
    buffer += frame.back();
    EXPECT_TRUE(drain_event_stream_frames(buffer, kId, started, out));
    EXPECT_EQ(out.size(), 1U);
    EXPECT_TRUE(buffer.empty());

    // Writes the 12 bytes that open a frame: total length, header length and a checksum field,
    // each big-endian.
    auto prelude = [](std::uint32_t total, std::uint32_t headers) {
        std::string out;
        test::put_be32(out, total);
        test::put_be32(out, headers);
        test::put_be32(out, 0);
        return out;
    };
    // A frame needs at least 16 bytes, 12 for the prelude and 4 for the closing checksum, so 15 is
    // too short. A total of 20 leaves 4 bytes, which cannot hold 5 bytes of headers. The last is
    // one byte over the limit.
    for (const auto& bad : {prelude(15, 0), prelude(20, 5), prelude(16 * 1024 * 1024 + 1, 0)}) {
        std::vector<StreamItem> errors;
        std::string bytes = frame + bad;
        started = false;
        EXPECT_FALSE(drain_event_stream_frames(bytes, kId, started, errors));
        // The good frame in front still delivers its message start; the error follows as the
        // second item.
        ASSERT_EQ(errors.size(), 2U);
        EXPECT_TRUE(test::same_item(errors[1], StreamItem(tolm::base::err(ProviderError::stream_error(
                                                   kId, "malformed event-stream frame")))));
    }
}

struct BedrockFixture : ::testing::Test {
    TestCa ca;
    // Declared after `ca` because members are built in that order and the server takes its
    // certificate from it.
    ScriptedHttpServer server{ca};
    std::mutex checks_mutex;
    std::vector<std::string> checks;  // botocore's verdict per signed request

    // Each call builds a new provider pointed at this server, so tests share no provider state.
    // The defaults match those of on_signed(), so both sides hold the same keys and region unless
    // a test changes one of them.
    BedrockProvider provider(BedrockCredentials credentials = keys("session-token"),
                             std::string region = "us-west-2") {
        return BedrockProvider(std::move(credentials), std::move(region), server.base_url(),
                               ca.ca_file().string());
    }

    // Answers `response` to requests on `path` after botocore has checked their signature.
    void on_signed(const std::string& method, const std::string& path, ScriptedResponse response,
                   BedrockCredentials credentials = keys("session-token"), std::string region = "us-west-2") {
        // The handler copies the response, credentials and region because it runs long after
        // on_signed() has returned.
        server.on(method, path, [=, this](const RecordedRequest& request) {
            json headers = json::object();
            for (const auto& [name, value] : request.headers) {
                std::string lower = name;
                // The Python check looks headers up by lower-case name, while the provider sends
                // some of them capitalised.
                for (auto& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                headers[lower] = value;
            }
            // The URL is rebuilt without the server's port, so the signatures agree only if the
            // provider signed the bare host. The target is passed on as received, still
            // percent-encoded. The credentials must be a key pair, since both parts are
            // dereferenced.
            json input{{"method", request.method},
                       {"url", "https://127.0.0.1" + request.target},
                       {"headers", headers},
                       {"body_hex", tolm::base::hex_encode(request.body)},
                       {"access", *credentials.access_key_id},
                       {"secret", *credentials.secret_access_key},
                       {"region", region}};
            if (credentials.session_token)
                input["token"] = *credentials.session_token;
            std::string verdict = run_botocore(kSignatureCheck, input.dump());
            {
                std::lock_guard lock(checks_mutex);
                checks.push_back(verdict);
            }
            // A mismatch is answered with 403, which reaches the caller as an authentication
            // failure and so fails the test at the call itself.
            return verdict == "ok\n" ? response : ScriptedResponse::json(403, R"({"message":"signature"})");
        });
    }
};

TEST_F(BedrockFixture, SignedCallsPassBotocoresCheck) {
    const std::string model_path = "/model/anthropic.model-a:0";  // routes match the decoded path
    on_signed("POST", model_path + "/converse",
              ScriptedResponse::json(200, R"({"output":{"message":{"content":[{"text":"hello"}]}},
                  "stopReason":"end_turn","usage":{"inputTokens":5,"outputTokens":2}})"));
    ScriptedResponse frames = ScriptedResponse::text(
        200,
        test::event_frame("messageStart", {{"role", "assistant"}}) +
            test::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "hi"}}}}) +
            test::event_frame("messageStop", {{"stopReason", "end_turn"}}),
        "application/vnd.amazon.eventstream");
    on_signed("POST", model_path + "/converse-stream", frames);
    on_signed("GET", "/foundation-models", ScriptedResponse::json(200, "{}"));

    ProviderRequest request = test::user_request("anthropic.model-a:0", 50);
    request.system_prompt = std::string("be brief");
    auto whole = provider().create_message(request, CancellationToken::none());
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->content, std::vector<B>{B::text("hello")});
    EXPECT_EQ(whole->usage, (UsageInfo{5, 2, 0, 0}));
    auto stream = provider().create_message_stream(request, CancellationToken::none());
    ASSERT_TRUE(stream) << stream.error().display();
    auto items = test::drain(**stream);
    // The message start, the text, the stop reason and the stop. Here messageStart comes first, so
    // no block start is made up.
    ASSERT_EQ(items.size(), 4U);
    for (const auto& item : items)
        EXPECT_TRUE(item) << item.error().display();
    EXPECT_EQ(provider().health_check(CancellationToken::none()).value(), ProviderStatus::healthy());

    // One verdict for each call: the whole answer, the stream and the health check. The last shows
    // that an empty GET body is signed correctly too.
    ASSERT_EQ(checks.size(), 3U);
    for (const auto& verdict : checks)
        EXPECT_EQ(verdict, "ok\n");
    auto sent = server.requests();
    // The colon is still encoded on the wire although the route above is written with a plain one.
    // The signature covers this encoded form.
    EXPECT_EQ(sent[0].target, "/model/anthropic.model-a%3A0/converse");
    // The server received the very body that build_converse_body() gives for the request, so
    // nothing is added between building and sending.
    EXPECT_EQ(json::parse(sent[0].body), BedrockProvider::build_converse_body(request));
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("x-amz-security-token"), "session-token");
    // Accept is sent although it is not signed; the signature check for this request has passed
    // all the same.
    EXPECT_EQ(sent[1].header("accept"), "application/vnd.amazon.eventstream");
    EXPECT_NE(sent[1].header("authorization")->find("Credential=AKIDEXAMPLE/"), std::string::npos);

    // A different secret fails the same check, so the check is not vacuous.
    BedrockCredentials wrong = keys("session-token");
    // The route still verifies with the original secret, so the two signatures differ and the
    // server answers 403.
    wrong.secret_access_key = "other";
    auto refused = provider(wrong).create_message(request, CancellationToken::none());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ProviderError::AuthenticationFailed>()) << refused.error().display();

    // Bearer mode: the token alone.
    server.on("POST", model_path + "/converse",
              ScriptedResponse::json(200, R"({"output":{"message":{"content":[]}}})"));
    // The fields are given in the order access key, secret, session token, bearer. The route was
    // registered anew without a signature check, because a bearer request has no signature to
    // verify.
    auto bearer = provider(BedrockCredentials{std::nullopt, std::nullopt, std::nullopt, "br-token"})
                      .create_message(request, CancellationToken::none());
    ASSERT_TRUE(bearer) << bearer.error().display();
    auto last = server.requests().back();
    EXPECT_EQ(last.header("authorization"), "Bearer br-token");
    // No date header means the signing branch was not taken at all.
    EXPECT_FALSE(last.header("x-amz-date"));
}

TEST_F(BedrockFixture, StreamOverChunksWithErrorsAndEnds) {
    std::string body = frames_text({
        test::event_frame("messageStart", {{"role", "assistant"}}),
        test::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "你好"}}}}),
        test::exception_frame("modelStreamErrorException", {{"message", "hiccup"}}),
        test::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "!"}}}}),
    });
    // The first cut, at byte 5, falls inside the first frame's prelude. The following cuts come
    // every 23 bytes, regardless of where frames, headers or multi-byte characters begin.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 5; at < body.size(); at += 23)
        cuts.push_back(at);
    // The request asks for "claude-x"; the fixture's region us-west-2 adds the "us." prefix, so
    // this route also checks the prefix end to end.
    const std::string path = "/model/us.claude-x/converse-stream";
    server.on("POST", path,
              ScriptedResponse::chunks(tolm::testing::split_at(body, cuts, std::chrono::milliseconds(1))));
    auto stream =
        provider().create_message_stream(test::user_request("claude-x", 8), CancellationToken::none());
    ASSERT_TRUE(stream) << stream.error().display();
    auto items = test::drain(**stream);
    // The start, a text, the error, a second text and a stop. An exception frame becomes one error
    // item and does not end the stream.
    ASSERT_EQ(items.size(), 5U);
    EXPECT_TRUE(test::same_item(items[1], StreamItem(E::TextDelta{0, "你好"})));
    EXPECT_TRUE(
        test::same_item(items[2], StreamItem(tolm::base::err(ProviderError::stream_error(kId, "hiccup")))));
    EXPECT_TRUE(test::same_item(items[3], StreamItem(E::TextDelta{0, "!"})));
    EXPECT_TRUE(
        test::same_item(items[4], StreamItem(E::MessageStop{})));  // the body ended without a messageStop

    // A corrupt prelude ends the stream with one error and no made-up stop.
    std::string corrupt = test::event_frame("messageStart", json::object());
    std::string broken = corrupt;
    // The total length is the first big-endian number of the frame, so byte 3 is its lowest byte.
    broken[3] = 4;  // total length 4
    server.on("POST", path, ScriptedResponse::text(200, corrupt + broken + corrupt));
    stream = provider().create_message_stream(test::user_request("claude-x", 8), CancellationToken::none());
    ASSERT_TRUE(stream);
    items = test::drain(**stream);
    // The message start of the first frame, then the error. The intact third frame is not read,
    // because after a bad length there is no telling where the next frame begins.
    ASSERT_EQ(items.size(), 2U);
    EXPECT_TRUE(test::same_item(items[1], StreamItem(tolm::base::err(ProviderError::stream_error(
                                              kId, "malformed event-stream frame")))));

    // A body that ends before any message start ends with nothing.
    server.on("POST", path, ScriptedResponse::text(200, corrupt.substr(0, 20)));
    stream = provider().create_message_stream(test::user_request("claude-x", 8), CancellationToken::none());
    ASSERT_TRUE(stream);
    EXPECT_TRUE(test::drain(**stream).empty());
}

// The usage comes in the metadata frame after messageStop; the stream hands the stop out after it, so that
// a consumer that stops reading at the stop still has the counts. Anything else after the stop (an
// exception, the body's end) lets the stop go first.
TEST_F(BedrockFixture, TheStopComesAfterTheUsageOfTheMetadataFrame) {
    const std::string path = "/model/us.claude-x/converse-stream";
    const std::string head = frames_text({
        test::event_frame("messageStart", {{"role", "assistant"}}),
        test::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "hi"}}}}),
        test::event_frame("contentBlockStop", {{"contentBlockIndex", 0}}),
        test::event_frame("messageStop", {{"stopReason", "max_tokens"}}),
    });
    const std::string metadata = test::event_frame(
        "metadata", {{"usage", {{"inputTokens", 11}, {"outputTokens", 22}, {"totalTokens", 33}}},
                     {"metrics", {{"latencyMs", 5}}}});
    // One messageStop frame gives both this delta and the final stop. The stream holds the stop
    // back, and the cases below show what may come between the two.
    const StreamItem stop_delta = E::MessageDelta{StopReason::max_tokens(), std::nullopt};
    // Only the input and output counts are used; the total of 33 and the latency leave no trace.
    const StreamItem usage_delta = E::MessageDelta{std::nullopt, UsageInfo{11, 22, 0, 0}};
    const StreamItem stop = E::MessageStop{};
    struct Case {
        const char* what;
        std::string tail;
        std::vector<StreamItem> want;  // after the start and the text
    };
    // In the second row the exception releases the held stop at once, so the stop precedes the
    // error and the late usage comes last. In the third, the end of the body releases it, and no
    // usage is reported.
    const Case cases[] = {
        {"metadata after the stop", metadata, {E::ContentBlockStop{0}, stop_delta, usage_delta, stop}},
        {"an exception after the stop",
         test::exception_frame("throttlingException", {{"message", "slow"}}) + metadata,
         {E::ContentBlockStop{0}, stop_delta, stop, tolm::base::err(ProviderError::stream_error(kId, "slow")),
          usage_delta}},
        {"the body ends after the stop", "", {E::ContentBlockStop{0}, stop_delta, stop}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = head + c.tail;
        std::vector<std::size_t> cuts;
        // Cuts at 13, 50, 87 and so on spread the frames over many chunks, so the order must not
        // depend on the stop and the metadata arriving together.
        for (std::size_t at = 13; at < body.size(); at += 37)
            cuts.push_back(at);
        server.on(
            "POST", path,
            ScriptedResponse::chunks(tolm::testing::split_at(body, cuts, std::chrono::milliseconds(1))));
        auto stream =
            provider().create_message_stream(test::user_request("claude-x", 8), CancellationToken::none());
        ASSERT_TRUE(stream) << stream.error().display();
        auto items = test::drain(**stream);
        // The two extra items are the message start and the text, which are the same in each case
        // and are skipped by the offset in the loop.
        ASSERT_EQ(items.size(), c.want.size() + 2);
        for (std::size_t i = 0; i < c.want.size(); ++i)
            EXPECT_TRUE(test::same_item(items[i + 2], c.want[i]))
                << i << ": " << test::describe(items[i + 2]);
    }
}

TEST_F(BedrockFixture, RefusalsErrorsAndHealth) {
    const std::string path = "/model/us.claude-x/converse-stream";
    // The same answer is used for both calls, because they treat its retry-after header
    // differently.
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"message":"Too many requests"})");
    limited.headers = {{"retry-after", "7"}};
    server.on("POST", path, limited);
    server.on("POST", "/model/us.claude-x/converse", limited);
    auto streamed =
        provider().create_message_stream(test::user_request("claude-x", 8), CancellationToken::none());
    ASSERT_FALSE(streamed);
    // The streaming call takes the wait time of 7 seconds from the header.
    EXPECT_EQ(streamed.error(), (ProviderError{kId, ProviderError::RateLimited{std::chrono::seconds(7)}}));
    auto whole = provider().create_message(test::user_request("claude-x", 8), CancellationToken::none());
    ASSERT_FALSE(whole);
    ASSERT_TRUE(whole.error().is<ProviderError::RateLimited>());
    // The whole-answer call passes only the status and body to the error parser, so the error has
    // the same kind but no wait time.
    EXPECT_FALSE(whole.error().get_if<ProviderError::RateLimited>()->retry_after);

    // Registering the route again replaces its earlier answer. A successful status with an
    // unreadable body is still an error, and it keeps the 200 in its text.
    server.on("POST", "/model/us.claude-x/converse", ScriptedResponse::json(200, "not json"));
    auto unreadable = provider().create_message(test::user_request("claude-x", 8), CancellationToken::none());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().display().starts_with(
        "[amazon-bedrock] Error 200: Failed to parse response JSON: "));

    // A health check reports trouble as a status, so value() can be read in each case. A 403 makes
    // the provider unavailable, while a 500 only makes it degraded.
    server.on("GET", "/foundation-models", ScriptedResponse::json(403, "{}"));
    EXPECT_EQ(provider().health_check(CancellationToken::none()).value(),
              ProviderStatus::unavailable("authentication failed"));
    server.on("GET", "/foundation-models", ScriptedResponse::json(500, "{}"));
    EXPECT_EQ(provider().health_check(CancellationToken::none()).value(),
              ProviderStatus::degraded("foundation-models returned 500 Internal Server Error"));
    EXPECT_TRUE(provider().discover_models(CancellationToken::none()).value().empty());

    // Nothing is sent for a region that is no host name or a credential a header cannot carry.
    std::size_t sent = server.request_count();
    // A region with dots and a slash, an empty one and one with a space. They are refused even
    // though the fixed base URL means the region would not be part of the host here.
    for (const char* region : {"us-east-1.evil.example/", "", "eu west"}) {
        auto r =
            provider(keys(), region).create_message(test::user_request("m", 8), CancellationToken::none());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find("cannot be part of a host name"), std::string::npos);
        // The same refusal comes out of the health check as a status and not as an error.
        EXPECT_EQ(provider(keys(), region).health_check(CancellationToken::none())->kind,
                  ProviderStatus::Kind::Unavailable);
    }
    // A line break in the bearer token, the access key and the session token in turn, the three
    // values that are written into headers. Each gives the same message, which does not repeat the
    // credential.
    const BedrockCredentials bad[] = {
        {std::nullopt, std::nullopt, std::nullopt, "tok\r\nX: y"},
        {"AK\n", "SK", std::nullopt, std::nullopt},
        {"AK", "SK", "session\n", std::nullopt},
    };
    for (const auto& credentials : bad) {
        auto r = provider(credentials)
                     .create_message_stream(test::user_request("m", 8), CancellationToken::none());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "[amazon-bedrock] Authentication failed: API key contains characters not allowed in an "
                  "HTTP header");
    }
    EXPECT_EQ(server.request_count(), sent);
}

}  // namespace
}  // namespace ostrel::api
