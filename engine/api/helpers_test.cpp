// The shared stream, retry, error and tool-input helpers.
#include <gtest/gtest.h>

#include "engine/api/error_handling.hpp"
#include "engine/api/retry.hpp"
#include "engine/api/stream_parser.hpp"
#include "engine/api/tool_input.hpp"

namespace ostrel::api {
namespace {

using namespace std::chrono_literals;
using PE = ProviderError;

// A chunk pushed as a string the decoder takes over (the form the streams use).
std::vector<std::string> push_owned(SseByteDecoder& d, std::string_view chunk) {
    // The lines are copied into strings before returning because the views point into memory the
    // decoder holds, which its next push may change.
    std::vector<std::string_view> views;
    d.push(std::string(chunk), views);
    return {views.begin(), views.end()};
}

// The first cut gives an empty first chunk and the last an empty second one; those between fall
// inside the three-byte characters too. Wherever the cut falls, the lines of both pushes joined
// together must equal those of the uncut text.
TEST(SseByteDecoderTest, CharacterSplitAtEveryByteComesOutWhole) {
    // Only the line feed ends a line here: the blank line comes out as an empty string, and the
    // carriage return before the last line feed stays on the line.
    const std::string text = "data: 你好，世界 ok\n\nda€ta: x\r\n";
    // Both push overloads run through the same cuts, the one that returns strings and the one that
    // fills views, so they can't drift apart.
    for (bool owned : {false, true}) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            SseByteDecoder d;
            auto push = [&](std::string_view chunk) { return owned ? push_owned(d, chunk) : d.push(chunk); };
            auto lines = push(std::string_view(text).substr(0, cut));
            auto more = push(std::string_view(text).substr(cut));
            lines.insert(lines.end(), more.begin(), more.end());
            ASSERT_EQ(lines, (std::vector<std::string>{"data: 你好，世界 ok", "", "da€ta: x\r"}))
                << cut << (owned ? " owned" : "");
            // The text ends in a line feed, so nothing may stay held back.
            EXPECT_EQ(d.pending(), "");
        }
    }
}

TEST(SseByteDecoderTest, TailStaysBufferedAndInvalidBytesAreReplaced) {
    SseByteDecoder d;
    EXPECT_TRUE(d.push("partial").empty());
    EXPECT_EQ(d.push(" line\nnext"), std::vector<std::string>{"partial line"});
    EXPECT_EQ(d.pending(), "next");
    // The bad byte joins the held "next" before the line feed ends the line, so one push returns
    // old and new bytes together, with 0xFF turned into U+FFFD (EF BF BD).
    EXPECT_EQ(d.push("\xff\n"), std::vector<std::string>{"next\xEF\xBF\xBD"});
    // A character completed across chunks, one cut short by a line feed and a bad byte, taken over chunks.
    EXPECT_TRUE(push_owned(d, "a\xe4\xbd").empty());
    // A0 completes the E4 BD held from the push before, giving 你. The second E4 BD is cut short by
    // the line feed and becomes one replacement character, not one per byte.
    EXPECT_EQ(push_owned(d, "\xa0\nb\xe4\xbd\nc\xff\nd"),
              (std::vector<std::string>{"a你", "b\xEF\xBF\xBD", "c\xEF\xBF\xBD"}));
    EXPECT_EQ(d.pending(), "d");
}

