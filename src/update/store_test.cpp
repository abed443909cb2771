/*
 * Exercises the store against real files in temporary directories: the exact bytes and the parsing
 * rules of the markers, which package paths resolve, and how package names are built and swept up.
 * touch plants files directly, bypassing the store's own writer, so malformed markers and foreign
 * files can be set up. record_for supplies an otherwise fixed record where only the package path
 * matters.
 */
#include "src/update/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.hpp"
#include "testing/temp_home.hpp"

namespace tolm::update::store {
namespace {

using tolm::testing::TempDir;

// Makes missing parent directories and overwrites an existing file, so one path can be reused for
// case after case.
void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Size 1 matches the single byte that touch writes by default.
PendingUpdate record_for(const fs::path& file) {
    return PendingUpdate{"1.1.6", file.string(), 1, 0, 1'700'000'000'000, "c2ln"};
}

TEST(UpdateStore, PendingIsWrittenInFieldOrderAndReadLeniently) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "updates";  // not there yet: the write makes it
    const PendingUpdate pending{
        "1.1.6", (dir / "update-1.1.6-linux-x86_64.bin").string(), 42, 3, 1'700'000'000'000, "c2ln"};
    ASSERT_TRUE(write_pending(dir, pending));
    // Compares whole file text, which pins the key order, the two-space indent and the absence of
    // a final line break. The path is pasted in unescaped, so it must hold no character that JSON
    // escapes.
    EXPECT_EQ(
        *base::read_file(dir / "pending.json"),
        "{\n  \"version\": \"1.1.6\",\n  \"file\": \"" + pending.file +
            "\",\n  \"size\": 42,\n  \"attempts\": 3,\n  \"created_at\": 1700000000000,\n  \"signature\": "
            "\"c2ln\"\n}");
    EXPECT_EQ(read_pending(dir), pending);

    // Holds all mandatory fields but "attempts", and no braces, so that each case below varies
    // that one field and closes the object itself.
    const std::string base = R"("version":"1","file":"/f","size":1,"created_at":5,"signature":"s")";
    struct Case {
        std::string text;
        bool readable;
    };
    // The first case is the lenient side: an unknown key with an array value is ignored. In the
    // others a single defect makes the whole record unreadable; 4294967296 is one more than the
    // largest 32-bit value.
    const Case cases[] = {
        {"{" + base + R"(,"attempts":0,"extra":[1]})", true},
        {"{" + base + "}", false},                               // no attempts
        {"{" + base + R"(,"attempts":-1})", false},              // negative for an unsigned field
        {"{" + base + R"(,"attempts":4294967296})", false},      // past 32 bits
        {"{" + base + R"(,"attempts":1.5})", false},             // fractional
        {"{" + base + R"(,"attempts":0,"attempts":0})", false},  // repeated
        {"{" + base + R"(,"attempts":"0"})", false},             // text for a number
        {"{" + base + R"(,"attempts":0} x)", false},             // trailing text
    };
    for (const auto& c : cases) {
        touch(dir / "pending.json", c.text);
        EXPECT_EQ(read_pending(dir).has_value(), c.readable) << c.text;
        EXPECT_TRUE(fs::exists(dir / "pending.json"));  // the reader never deletes
    }

    // Runs the failed marker through its full cycle in the directory that write_pending made
    // above.
    record_failed(dir, "1.1.7");
    EXPECT_EQ(failed_version(dir), "1.1.7");
    clear_failed(dir);
    clear_failed(dir);  // a missing marker is no failure
    EXPECT_EQ(failed_version(dir), std::nullopt);
}

TEST(UpdateStore, ThePackageMustLieDirectlyInTheUpdatesDirectory) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "updates";
    touch(dir / "update-1.bin");
    touch(dir / "sub" / "update-1.bin");
    touch(tmp.path() / "outside.bin");
    // The link itself lies in `dir`, but its target is one level up, so comparing the unresolved
    // path would wrongly accept it.
    fs::create_symlink(tmp.path() / "outside.bin", dir / "link.bin");
    struct Case {
        std::string file;
        bool resolves;
    };
    // The second case contains "sub/.." and still resolves, since the path is judged after
    // normalising; the fourth names a real file that is one level too deep.
    const Case cases[] = {
        {(dir / "update-1.bin").string(), true},
        {(dir / "sub" / ".." / "update-1.bin").string(), true},
        {"updates/update-1.bin", false},  // relative
        {(dir / "sub" / "update-1.bin").string(), false},
        {(dir / "link.bin").string(), false},  // leads outside
        {(dir / "gone.bin").string(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_package(dir, record_for(c.file)).has_value(), c.resolves) << c.file;

    // A record whose package does not resolve: only the marker goes.
    ASSERT_TRUE(write_pending(dir, record_for(dir / "link.bin")));
    // link.bin leads to outside.bin, which must survive: clear deletes nothing that
    // resolve_package refuses, yet still drops the marker.
    clear(dir, record_for(dir / "link.bin"));
    EXPECT_FALSE(fs::exists(dir / "pending.json"));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside.bin"));
    ASSERT_TRUE(write_pending(dir, record_for(dir / "update-1.bin")));
    // Here the package resolves, so both files have to go.
    clear(dir, record_for(dir / "update-1.bin"));
    EXPECT_FALSE(fs::exists(dir / "pending.json"));
    EXPECT_FALSE(fs::exists(dir / "update-1.bin"));
}

TEST(UpdateStore, PackageNamesAndLeftovers) {
    // "+" and "/" turn into "_", while dots, digits and the "-" inside the target stay.
    EXPECT_EQ(package_file_name("1.2.0+build/5", "darwin-x86_64"), "update-1.2.0_build_5-darwin-x86_64.bin");
    // The two bytes C3 A9 are one character and give one "_", not two.
    EXPECT_EQ(package_file_name("1.2.\xc3\xa9", "linux-x86_64"), "update-1.2._-linux-x86_64.bin");
    // The dots are kept but the slash isn't, so "../.." becomes the harmless name part ".._..".
    EXPECT_EQ(package_file_name("../..", "a b"), "update-.._..-a_b.bin");

    TempDir tmp;
    const fs::path dir = tmp.path();
    // The last two names each meet half of the pattern: update-notes.txt has the prefix without
    // the suffix, my-update.bin the suffix without the prefix.
    for (const char* name : {"update-1.2.0-linux-x86_64.bin", "update-1.2.0-linux-x86_64.bin.tmp",
                             "pending.json", "failed.json", "update-notes.txt", "my-update.bin"})
        touch(dir / name);
    remove_orphan_packages(dir);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, hence the unordered match.
    EXPECT_THAT(left, ::testing::UnorderedElementsAre("pending.json", "failed.json", "update-notes.txt",
                                                      "my-update.bin"));
}

}  // namespace
}  // namespace tolm::update::store
