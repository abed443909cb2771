/*
 * Tests signature verification on its own, then the Updater's feed check, download and install.
 * FeedWorld joins a loopback HTTPS server, a test CA, a signing key and a temporary directory, and
 * builds settings that point at them, so the real client and the real file operations run. Most
 * tests walk a table of cases and compare the error kind, and often part of its text, so that a
 * case failing for another reason is noticed.
 */
#include "platform/updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/updater_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::MinisignKey;
using testing::tar_gz;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using tolm::testing::TempDir;
using tolm::testing::TestCa;

std::string encode(const std::string& text) {
    return base::base64::encode(text);
}
// Dereferences the result unchecked, so pass it only text known to be valid base64.
std::string decode(const std::string& text) {
    return *base::base64::decode(text);
}

// The signature document with its trusted comment line replaced.
std::string with_trusted_comment(const std::string& signature_b64, const std::string& comment) {
    // The search starts after the first newline because "untrusted comment: " itself contains
    // "trusted comment: " from its third character on; searching from the start would rewrite the
    // wrong line. Both signature lines stay as they were, so the package's signature still matches
    // and only the global signature fails.
    std::string doc = decode(signature_b64);
    const auto start = doc.find("trusted comment: ", doc.find('\n') + 1);
    const auto end = doc.find('\n', start);
    return encode(doc.substr(0, start) + "trusted comment: " + comment + doc.substr(end));
}

TEST(Minisign, PrehashedAndLegacySignaturesAndEveryWayToFail) {
    const MinisignKey key;
    // A second key pair with an id of its own. The "another key" case relies on that: the mismatch
    // is reported as key_id_mismatch, not as invalid_signature.
    const MinisignKey other;
    const std::string package = "the package bytes\n";
    const std::string prehashed = key.sign_base64(package);
    const std::string legacy = key.sign_base64(package, /*legacy=*/true);
    ASSERT_TRUE(minisign::parse_signature(decode(prehashed))->prehashed);  // "ED"
    ASSERT_FALSE(minisign::parse_signature(decode(legacy))->prehashed);    // "Ed"

    using K = minisign::SignatureErrorKind;
    struct Case {
        const char* name;
        std::string pubkey;
        std::string signature;
        std::string message;
        // Unset means the signature must verify.
        std::optional<K> error;
    };
    // The byte 0xff never occurs in UTF-8. The length is 19 characters of text, that byte and the
    // newline, 21 in all. The same text serves as key and as signature, since decoding fails on
    // either side before the format matters.
    const std::string not_utf8 = encode(std::string("untrusted comment: \xff\n", 21));
    // Each failing row breaks one input and keeps the others valid, so the expected kind can come
    // only from that input. The shortened signature is cut before it is encoded again: it is still
    // good base64 and reaches the format check.
    const Case cases[] = {
        {"prehashed", key.pubkey_base64(), prehashed, package, std::nullopt},
        {"legacy", key.pubkey_base64(), legacy, package, std::nullopt},
        {"tampered package", key.pubkey_base64(), prehashed, package + "!", K::invalid_signature},
        {"tampered package, legacy", key.pubkey_base64(), legacy, "x" + package, K::invalid_signature},
        {"another key", other.pubkey_base64(), prehashed, package, K::key_id_mismatch},
        {"trusted comment altered", key.pubkey_base64(), with_trusted_comment(prehashed, "version 9.9.9"),
         package, K::invalid_trusted_comment},
        {"key not base64", "not base64!", prehashed, package, K::key_base64},
        {"key not UTF-8", not_utf8, prehashed, package, K::key_not_utf8},
        {"key not a key", encode("hello\n"), prehashed, package, K::key_format},
        {"signature not base64", key.pubkey_base64(), "@@@", package, K::signature_base64},
        {"signature not UTF-8", key.pubkey_base64(), not_utf8, package, K::signature_not_utf8},
        {"signature cut short", key.pubkey_base64(), encode(decode(prehashed).substr(0, 60)), package,
         K::signature_format},
    };
    for (const auto& c : cases) {
        auto result = minisign::verify_encoded(c.pubkey, c.signature, c.message);
        if (!c.error) {
            // The streamed operands are evaluated only when the expectation fails, so error() is
            // not called on a successful result.
            EXPECT_TRUE(result) << c.name << ": " << result.error().message();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind, *c.error) << c.name << ": " << result.error().message();
        }
    }
}

// A loopback HTTPS feed with a test CA, and the updater settings that trust it.
struct FeedWorld {
    // Members are initialised in the order they are declared, and the server is constructed from
    // the CA, so ca has to stay first.
    TestCa ca;
    ScriptedHttpServer server{ca};
    MinisignKey key;
    TempDir dir;