// Lines of every length around the held line's first room and its growth, fed in small and large reads,
// come out as from one read; a bad byte at the end of a line read a byte at a time is still replaced.
TEST(SseByteDecoderTest, LinesComeOutTheSameWhateverTheReadSize) {
    std::string body;
    std::vector<std::string> expected;
    for (std::size_t length : {0, 1, 15, 16, 17, 255, 256, 257, 600, 5000, 0, 2}) {
        std::string line;
        // The two-byte é can carry a line one byte past the length asked for: for 256 the line
        // reaches 255 bytes, 255 % 7 is 3, and é makes it 257. The finished line goes into both
        // body and expected, so the comparison still holds.
        while (line.size() < length)
            line += line.size() % 7 == 3 ? std::string("é")
                                         : std::string(1, static_cast<char>('a' + line.size() % 26));
        body += line + "\n";
        expected.push_back(line);
    }
    body += std::string(300, 'q') + "\xff\n";
    expected.push_back(std::string(300, 'q') + "\xEF\xBF\xBD");
    body += "tail";
    // The sizes run from one byte, which splits each é, to 100000, which takes the whole body in
    // one read; 4096 cuts it once, inside the 5000-byte line.
    for (std::size_t read : {1, 2, 3, 16, 17, 255, 4096, 100000}) {
        for (bool owned : {false, true}) {
            SseByteDecoder d;
            std::vector<std::string> lines;
            for (std::size_t at = 0; at < body.size(); at += read) {
                // substr shortens the last chunk to what is left, so the body need not be a
                // multiple of the read size.
                const auto chunk = std::string_view(body).substr(at, read);
                auto more = owned ? push_owned(d, chunk) : d.push(chunk);
                lines.insert(lines.end(), more.begin(), more.end());
            }
            EXPECT_EQ(lines, expected) << read << (owned ? " owned" : "");
            EXPECT_EQ(d.pending(), "tail") << read;
        }
    }
}

// The cap counts a line's bytes without its line feed: 16 MiB followed by a line feed is a line,
// while one byte more is refused whether or not the line feed has arrived.
TEST(SseByteDecoderTest, UnfinishedLineIsCappedAt16MiB) {
    const std::size_t cap = SseByteDecoder::kMaxLineBytes;
    const std::string mib(std::size_t{1} << 20, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool too_long;
    };
    std::string at_cap;
    for (int i = 0; i < 16; ++i)
        at_cap += mib;
    // Dropping the first byte of at_cap leaves 16 MiB less one, so the "y" after it lands exactly
    // on the cap and "z" goes one over. This reaches the limit through a held line that grows by
    // single bytes, not through one big chunk.
    const std::vector<Case> cases = {
        {"exactly the cap, then its end", {at_cap, "\n"}, false},
        {"one byte over without a line feed", {at_cap, "y"}, true},
        {"over the cap in the chunk that ends it", {at_cap, "y\nok\n"}, true},
        {"over the cap in a chunk that only ends it", {at_cap, "y\n"}, true},
        {"a tail over the cap after whole lines", {"a\n" + at_cap + "y"}, true},
        {"the cap reached by a one-byte read, then its end", {at_cap.substr(1), "y", "\n"}, false},
        {"one byte over by one-byte reads", {at_cap.substr(1), "y", "z"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SseByteDecoder d;
        std::vector<std::string> lines;
        for (const auto& chunk : c.chunks) {
            auto more = d.push(chunk);
            lines.insert(lines.end(), more.begin(), more.end());
        }
        EXPECT_EQ(d.line_too_long(), c.too_long);
        // Overflow is final for a decoder: the held bytes are gone and a later, well-formed line
        // yields nothing, so a caller has to look at line_too_long() to tell this from a quiet
        // stream.
        if (c.too_long) {
            EXPECT_TRUE(d.pending().empty());
            EXPECT_TRUE(d.push("more\n").empty());  // nothing after the overflow
        } else {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_EQ(lines[0].size(), cap);
        }
    }
}

// feed_line returns a frame only for a blank line that follows gathered data or an event; other
// lines return nothing and add to the frame being built at most.
TEST(SseLineParserTest, FramesFromLines) {
    SseLineParser p;
    EXPECT_FALSE(p.feed_line(""));  // nothing gathered yet
    EXPECT_FALSE(p.feed_line(": comment"));
    // The blanks around the value are dropped, so the frame's event is "delta".
    EXPECT_FALSE(p.feed_line("event:  delta "));
    EXPECT_FALSE(p.feed_line("data:"));  // an empty first data line adds nothing
    EXPECT_FALSE(p.feed_line("data: {\"a\":1}"));
    EXPECT_FALSE(p.feed_line("id: 7"));
    // The space after the colon is optional. This second data line is joined to the first with a
    // line feed, and the empty data line before them leaves no leading one.
    EXPECT_FALSE(p.feed_line("data:two"));
    auto frame = p.feed_line("");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "{\"a\":1}\ntwo");
    EXPECT_EQ(frame->event, std::optional<std::string>("delta"));
    EXPECT_FALSE(p.feed_line(""));
    // The next frame starts empty: no data or event of the last one.
    EXPECT_FALSE(p.feed_line("data: 3"));
    EXPECT_EQ(p.feed_line(""), (SseFrame{"3", std::nullopt}));
    // An event field with no value still counts as gathered, so the blank line gives a frame whose
    // event is an empty string, not an absent one.
    EXPECT_FALSE(p.feed_line("event:"));
    EXPECT_EQ(p.feed_line(""), (SseFrame{"", std::string()}));
}

// The clock is passed in as milliseconds, so the date forms can be checked against a fixed moment,
// 22:13:20 GMT on 14 November 2023.
TEST(RetryAfterTest, HeaderForms) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::optional<std::string_view> ms;
        std::optional<std::string_view> secs;
        std::optional<Duration> want;
    };
    // A usable millisecond value wins over the seconds header, and a negative one falls through to
    // it. Seconds may have a fraction, blanks around them or be an HTTP date; a date already past
    // means no wait, while a negative number or plain words mean no value at all.
    const Case cases[] = {
        {"1500", "30", 1500ms},
        {"-5", "30", 30s},
        {std::nullopt, "2.5", 2500ms},
        {std::nullopt, "-1", std::nullopt},
        {std::nullopt, " 7 ", 7s},
        {std::nullopt, "soon", std::nullopt},
        {std::nullopt, "Tue, 14 Nov 2023 22:13:30 GMT", 10s},  // ten seconds after `now`
        {std::nullopt, "Mon, 13 Nov 2023 00:00:00 GMT", 0s},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_retry_after(c.ms, c.secs, now), c.want) << c.secs.value_or("-");
    // A huge value saturates instead of overflowing; the delay cap bounds it later.
    EXPECT_EQ(parse_retry_after(std::nullopt, "1e30", now), Duration::max());
    EXPECT_EQ(RetryConfig{}.delay_for(1, Duration::max()), 60s);
}

