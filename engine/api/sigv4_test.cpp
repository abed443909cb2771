/*
 * Checks the signer first against published AWS example values, then against its own rules for
 * dates and paths. The fixed answers cover the key derivation alone and a whole request, so a
 * failure in only the second points at the canonical text or the final signature rather than the
 * key.
 */
#include "engine/api/sigv4.hpp"

#include <gtest/gtest.h>

#include "base/ids.hpp"

namespace ostrel::api::sigv4 {
namespace {

constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// sys_days counts in UTC, so the machine's time zone cannot shift the expected strings.
std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(SigV4, PublishedSigningKey) {
    EXPECT_EQ(tolm::base::hex_encode(signing_key(kSecret, "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, PublishedGetVanilla) {
    Request request;
    request.method = "GET";
    request.path = "/";
    // The headers are given unsorted and in mixed case, so the expected text proves both the
    // sorting and the lower-casing.
    request.headers = {{"X-Amz-Date", "20150830T123600Z"}, {"Host", "example.amazonaws.com"}};
    request.payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    request.service = "service";
    request.region = "us-east-1";
    request.time = utc(2015, 8, 30, 12, 36, 0);
    Signature s = sign_request(request, {"AKIDEXAMPLE", kSecret});
    // The empty line after the path is the empty query; the later one ends the header block.
    EXPECT_EQ(s.canonical_request,
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    EXPECT_EQ(s.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, DatesAreUtcAndPathsAreEncodedAgain) {
    Request request;
    request.method = "POST";
    request.path = "/model/anthropic.model-a%3A0/converse";
    request.service = "bedrock";
    request.region = "us-west-2";
    request.time = utc(2026, 12, 31, 23, 59, 59);
    Signature before = sign_request(request, {"AK", "SK"});
    // One second crosses the year's end, so the timestamp, the scope and the derived key must all
    // change.
    request.time += std::chrono::seconds(1);
    Signature after = sign_request(request, {"AK", "SK"});
    EXPECT_EQ(before.amz_date, "20261231T235959Z");
    EXPECT_EQ(before.scope, "20261231/us-west-2/bedrock/aws4_request");
    EXPECT_EQ(after.amz_date, "20270101T000000Z");
    EXPECT_EQ(after.scope, "20270101/us-west-2/bedrock/aws4_request");
    EXPECT_NE(before.signature, after.signature);
    // The "%" of "%3A" is itself encoded, giving "%253A".
    EXPECT_NE(before.canonical_request.find("\n/model/anthropic.model-a%253A0/converse\n"),
              std::string::npos);
    EXPECT_EQ(canonical_uri(""), "/");
    // A double slash encloses an empty segment and is kept, not merged.
    EXPECT_EQ(canonical_uri("/a b//c~"), "/a%20b//c~");
}

}  // namespace
}  // namespace ostrel::api::sigv4
