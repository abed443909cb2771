/*
 * Exercises the reader of release manifests on two kinds of input: the text built into the program
 * and small JSON texts assembled here. release_text() produces one release object, manifest()
 * wraps a comma-joined list of them, and from_text() turns the whole into a RuntimeManifest or an
 * error. Successful parses are then passed through available(), which reduces them to short
 * strings that can be compared in one line. The built-in text is also measured against the archive
 * in the build tree, so that test needs a completed build.
 */
#include "src/runtime/manifest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/runtime/fsutil.hpp"
#include "testing/build_tree.hpp"

namespace tolm::runtime {
namespace {

namespace fs = std::filesystem;

// A release in the field order of the shipped text; `extra` goes before the closing brace.
std::string release_text(std::string_view platform, std::string_view arch, std::string_view format,
                         std::string_view extra = "", std::string_view license = "GPL-3.0-or-later") {
    // Doubled braces are fmt's escape for literal ones. The arguments are passed as license, then
    // extra, the reverse of the parameter order, because `extra` has to land after the last field.
    // It must bring its own leading comma: `,"yanked":true` gives
    // `"license":"MIT","yanked":true}`, while the default empty text leaves the object closed
    // right after the license.
    return fmt::format(
        R"({{"upstream_version":"1.14.4","platform":"{}","arch":"{}",)"
        R"("artifact":{{"url":"https://example.invalid/a","sha256":"00","size":10,"format":"{}"}},)"
        R"("upstream_asset":"a","source_url":"https://example.invalid/tree/v1.14.4","license":"{}"{}}})",
        platform, arch, format, license, extra);
}

// Here too `extra` must start with a comma, since it follows the closing bracket of the releases
// array. Several releases are joined with "," by the caller.
std::string manifest(std::string_view releases, std::string_view extra = "") {
    return fmt::format(R"({{"schema":1,"channel":"stable","releases":[{}]{}}})", releases, extra);
}

// What the connection services list as "available": the host's releases that are not withdrawn.
std::vector<std::string> available(const RuntimeManifest& m) {
    auto [platform, arch] = RuntimeManifest::host_platform();
    std::vector<std::string> out;
    for (const auto& r : m.releases) {
        // The comparison is exact and case-sensitive, so a release for "Linux" does not count for
        // a "linux" host.
        if (r.platform == platform && r.arch == arch && !r.yanked)
            out.push_back(r.upstream_version + "/" + m.channel + "/" + r.license);
    }
    // The strings keep the order of the manifest, so the vector comparisons below check order as
    // well as content.
    return out;
}

TEST(RuntimeManifest, BuiltinDescribesThePackedReleaseArchive) {
    const std::string_view text = builtin_manifest_text();
    // back() on an empty view is undefined, so emptiness has to stop the test here.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string_view::npos);

    auto m = RuntimeManifest::builtin();
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->schema, 1u);
    EXPECT_EQ(m->channel, "stable");
    EXPECT_EQ(m->generated_at, "2026-11-02T00:00:00Z");
    // Must be an ASSERT, because the next line indexes the first element.
    ASSERT_EQ(m->releases.size(), 1u);
    const Release& r = m->releases[0];
    EXPECT_EQ(r.upstream_version, "1.14.4");
    EXPECT_EQ(r.platform, "linux");
    EXPECT_EQ(r.arch, "x86_64");
    EXPECT_EQ(r.upstream_asset, "sing-box-1.14.4-linux-amd64.tar.gz");
    EXPECT_EQ(r.artifact.format, ArchiveFormat::TarGz);
    EXPECT_TRUE(r.artifact.url.starts_with("https://"));
    EXPECT_TRUE(r.artifact.url.ends_with("/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz"));
    EXPECT_TRUE(r.source_url.ends_with("/tree/v1.14.4"));
    EXPECT_EQ(r.license, "GPL-3.0-or-later");
    ASSERT_TRUE(r.config_schema);
    EXPECT_EQ(r.config_schema->min, 1u);
    EXPECT_EQ(r.config_schema->max, 2u);
    EXPECT_FALSE(r.breaking);
    EXPECT_FALSE(r.yanked);
    EXPECT_EQ(r.published_at, "2026-10-30T00:00:00Z");

    // Digest and size are those of the archive the build packed.
    const fs::path archive = testing::build_dir() / "platform/proxy-core" / r.upstream_asset;
    // The digest is recomputed from the file on disk, so a manifest whose hash or size was not
    // updated together with the packed archive fails here.
    auto digest = fsutil::sha256_file(archive);
    ASSERT_TRUE(digest) << archive;
    EXPECT_EQ(r.artifact.sha256, *digest);
    EXPECT_EQ(r.artifact.size, fs::file_size(archive));