    Settings settings() const {
        Settings s;
        s.endpoint = server.url("/v1/update/latest");
        s.pubkey = key.pubkey_base64();
        s.current_version = "1.1.5";
        // Compares plain text, which is enough for the versions used here, 1.1.4 to 1.1.6. It
        // would rank "1.1.10" below "1.1.5", so a test with two-digit parts needs another order.
        s.newer = [](std::string_view offered, std::string_view current) { return offered > current; };
        s.unpack = [](const fs::path& archive, const fs::path& dest) -> base::Result<void, std::string> {
            // tar -C needs an existing directory, and install() passes a path it has not created.
            fs::create_directories(dest);
            auto out = base::run("tar", {"-xzf", archive.string(), "-C", dest.string()}, testing::on_path());
            // Both halves matter: the first catches a tar that could not be run, the second one
            // that ran and rejected the archive.
            if (!out || !out->status.success())
                return base::err(std::string("tar failed"));
            return {};
        };
        // install() puts its scratch directory beside this path, so that lands in the temporary
        // directory too. The path is the same for each call to settings(), which lets a test ask
        // for it again.
        s.program = dir.path() / "tolm";
        s.ca_file = ca.ca_file().string();
        return s;
    }

    Updater updater() const {
        auto built = Updater::build(settings());
        EXPECT_TRUE(built) << built.error().text;
        return std::move(*built);
    }

    std::string feed(const std::string& version, const std::string& platform = kLinuxTarget,
                     const std::string& url = "https://example.invalid/p") const {
        // check() copies the url and the signature into the Release without requesting the one or
        // verifying the other, so these feeds need no package behind them.
        return nlohmann::json{{"version", version},
                              {"notes", "fixes"},
                              {"pub_date", "2026-12-17T10:00:00Z"},
                              {"platforms", {{platform, {{"url", url}, {"signature", "c2ln"}}}}}}
            .dump();
    }
};

TEST(UpdaterFeed, WhatTheFeedOffers) {
    // The environment's proxies are never used: they lead nowhere.
    tolm::testing::ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:1");
    tolm::testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
    FeedWorld w;
    // Second hop of the redirect case. The feed path first redirects to this HTTPS address, which
    // is allowed; this answer then points to plain http and must be refused, which shows that
    // later hops are checked as well.
    w.server.on("GET", "/redirect-http",
                ScriptedResponse::redirect(302, "http://127.0.0.1:1/v1/update/latest"));
    struct Case {
        const char* name;
        ScriptedResponse answer;
        // With both fields unset, check() must succeed and offer nothing. An empty error text
        // matches any message, so that row tests only that the call fails with the kind feed.
        std::optional<std::string> offered;  // the version
        std::optional<std::string> error;    // part of the error text
    };
    Case cases[] = {
        {"no content", ScriptedResponse::text(204, ""), std::nullopt, std::nullopt},
        {"newer", ScriptedResponse::json(200, w.feed("1.1.6")), "1.1.6", std::nullopt},
        {"same", ScriptedResponse::json(200, w.feed("1.1.5")), std::nullopt, std::nullopt},
        {"older", ScriptedResponse::json(200, w.feed("1.1.4")), std::nullopt, std::nullopt},
        {"other platform", ScriptedResponse::json(200, w.feed("1.1.6", "darwin-x86_64")), std::nullopt,
         "the platform `linux-x86_64` was not found in the response `platforms` object"},
        {"server error", ScriptedResponse::text(500, "no"), std::nullopt,
         "Could not fetch a valid release JSON from the remote"},
        {"not a feed", ScriptedResponse::json(200, R"({"version":"1.1.6"})"), std::nullopt,
         "missing field `platforms`"},
        {"redirect to http", ScriptedResponse::redirect(302, w.server.url("/redirect-http")), std::nullopt,
         "https"},
        {"feed over 1 MiB", ScriptedResponse::generated(kMaxFeedBytes + 1), std::nullopt, ""},
    };
    for (auto& c : cases) {
        // Registers the same path again for each case, so the endpoint in the settings can stay
        // fixed while its answer changes.
        w.server.on("GET", "/v1/update/latest", c.answer);
        auto checked = w.updater().check();
        if (c.error) {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().kind, ErrorKind::feed) << c.name;
            EXPECT_THAT(checked.error().text, HasSubstr(*c.error)) << c.name;
            continue;
        }
        ASSERT_TRUE(checked) << c.name << ": " << checked.error().text;
        ASSERT_EQ(checked->has_value(), c.offered.has_value()) << c.name;
        if (c.offered) {
            EXPECT_EQ((*checked)->version, *c.offered);
            EXPECT_EQ((*checked)->notes, "fixes");
            EXPECT_EQ((*checked)->url, "https://example.invalid/p");
        }
    }
    // The first recorded request belongs to the first case, a direct call to the feed, so its
    // Accept header is the one check() asked for.
    const auto requests = w.server.requests();
    EXPECT_EQ(requests.front().header("Accept"), "application/json");

    // The scheme alone decides this: build() returns the error before any request is made.
    auto plain = w.settings();
    plain.endpoint = "http://127.0.0.1:1/v1/update/latest";
    auto refused = Updater::build(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::build);
}