TEST(RetryAfterTest, NonAsciiHeaderCountsAsAbsent) {
    // The millisecond value starts with a digit but holds a non-ASCII é, so it is passed over
    // whole instead of being read as 1, and the four seconds of the other header are used.
    tolm::base::HttpHeaders headers{{"Retry-After-Ms", "1\xc3\xa9"}, {"retry-after", "4"}};
    EXPECT_EQ(retry_after(headers), std::optional<Duration>(4s));
}

TEST(RetryConfigTest, BackoffAndCaps) {
    RetryConfig config;
    // Attempts 0 and 1 share the first step. The delay is checked as a range, 750 ms to 1 s,
    // because it need not be the same on each call.
    for (std::uint32_t attempt : {0u, 1u}) {
        auto d = config.backoff(attempt);
        EXPECT_GE(d, 750ms);
        EXPECT_LE(d, 1s);
    }
    EXPECT_EQ(config.backoff(40), 60s);
    // Raising max_delay does not lift the computed backoff above 60 s; the setting can only lower
    // it. A delay named by the server is held to max_delay as well, so 30 s becomes 10 s below.
    config.max_delay = 120s;
    EXPECT_EQ(config.backoff(40), 60s);
    config.max_delay = 10s;
    EXPECT_EQ(config.delay_for(1, Duration{30s}), 10s);
    // A server delay of zero is a real answer and means retry at once; it must not be taken for a
    // missing one and replaced by the backoff.
    EXPECT_EQ(config.delay_for(1, Duration{0}), 0s);
}