    // Holds only when the test runs on the platform and architecture named in the manifest, which
    // the next test pins down.
    EXPECT_EQ(available(*m), std::vector<std::string>{"1.14.4/stable/GPL-3.0-or-later"});
}

// Fixes the spelling of the pair. The hand-written texts in the other tests use "linux" and
// "x86_64" as the host, and available() would return nothing for them if either word changed.
TEST(RuntimeManifest, HostPlatformIsTheBuildPair) {
    EXPECT_EQ(RuntimeManifest::host_platform(), (std::pair<std::string, std::string>{"linux", "x86_64"}));
}

TEST(RuntimeManifest, OnlyUnyankedReleasesOfTheHostAreAvailable) {
    // Each of the first four releases misses for one reason or more: two name another platform,
    // the third is withdrawn, the fourth differs only by a capital letter. The fifth carries the
    // license "MIT", so the expected string shows which of the linux entries got through. The
    // trailing `universal` object has no counterpart among the checks and must not make the reader
    // fail.
    const std::string text = manifest(
        release_text("darwin", "arm64", "tar.gz") + "," + release_text("windows", "x86_64", "zip") + "," +
            release_text("linux", "x86_64", "tar.gz", R"(,"yanked":true)") + "," +
            release_text("Linux", "x86_64", "tar.gz") + "," +
            release_text("linux", "x86_64", "tar.gz", "", "MIT"),
        R"(,"universal":{"version":"1.14.4","archs":["x86_64","arm64"],"artifacts":[{"arch":"x"}]})");
    auto m = RuntimeManifest::from_text(text);
    ASSERT_TRUE(m) << m.error().display();
    // Parsing keeps all five entries, foreign and withdrawn ones included; filtering is left to
    // the consumer.
    ASSERT_EQ(m->releases.size(), 5u);
    EXPECT_EQ(m->releases[1].artifact.format, ArchiveFormat::Zip);
    EXPECT_EQ(available(*m), std::vector<std::string>{"1.14.4/stable/MIT"});
}

TEST(RuntimeManifest, OptionalFieldsTakeTheirDefaults) {
    // The first release leaves the optional fields out and the second writes two of them as null.
    // Both spellings must end in the same empty values.
    auto m = RuntimeManifest::from_text(
        manifest(release_text("linux", "x86_64", "tar.gz") + "," +
                 release_text("linux", "x86_64", "tar.gz", R"(,"config_schema":null,"published_at":null)")));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->generated_at, "");
    for (const Release& r : m->releases) {
        EXPECT_FALSE(r.breaking);
        EXPECT_FALSE(r.yanked);
        EXPECT_FALSE(r.config_schema);
        EXPECT_FALSE(r.published_at);
    }
    // Keys come in a different order than in manifest(), and the schema is 2^32 - 1, the largest
    // value of 32 bits. The fault table below uses the next number, 4294967296, and expects a
    // refusal.
    auto empty = RuntimeManifest::from_text(R"({"releases":[],"channel":"beta","schema":4294967295})");
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(empty->schema, 4294967295u);
    EXPECT_TRUE(empty->releases.empty());
}

TEST(RuntimeManifest, FaultsAreStateFileErrors) {
    struct Case {
        std::string name;
        std::string text;
        std::string fault;  // part of the reader's description
    };
    const std::string ok = release_text("linux", "x86_64", "tar.gz");
    // The size cases edit a valid release in place. The position is looked up in a second,
    // identical text, which works because release_text() gives the same result for the same
    // arguments. The count 9 covers `"size":10`, and 10 also takes the comma, which removes the
    // field and leaves valid JSON. Cases with an empty `fault` check only the kind, the code and
    // the prefix, as find("") succeeds at position 0.
    const Case cases[] = {
        {"no channel", R"({"schema":1,"releases":[]})", "missing field `channel`"},
        {"no schema", R"({"channel":"stable","releases":[]})", "missing field `schema`"},
        {"no releases", R"({"schema":1,"channel":"stable"})", "missing field `releases`"},
        {"channel twice", R"({"schema":1,"channel":"a","channel":"b","releases":[]})",
         "duplicate field `channel`"},
        {"text after the object", manifest(ok) + " x", ""},
        {"negative size",
         manifest(
             release_text("linux", "x86_64", "tar.gz")
                 .replace(release_text("linux", "x86_64", "tar.gz").find("\"size\":10"), 9, "\"size\":-1")),
         "expected u64"},
        {"fractional size",
         manifest(
             release_text("linux", "x86_64", "tar.gz")
                 .replace(release_text("linux", "x86_64", "tar.gz").find("\"size\":10"), 9, "\"size\":1.5")),
         ""},
        {"schema beyond 32 bits", R"({"schema":4294967296,"channel":"stable","releases":[]})", "u32"},
        {"format in capitals", manifest(release_text("windows", "x86_64", "ZIP")), "`tar.gz`"},
        {"unknown format", manifest(release_text("linux", "x86_64", "tar.xz")), "tar.xz"},
        {"yanked not a boolean", manifest(release_text("linux", "x86_64", "tar.gz", R"(,"yanked":1)")),
         "bool"},
        {"no artifact size",
         manifest(release_text("linux", "x86_64", "tar.gz")
                      .replace(release_text("linux", "x86_64", "tar.gz").find("\"size\":10,"), 10, "")),
         "missing field `size`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = RuntimeManifest::from_text(c.text);
        // error() is read next, so a text that parses by mistake must end the test here.
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, RuntimeErrorKind::StateFile);
        EXPECT_STREQ(m.error().code(), "INTERNAL");
        const std::string shown = m.error().display();
        // The prefix says "builtin manifest" even though the text came through from_text(): both
        // routes share the wording.
        EXPECT_TRUE(shown.starts_with("state file error: builtin manifest is invalid: ")) << shown;
        EXPECT_NE(shown.find(c.fault), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace tolm::runtime
