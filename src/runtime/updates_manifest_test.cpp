/*
 * Exercises manifest verification, key parsing and the address check with keys made at test time
 * and a fixed clock. The fixture signs documents under the id "main" and trusts that same key, so
 * a test starts from a manifest that verifies and changes one thing. Where the change is made
 * matters: edits before signing reach the rules behind the signature check, edits to the finished
 * envelope are meant to stop at decoding or at the signature. Expected messages are compared as
 * literal text, so rewording one in the verifier means changing it here too.
 */
#include "src/runtime/updates_manifest.hpp"

#include <gtest/gtest.h>

#include "src/runtime/updates_manifest_test_support.hpp"

namespace tolm::runtime {
namespace {

using manifest_test::ManifestSigner;
using manifest_test::release;

constexpr std::int64_t kNow = 1'765'000'000'000;  // 2025-12-06T05:46:40Z
const char* const kUnverifiable = "更新信息无法验证，已停止";

// The member order counts: keys is initialised from signer, so signer has to be declared first.
class ManifestTest : public ::testing::Test {
  protected:
    ManifestSigner signer;
    std::vector<TrustedKey> keys = parse_keys(signer.key_entry("main"));

    std::string signed_manifest(const nlohmann::json& doc) const { return signer.envelope(doc.dump()); }
    // Goes through the manifest text and back to JSON, so that a test can edit single fields
    // before signing.
    nlohmann::json doc_at(std::int64_t generated_ms,
                          nlohmann::json releases = nlohmann::json::array()) const {
        return nlohmann::json::parse(manifest_test::manifest(releases, generated_ms));
    }
};

TEST_F(ManifestTest, AcceptsASignedManifestAndReadsItsReleases) {
    nlohmann::json r1 = release("1.12.1");
    r1["format"] = "zip";
    nlohmann::json r2 = release("1.12.0");
    // Three ways for size to be read: r1 keeps the 1024 that release() writes, while this 0 and
    // the string in r3 must both come out as unknown without failing the document.
    r2["size"] = 0;
    nlohmann::json r3 = release("1.11.0");
    r3["size"] = "1024";
    r3["yanked"] = true;
    // A field the reader does not know must not make the release fail.
    r3["extra"] = {{"ignored", true}};
    nlohmann::json doc = doc_at(kNow, {r1, r2, r3});
    // A missing channel must read as the empty string, and a null min_app_version as no minimum at
    // all.
    doc.erase("channel");
    doc["min_app_version"] = nullptr;
    const std::string envelope = signer.envelope(doc.dump(), "main");

    auto verified = verify_envelope(envelope, keys, kNow);
    ASSERT_TRUE(verified) << verified.error().message;
    const UpdateManifest& m = verified->manifest;
    EXPECT_EQ(m.schema, 1u);
    EXPECT_EQ(m.channel, "");
    EXPECT_FALSE(m.min_app_version);
    ASSERT_EQ(m.releases.size(), 3u);
    EXPECT_EQ(m.releases[0].version, "1.12.1");
    EXPECT_EQ(m.releases[0].size, 1024u);
    EXPECT_EQ(m.releases[0].format, "zip");
    EXPECT_FALSE(m.releases[0].yanked);
    EXPECT_FALSE(m.releases[1].size);
    EXPECT_FALSE(m.releases[1].format);
    EXPECT_FALSE(m.releases[2].size);
    EXPECT_TRUE(m.releases[2].yanked);
    EXPECT_EQ(verified->bytes, envelope);
    EXPECT_EQ(verified->envelope.key_id, "main");

    // Blanks and line breaks around the base64 values are tolerated.
    auto padded = nlohmann::json::parse(envelope);
    // Only the envelope text changes here. The decoded payload bytes stay the same, so the
    // signature still holds.
    padded["payload"] = "\n " + padded["payload"].get<std::string>() + "\r\n";
    padded["sig"] = " " + padded["sig"].get<std::string>() + "\n";
    EXPECT_TRUE(verify_envelope(padded.dump(), keys, kNow));
}

TEST_F(ManifestTest, RefusesWhatItCannotTrust) {
    // The array is spelled out because braces around a single JSON value can yield that value
    // itself instead of a list of one.
    const nlohmann::json good = doc_at(kNow, nlohmann::json::array({release("1.12.1")}));
    const std::string good_envelope = signed_manifest(good);
    // Replaces one envelope field after signing, leaving the other fields as they were.
    auto with = [&](const std::string& key, nlohmann::json value) {
        auto e = nlohmann::json::parse(good_envelope);
        e[key] = std::move(value);
        return e.dump();
    };
    // Edits the document and then signs it, so the signature is valid and the refusal must come
    // from a later rule.
    auto signed_with = [&](const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json doc = good;
        edit(doc);
        return signed_manifest(doc);
    };
    // The same manifest with its keys in another order: same meaning, other bytes.
    std::string reordered_payload = good.dump(2);
    // Its envelopes also carry the id "main", so the key lookup succeeds and the signature check
    // is what refuses them.
    ManifestSigner stranger;

    struct Case {
        const char* name;
        std::string envelope;
        std::vector<TrustedKey> keys;
        std::string message;  // prefix when it ends with "："
    };
    // "e30" is "e30=" without its padding, which the decoder must refuse. The re-encoded payload
    // is the same document with indentation added, so only its bytes differ from what was signed.
    // The last two cases put the bad address on a yanked release and on another platform, neither
    // of which may exempt it.
    const Case cases[] = {
        {"not json", "{\"payload\":", keys, "更新信息格式不对："},
        {"missing sig", nlohmann::json{{"payload", "e30="}, {"key_id", "main"}}.dump(), keys,
         "更新信息格式不对："},
        {"payload not base64", with("payload", "e30"), keys, kUnverifiable},
        {"blank inside sig", with("sig", "AAAA AAAA"), keys, kUnverifiable},
        {"empty key list", good_envelope, {}, kUnverifiable},
        {"key id in other case", good_envelope, parse_keys(signer.key_entry("Main")), kUnverifiable},
        {"re-encoded payload", with("payload", base::base64::encode(reordered_payload)), keys, kUnverifiable},
        {"signed by a stranger", stranger.envelope(good.dump()), keys, kUnverifiable},
        {"short signature", with("sig", base::base64::encode(std::string(63, 'x'))), keys, kUnverifiable},
        {"payload not a manifest", signed_with([](nlohmann::json& d) { d.erase("generated_at"); }), keys,
         std::string(kUnverifiable) + "："},
        {"schema 2", signed_with([](nlohmann::json& d) { d["schema"] = 2; }), keys, kUnverifiable},
        {"generated_at unreadable", signed_with([](nlohmann::json& d) { d["generated_at"] = "2025-12-06"; }),
         keys, kUnverifiable},
        {"min_app_version unreadable",
         signed_with([](nlohmann::json& d) { d["min_app_version"] = "v1.0.0"; }), keys, kUnverifiable},
        {"http address on a yanked release", signed_with([](nlohmann::json& d) {
             auto r = release("1.0.0", "http://updates.example/a.tar.gz");
             r["yanked"] = true;
             d["releases"].push_back(r);
         }),
         keys, "更新信息里的下载地址不可信，已停止"},
        {"user name on another platform", signed_with([](nlohmann::json& d) {
             d["releases"].push_back(
                 release("1.0.0", "https://me@updates.example/a.tar.gz", "windows", "arm64"));
         }),
         keys, "更新信息里的下载地址不可信，已停止"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify_envelope(c.envelope, c.keys, kNow);
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().code, "SOURCE_UNAVAILABLE");
        EXPECT_FALSE(r.error().details);
        // The full-width colon marks a message that continues with the reader's own text, so the
        // prefix must match and something must follow it.
        if (c.message.ends_with("：")) {
            EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
            EXPECT_GT(r.error().message.size(), c.message.size());
        } else {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // The reader's message reaches the user.
    auto r = verify_envelope(cases[9].envelope, keys, kNow);
    // cases[9] is "payload not a manifest", which lacks generated_at. The index is positional, so
    // a case inserted before it shifts the number.
    EXPECT_NE(r.error().message.find("missing field `generated_at`"), std::string::npos) << r.error().message;
}

TEST_F(ManifestTest, AgeWindowIsAnHourAheadToUnderThirtyOneDaysBack) {
    struct Case {
        std::int64_t generated_offset_ms;  // generated_at - now
        bool accepted;
    };
    // The verifier drops the fraction of a second toward zero: -2'678'399'999 counts as an age of
    // 2,678,399 s and is accepted, and 3'600'999 as 3,600 s ahead, also accepted. One millisecond
    // more in either direction reaches the next whole second and is refused.
    const Case cases[] = {
        {-2'678'399'000, true}, {-2'678'399'999, true}, {-2'678'400'000, false},
        {3'600'500, true},      {3'600'999, true},      {3'601'000, false},
    };
    for (const Case& c : cases) {
        nlohmann::json doc = doc_at(kNow);
        // Written with milliseconds, because several of the offsets differ only below a second.
        doc["generated_at"] = base::format_rfc3339_ms(kNow + c.generated_offset_ms);
        auto r = verify_envelope(signed_manifest(doc), keys, kNow);
        EXPECT_EQ(r.ok(), c.accepted) << c.generated_offset_ms;
        if (!r) {
            EXPECT_EQ(r.error().message, "更新信息已过期，已停止");
        }
    }
    // Any offset is fine as long as the instant is.
    nlohmann::json doc = doc_at(kNow);
    // 13:46:40 at +08:00 is 05:46:40 UTC, the same instant as kNow, so the age is 0.
    doc["generated_at"] = "2025-12-06T13:46:40+08:00";
    EXPECT_TRUE(verify_envelope(signed_manifest(doc), keys, kNow));
}

TEST_F(ManifestTest, MinimumAppVersionIsComparedAsASemanticVersion) {
    struct Case {
        const char* minimum;
        const char* error;
    };
    // Against 1.1.5, an equal minimum passes, and so does 1.1.5-beta, since a pre-release ranks
    // below its release. 1.10.0 is refused because its minor number 10 is greater than 1.
    const Case cases[] = {
        {"1.1.5", nullptr},
        {"1.1.5-beta", nullptr},
        {"0.9.0", nullptr},
        {"1.1.6", "这份更新需要 Tolm 1.1.6 或更高版本，请先升级应用"},
        {"1.10.0", "这份更新需要 Tolm 1.10.0 或更高版本，请先升级应用"},
    };
    for (const Case& c : cases) {
        nlohmann::json doc = doc_at(kNow);
        doc["min_app_version"] = c.minimum;
        auto r = verify_envelope(signed_manifest(doc), keys, kNow, "1.1.5");
        if (!c.error) {
            EXPECT_TRUE(r) << c.minimum;
        } else {
            ASSERT_FALSE(r) << c.minimum;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    nlohmann::json doc = doc_at(kNow);
    doc["min_app_version"] = "1.0.0";
    // The minimum is readable here, so the failure can only come from the application's own
    // version.
    auto r = verify_envelope(signed_manifest(doc), keys, kNow, "not-a-version");
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, "INTERNAL");
    EXPECT_EQ(r.error().message, "当前版本号不是 semver");
}

TEST(ParseKeys, SkipsMalformedEntries) {
    const std::string hex(64, 'A');
    // Only the first entry is well formed, once the blanks around its id and value are trimmed.
    // The second has 64 characters but ends in a non-hex 'z', and the third has no '='.
    auto keys = parse_keys("  first = " + hex + " , second=" + std::string(63, 'a') + "z, third" + hex);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, "first");
    EXPECT_EQ(keys[0].key[0], 0xAA);

    EXPECT_TRUE(parse_keys("").empty());
    // Holds only in a build whose key setting contains no well-formed entry.
    EXPECT_TRUE(parse_keys(std::string(built_in_update_keys())).empty());
    EXPECT_TRUE(parse_keys("short=abcd,odd=" + std::string(63, 'a')).empty());
    // Duplicate identifiers are kept in order; the first wins at lookup.
    auto dup = parse_keys("k=" + hex + ",k=" + std::string(64, 'b'));
    ASSERT_EQ(dup.size(), 2u);
    EXPECT_EQ(dup[1].key[0], 0xBB);
}

TEST_F(ManifestTest, FirstKeyWithTheIdIsTheOneUsed) {
    ManifestSigner other;
    const std::string envelope = signed_manifest(doc_at(kNow));
    EXPECT_TRUE(verify_envelope(envelope,
                                parse_keys(signer.key_entry("main") + "," + other.key_entry("main")), kNow));
    // The signing key is in the list but second, and it must not be tried once the first "main"
    // has been picked.
    EXPECT_FALSE(verify_envelope(envelope,
                                 parse_keys(other.key_entry("main") + "," + signer.key_entry("main")), kNow));
}

TEST(CheckedUrl, AcceptsOnlyPlainHttpsAddresses) {
    auto ok = checked_url("https://updates.example/runtime/manifest-v1.json?channel=stable");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->host, "updates.example");
    EXPECT_EQ(ok->query, "channel=stable");

    struct Case {
        const char* url;
        const char* message;
    };
    // The last address has an empty user name, so it is the password alone that gets it refused.
    const Case cases[] = {
        {"http://updates.example/a", "更新地址必须是 HTTPS"},
        {"ftp://updates.example/a", "更新地址必须是 HTTPS"},
        {"https://user@updates.example/a", "更新地址不能包含凭据"},
        {"https://user:pw@updates.example/a", "更新地址不能包含凭据"},
        {"https://:pw@updates.example/a", "更新地址不能包含凭据"},
    };
    for (const Case& c : cases) {
        auto r = checked_url(c.url);
        ASSERT_FALSE(r) << c.url;
        EXPECT_STREQ(r.error().code, "SOURCE_UNAVAILABLE");
        EXPECT_EQ(r.error().message, c.message) << c.url;
    }
    auto bad = checked_url("not a url");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("地址无效：")) << bad.error().message;
}

}  // namespace
}  // namespace tolm::runtime