TEST(UpdaterDownload, ChunksSignatureStatusAndLimits) {
    FeedWorld w;
    const std::string package(300'000, 'p');
    w.server.on("GET", "/pkg", ScriptedResponse::text(200, package, "application/octet-stream"));
    w.server.on("GET", "/missing", ScriptedResponse::text(404, "gone"));
    // Declares 268,435,457 bytes, one over the limit, but holds only a short text, so the cap is
    // tested without moving 256 MiB. Chunked transfer is turned off because it would take the
    // place of a declared length.
    auto huge = ScriptedResponse::chunks({{"start of a package too large to take"}});
    huge.declared_length = kMaxPackageBytes + 1;
    huge.chunked = false;
    w.server.on("GET", "/huge", huge);
    const auto updater = w.updater();

    Release release{"1.1.6", std::nullopt, std::nullopt, w.server.url("/pkg"), w.key.sign_base64(package)};
    std::uint64_t seen = 0;
    std::optional<std::uint64_t> total;
    // The chunk sizes are added up because the number of calls depends on how the data arrives.
    // The total is simply overwritten, so the last call's value is compared below; an unset total
    // would not equal the size.
    auto bytes = updater.download(release, [&](std::size_t n, std::optional<std::uint64_t> t) {
        seen += n;
        total = t;
    });
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(*bytes, package);
    EXPECT_EQ(seen, package.size());
    EXPECT_EQ(total, package.size());

    struct Case {
        const char* name;
        std::string url;
        std::string signature;
        ErrorKind kind;
        std::string text;
    };
    // In "tampered" the server still sends the original package, and it is the signature that
    // covers other bytes. It is made with the right key, so the key ids match and the failure
    // comes from the signature itself. The other rows carry a valid signature and must fail
    // earlier, as download errors.
    const Case cases[] = {
        {"tampered", w.server.url("/pkg"), w.key.sign_base64(package + "x"), ErrorKind::signature,
         "does not match"},
        {"not found", w.server.url("/missing"), release.signature, ErrorKind::download,
         "Download request failed with status: 404"},
        {"plain http", "http://127.0.0.1:1/pkg", release.signature, ErrorKind::download, "https"},
        {"over 256 MiB", w.server.url("/huge"), release.signature, ErrorKind::download, ""},
    };
    for (const auto& c : cases) {
        Release r = release;
        r.url = c.url;
        r.signature = c.signature;
        // An empty callback is allowed: fetch() tests it before each call.
        auto failed = updater.download(r, {});
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().kind, c.kind) << c.name << ": " << failed.error().text;
        EXPECT_THAT(failed.error().text, HasSubstr(c.text)) << c.name;
    }
}

TEST(UpdaterInstall, TheProgramIsReplacedInPlaceOrLeftAlone) {
    FeedWorld w;
    const auto updater = w.updater();
    const fs::path program = w.settings().program;
    // install() does not read the release, so the address and signature can stay empty.
    const Release release{"1.1.6", std::nullopt, std::nullopt, "", ""};

    struct Case {
        const char* name;
        std::string package;
        std::string error;
    };
    // The two rows stop at different steps: the first unpacks well but has no "tolm" entry, while
    // the second already fails in tar.
    const Case failures[] = {
        {"no program inside", tar_gz({{"README", "hi"}}),
         "binary for the current target not found in the archive"},
        {"not an archive", "garbage", "invalid updater binary format"},
    };
    for (const auto& c : failures) {
        // Written afresh for each case, so the comparison after the failed install shows what that
        // case alone did to the program.
        std::ofstream(program, std::ios::trunc) << "old";
        auto failed = updater.install(release, c.package);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().kind, ErrorKind::install);
        EXPECT_THAT(failed.error().text, HasSubstr(c.error)) << c.name;
        EXPECT_EQ(*base::read_file(program), "old") << c.name;
    }

    // The extra README must not reach the program's directory; it stays in the scratch directory
    // and is deleted with it.
    ASSERT_TRUE(updater.install(release, tar_gz({{"tolm", "#!/bin/sh\necho new\n"}, {"README", "x"}})));
    EXPECT_EQ(*base::read_file(program), "#!/bin/sh\necho new\n");
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // Compares all nine permission bits. install() sets them itself, so the mode stored in the
    // archive does not matter.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Nothing but the program is left beside it.
    std::vector<std::string> names;
    // The failed installs above used this same directory, so a scratch directory left behind by
    // any of the three runs would show up here; the iterator lists names that start with a dot as
    // well.
    for (const auto& entry : fs::directory_iterator(program.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("tolm"));
}

}  // namespace
}  // namespace tolm::updater