TEST(ClassifyTest, MessagesAndErrors) {
    using K = RetryDecision::Kind;
    EXPECT_EQ(classify_message("Service Unavailable").kind, K::Retry);
    // The text matches both sides, and the lasting cause wins: waiting out a rate limit would not
    // mend a bad key.
    EXPECT_EQ(classify_message("Invalid API key, rate limit").kind, K::DoNotRetry);
    EXPECT_EQ(classify_message("").kind, K::DoNotRetry);
    EXPECT_EQ(classify_engine_error(EngineError::api("connection error: refused")).kind, K::Retry);
    // The same prefix is retried in the line above; the builder error after it turns the answer
    // round, so the prefix alone does not decide.
    EXPECT_EQ(classify_engine_error(EngineError::api("connection error: builder error")).kind, K::DoNotRetry);
    EXPECT_EQ(classify_engine_error(EngineError::api_status(529, "Overloaded")).kind, K::Retry);
    EXPECT_EQ(classify_engine_error(EngineError::api_status(529, "busy", 2000ms)),
              RetryDecision::retry_after(2s));
    // Status and text are weighed together: a 400 stays final though its text asks for a retry,
    // and a 503 is final when the text speaks of credit.
    EXPECT_EQ(classify_engine_error(EngineError::api_status(400, "please retry")).kind, K::DoNotRetry);
    EXPECT_EQ(classify_engine_error(EngineError::api_status(503, "credit balance low")).kind, K::DoNotRetry);
    EXPECT_EQ(classify_stream_error("overloaded_error", "x").kind, K::Retry);
    EXPECT_EQ(classify_stream_error("invalid_request_error", "please retry").kind, K::DoNotRetry);
    // An error type that isn't known leaves the decision to the message, whereas the known types
    // above decide whatever the message says.
    EXPECT_EQ(classify_stream_error("weird_error", "socket hang up").kind, K::Retry);

    const ProviderId id{"x"};
    EXPECT_EQ(classify_provider_error({id, PE::RateLimited{3s}}), RetryDecision::retry_after(3s));
    // The error's own retryable flag, false here, outweighs the 5xx status.
    EXPECT_EQ(classify_provider_error({id, PE::ServerError{501, "no", false, std::nullopt}}).kind,
              K::DoNotRetry);
    EXPECT_EQ(classify_provider_error({id, PE::Other{503, "x", std::nullopt}}).kind, K::Retry);
    EXPECT_EQ(classify_provider_error({id, PE::Other{std::nullopt, "timed out", std::nullopt}}).kind,
              K::Retry);
    // The kind of error decides before its text, so "timeout" in an authentication failure earns
    // no retry.
    EXPECT_EQ(classify_provider_error({id, PE::AuthenticationFailed{"timeout"}}).kind, K::DoNotRetry);
}

// Matching ignores case. Talk of tokens is not enough: a per-minute limit is a rate limit, and a
// token count needs words saying that it exceeds a maximum.
TEST(ContextOverflowTest, Patterns) {
    EXPECT_FALSE(is_context_overflow("too many tokens per minute"));
    EXPECT_TRUE(is_context_overflow("Input token count 250000 exceeds the maximum"));
    EXPECT_TRUE(is_context_overflow("PROMPT IS TOO LONG"));
    EXPECT_FALSE(is_context_overflow("token count fine"));
}

TEST(ParseErrorResponseTest, StatusAndBodyTable) {
    const ProviderId id{"openai"};
    const std::string html = "  <html><body>Bad Gateway</body></html>";
    const std::string html_message = "Received HTML error page — check provider endpoint configuration";
    struct Case {
        std::uint16_t status;
        std::string body;
        PE::Variant want;
    };
    // The body can override what the status suggests: a 429 is a used-up quota if its code or text
    // says so, and a 400 may be an overflow or a content filter. In the overflow text the limit
    // kept is 200000, the maximum, not the 250000 sent. An empty 413 gets a message of its own.
    const Case cases[] = {
        {502, html, PE::ServerError{502, html_message, true, std::nullopt}},
        {501, "not here", PE::ServerError{501, "not here", false, std::nullopt}},
        {400, R"({"error":{"message":"bad field","type":"invalid_request_error"}})",
         PE::InvalidRequest{"bad field"}},
        {429, R"({"error":{"message":"pay up","code":"insufficient_quota"}})", PE::QuotaExceeded{"pay up"}},
        {429, R"({"message":"slow down"})", PE::RateLimited{std::nullopt}},
        {429, R"({"detail":"usage limit reached"})", PE::QuotaExceeded{"usage limit reached"}},
        {418, "teapot", PE::Other{418, "teapot", "teapot"}},
        {404, R"({"error":{"message":"no such model"}})", PE::ModelNotFound{"unknown", {}}},
        {401, R"({"error":{"error":{"message":"bad key"}}})", PE::AuthenticationFailed{"bad key"}},
        {413, "", PE::ContextOverflow{"Request too large (413)", std::nullopt}},
        {400, "prompt is too long: 250000 tokens > 200000 maximum",
         PE::ContextOverflow{"prompt is too long: 250000 tokens > 200000 maximum", 200000}},
        {400, R"({"error":{"message":"x","code":"context_length_exceeded"}})",
         PE::ContextOverflow{"x", std::nullopt}},
        {400, R"({"error":{"code":"content_filter","message":"no"}})", PE::ContentFiltered{"no"}},
        {400, R"({"other":1})", PE::Other{400, R"({"other":1})", R"({"other":1})"}},
        // Speaks of a rate limit: never an overflow.
        {429, "rate limit hit; context length exceeded", PE::RateLimited{std::nullopt}},
    };
    for (const auto& c : cases) {
        auto got = parse_error_response(c.status, c.body, id);
        // The whole error is compared, provider included, so a wrong message, flag or limit fails
        // as surely as a wrong kind.
        EXPECT_EQ(got, (ProviderError{id, c.want})) << c.status << " " << c.body << " -> " << got.display();
    }
}

TEST(ParseToolInputTest, Accepted) {
    struct Case {
        std::string text;
        nlohmann::json want;
    };
    // Repairs cover a trailing comma, up to four missing closers, a backslash that starts no valid
    // escape (kept as a plain backslash) and a raw tab inside a string. Blank input counts as a
    // call without arguments and gives an empty object.
    const Case cases[] = {
        {"", nlohmann::json::object()},
        {"  \n ", nlohmann::json::object()},
        {R"(  {"a":1} )", {{"a", 1}}},
        {R"({"a":1,})", {{"a", 1}}},
        {R"({"a":1)", {{"a", 1}}},
        {R"({"a":1,)", {{"a", 1}}},
        {R"({"a":[1,2)", {{"a", {1, 2}}}},
        {R"({"a":{"b":{"c":[1)", {{"a", {{"b", {{"c", {1}}}}}}}},
        {"{\"p\":\"C:\\x\"}", {{"p", "C:\\x"}}},
        {"{\"t\":\"a\tb\"}", {{"t", "a\tb"}}},
        {R"({"u":"\u4f60")", {{"u", "你"}}},
    };
    for (const auto& c : cases) {
        auto r = parse_tool_input(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(ParseToolInputTest, Refused) {
    struct Case {
        std::string text;
        std::string error;  // empty: only that it fails
    };
    // Whatever parses or can be repaired must still be an object: "[1" is closed first and then
    // refused as an array. Cut strings, missing values, surplus or mismatched closers and five
    // open levels, one more than the accepted four, are not repaired.
    const Case cases[] = {
        {"5", "expected a JSON object, got a number"},
        {R"("s")", "expected a JSON object, got a string"},
        {"null", "expected a JSON object, got null"},
        {"true", "expected a JSON object, got a boolean"},
        {"[1]", "expected a JSON object, got an array"},
        {"[1", "expected a JSON object, got an array"},
        {R"({"a":)", ""},
        {R"({"a":"cut)", ""},
        {R"({"a":[{"b":[{"c":1)", ""},  // five open
        {R"({"a":1}})", ""},
        {R"({"a":[1}})", ""},
        {R"({"a" 1})", ""},  // nothing to repair: the first error is reported
    };
    for (const auto& c : cases) {
        auto r = parse_tool_input(c.text);
        ASSERT_FALSE(r) << c.text;
        if (!c.error.empty())
            EXPECT_EQ(r.error(), c.error) << c.text;
        else
            EXPECT_NE(r.error().find("line 1"), std::string::npos) << c.text << ": " << r.error();
    }
}

}  // namespace
}  // namespace ostrel::api
