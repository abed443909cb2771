/*
 * Builds small rule archives in temporary directories, installs them, and checks the files on
 * disk, the stored row and the status report. Bundle ties the steps together: make() writes an
 * archive and its digest, good() supplies members that agree with their manifest, and install()
 * runs on the bundle's own store and data directory, so a repeated call acts as a further start on
 * the same state. Another group of tests installs the archive the build ships and compares what
 * the reader matches with the source lists, skipping when no archive was built. Several error
 * texts are compared literally, so rewording them breaks tests here.
 */
#include "src/rules/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/ruleset/ruleset.hpp"
#include "src/rules/memory_state_store.hpp"
#include "src/rules/plan.hpp"
#include "src/rules/region.hpp"
#include "src/rules/status.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::rules {
namespace {

// One entry for write_tar_zst. The tests fill it by position, as in {"evil", "", AE_IFLNK,
// "../../.."}, so reordering the fields changes what those lists mean.
struct Member {
    std::string path = {};
    std::string content = {};
    // A libarchive file type. The default lets {"path", "content"} stand for a regular file;
    // `content` is written for regular files that are not hard links and ignored otherwise.
    mode_t type = AE_IFREG;
    std::string link = {};  // symlink target, or the hard-link source when `hardlink`
    bool hardlink = false;
};

// Writes the members in the order given, which matters to tests where one entry passes through a
// link made by an earlier one. The return type has to stay void because ASSERT_EQ returns from the
// function it stands in; a failed open therefore ends this helper but not the calling test.
void write_tar_zst(const fs::path& out, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_zstd(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        // A fixed time keeps the clock out of the archive's contents.
        archive_entry_set_mtime(e, 1700000000, 0);
        if (m.hardlink) {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.link.c_str());
            // A hard link carries no data of its own: its size is zero, and the data write below
            // is skipped for it as well.
            archive_entry_set_size(e, 0);
        } else {
            archive_entry_set_filetype(e, m.type);
            archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
            if (m.type == AE_IFLNK)
                archive_entry_set_symlink(e, m.link.c_str());
            // The tar header states the size ahead of the data, so it has to be right before the
            // header goes out. Directories, links and device entries get zero.
            archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
        }
        archive_write_header(a, e);
        if (!m.hardlink && m.type == AE_IFREG)
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing flushes the compressor and writes the end of the archive. The file must be complete
    // on return, since make() hashes it straight away.
    archive_write_close(a);
    archive_write_free(a);
}

// Replaces any existing file and creates missing parent directories. The stream is a temporary
// that closes at the end of its statement, so the bytes can be read back as soon as put() returns.
void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Derives digest and size from the content itself, so the manifest agrees with files written from
// the same pairs. For {"geoip-cn", "ip-data"} it gives file "rules/geoip-cn.srs" and bytes 7.
// `source` must be valid JSON text, since parse() throws on anything else.
std::string manifest_for(const std::vector<std::pair<std::string, std::string>>& files,
                         std::string source = "{}") {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [name, content] : files) {
        // The kind is "geosite" for all items, including geoip-cn; these tests do not look at it.
        items.push_back({{"id", name},
                         {"kind", "geosite"},
                         {"file", "rules/" + name + ".srs"},
                         {"sha256", sha256_hex(content)},
                         {"bytes", content.size()}});
    }
    return nlohmann::json{
        {"schema", 1}, {"version", "v"}, {"source", nlohmann::json::parse(source)}, {"items", items}}
        .dump();
}

// One category that refers to geosite-cn, a rule set good() includes. Tests that count categories
// rely on there being exactly one.
constexpr const char* kCategories =
    R"({"schema":1,"version":"1","categories":[{"id":"ai","name_zh":"人工智能","name_en":"AI","description":"",)"
    R"("rule_sets":["geosite-cn"],"dns_classifiable":true}]})";

// A resource folder with an archive, SOURCE.txt and direct-exceptions.json, and a data directory.
struct Bundle {
    // Has to stay the first field: the initializers of `resources` and `data` use it, and members
    // are initialized in declaration order.
    tolm::testing::TempDir tmp;
    fs::path resources = tmp.path() / "res";
    fs::path data = tmp.path() / "data";
    // Starts without a row, as on a first run.
    MemoryStateStore store;

    // Writes the archive first and SOURCE.txt second, because the digest is taken from the
    // finished file. Calling it again with the same version replaces both. With `with_source`
    // false, a SOURCE.txt from an earlier call stays in place.
    fs::path make(const std::string& version, std::vector<Member> members, bool with_source = true) {
        fs::path folder = resources / "rules";
        fs::create_directories(folder);
        fs::path archive = folder / ("tolm-rules-" + version + ".tar.zst");
        write_tar_zst(archive, members);
        if (with_source)
            put(folder / "SOURCE.txt",
                "tag: x\narchive_sha256: " + sha256_hex(base::read_file(archive).value_or("")) + "\n");
        // Two spellings of one region, " CN" with a space and "cn", make the installer normalize
        // the key and settle which list is kept.
        put(folder / "direct-exceptions.json", R"({"regions":{" CN":["Shop.TEST"],"cn":["a.cn"]}})");
        return archive;
    }

    // The members of an archive that installs. The manifest comes first and Reports overwrites
    // members[0], so that position has to hold. A different `geosite` text goes into both the file
    // and its manifest entry, so the two still agree. The default contents are 11 and 7 bytes.
    std::vector<Member> good(std::string geosite = "domain-data") {
        std::vector<std::pair<std::string, std::string>> files = {{"geosite-cn", geosite},
                                                                  {"geoip-cn", "ip-data"}};
        return {{"manifest.json", manifest_for(files)},
                {"categories.json", kCategories},
                {"rules", "", AE_IFDIR},
                {"rules/geosite-cn.srs", files[0].second},
                {"rules/geoip-cn.srs", files[1].second}};
    }

    // Works on the same store and data directory each time, so what one call leaves behind is what
    // the next one finds.
    base::Result<InstalledRules, ErrorText> install() { return install_bundled(store, data, resources); }
};

// Sorted because directory iteration has no defined order. It throws when `dir` does not exist, so
// a caller expecting an empty list also requires the directory to be there.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Goes through three starts on one bundle: nothing installed, all in place, and files in place
// with a row that names another version.
TEST(RulesInstall, FreshInstallThenQuietSecondStart) {
    Bundle b;
    b.make("20240101", b.good());
    auto set = b.install();
    // The streamed error is evaluated on failure alone, so set.error() is not called on a
    // successful result.
    ASSERT_TRUE(set) << set.error();
    const fs::path vdir = b.data / "rules" / "20240101";
    EXPECT_EQ(set->dir, vdir);
    EXPECT_EQ(set->manifest.items.size(), 2u);
    EXPECT_EQ(set->direct_exceptions.at("cn"), (std::vector<std::string>{"a.cn"}));  // "cn" sorts after " CN"
    ASSERT_TRUE(b.store.row);
    EXPECT_EQ(b.store.row->active_version, "20240101");
    EXPECT_EQ(b.store.row->bundled_version, "20240101");
    // The row holds the digest of the manifest file as it lies on disk, not of a re-serialized
    // copy.
    EXPECT_EQ(b.store.row->manifest_sha256, sha256_hex(base::read_file(vdir / "manifest.json").value_or("")));
    EXPECT_EQ(b.store.row->item_count, 2);
    EXPECT_EQ(b.store.row->total_bytes, 11 + 7);
    EXPECT_EQ(dir_names(b.data / "rules"), (std::vector<std::string>{"20240101"}));

    // Second start: no writes at all, not even the row.
    struct stat before {};
    ::stat((vdir / "rules/geosite-cn.srs").c_str(), &before);
    // Taken after the first install, so the comparisons below count just the saves made by later
    // starts.
    const int saves = b.store.saves;
    ASSERT_TRUE(b.install());
    struct stat after {};
    ::stat((vdir / "rules/geosite-cn.srs").c_str(), &after);
    EXPECT_EQ(b.store.saves, saves);
    // Replacing the file would normally give it a new inode, while rewriting it in place would
    // change its modification time; the two checks together cover both ways.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // The row naming another version: only the row is rewritten.
    b.store.row->active_version = "20230101";
    ASSERT_TRUE(b.install());
    EXPECT_EQ(b.store.saves, saves + 1);
    EXPECT_EQ(b.store.row->active_version, "20240101");

    // Reads the installed set back from the store and the data directory alone, without the
    // resource folder.
    auto loaded = load_active(b.store, b.data);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(categories(b.store, b.data).size(), 1u);
}

// Runs the same install through StoreStateStore on an in-memory database, so that saving and
// loading the row is covered by the real store too.
TEST(RulesInstall, OverTheApplicationStore) {
    Bundle b;
    b.make("20240101", b.good());
    auto db = store::Store::open_in_memory();
    ASSERT_TRUE(db) << db.error().display();
    StoreStateStore real(*db);
    ASSERT_TRUE(install_bundled(real, b.data, b.resources));
    auto row = real.load_rules_state();
    // There are two layers to check: the read may fail, and a read that succeeds may find no row.
    // Both must hold before the double dereference below.
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((**row).active_version, "20240101");
    EXPECT_TRUE(load_active(real, b.data));
    EXPECT_EQ(status(real, b.data)["item_count"], 2);

    {
        // The guard lives in its own block so that the connection is given back before
        // effective_region reads through the same store.
        auto guard = db->conn();
        ASSERT_TRUE(store::settings::set(*guard, store::settings::USER_REGION, "sg"));
    }
    RegionSources env;
    // Answers that no variable is set, so the result does not depend on the environment of the
    // machine running the test and the stored "sg" decides.
    env.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(effective_region(real, env), std::make_pair(Region::from_code("sg"), true));
}

// Covers three kinds of damage to an installed version: a changed rule file, a missing manifest
// and a manifest that does not parse. The first two are repaired from the archive; the third is
// reported.
TEST(RulesInstall, TamperedByteReinstallsAndPrunes) {
    Bundle b;
    b.make("20240101", b.good());
    ASSERT_TRUE(b.install());
    // Two older version names and one staging name, put there after the first install so that the
    // next one has something to prune.
    for (const char* old : {"20230101", "20230601", "x.tmp-77"})
        fs::create_directories(b.data / "rules" / old);

    const fs::path file = b.data / "rules/20240101/rules/geosite-cn.srs";
    std::string bytes = base::read_file(file).value_or("");
    // Flips the lowest bit, turning "domain-data" into "eomain-data". The length stays 11 bytes,
    // so the size check passes and the digest has to catch it.
    bytes[0] ^= 1;
    put(file, bytes);
    // With the row gone as well, the install has to restore the file and also write a new row.
    b.store.row.reset();
    auto set = b.install();
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(base::read_file(file).value_or(""), "domain-data");
    EXPECT_TRUE(b.store.row);
    // Keeps the installed version and the greatest other name; staging directories are never pruned.
    EXPECT_EQ(dir_names(b.data / "rules"), (std::vector<std::string>{"20230601", "20240101", "x.tmp-77"}));

    // A deleted manifest also unpacks afresh; an unparsable one fails and is left alone.
    fs::remove(b.data / "rules/20240101/manifest.json");
    ASSERT_TRUE(b.install());
    put(b.data / "rules/20240101/manifest.json", "{");
    auto broken = b.install();
    ASSERT_FALSE(broken);
    // rfind with position 0 can match at the start alone, so this tests for a prefix. What follows
    // the prefix is the parser's own message and is left unchecked.
    EXPECT_EQ(broken.error().rfind("解析 manifest.json 失败：", 0), 0u) << broken.error();
    EXPECT_EQ(base::read_file(b.data / "rules/20240101/manifest.json").value_or(""), "{");
}

// The version in the row can be later than the bundled one. It is kept while its directory can be
// read, and the bundled version takes over once that directory is gone.
TEST(RulesInstall, NewerActiveVersionWinsWhenReadable) {
    Bundle b;
    b.make("20240101", b.good());
    ASSERT_TRUE(b.install());
    // A copy under a later name serves as a newer installed version: its files and manifest agree,
    // so it reads as a complete set.
    fs::copy(b.data / "rules/20240101", b.data / "rules/20991231", fs::copy_options::recursive);
    b.store.row->active_version = "20991231";
    auto set = b.install();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->dir, b.data / "rules/20991231");
    EXPECT_EQ(b.store.row->active_version, "20991231");

    // The row still names 20991231 at this point, so the install must notice the missing
    // directory, fall back and rewrite the row.
    fs::remove_all(b.data / "rules/20991231");
    set = b.install();
    ASSERT_TRUE(set);
    EXPECT_EQ(b.store.row->active_version, "20240101");

    // A stored version that is not a plain name is never joined to a path.
    b.store.row->active_version = "../../etc";
    EXPECT_FALSE(load_active(b.store, b.data));
    // A plain name this time, but its directory was removed above, so loading fails for the lack
    // of files.
    b.store.row->active_version = "20991231";
    EXPECT_FALSE(load_active(b.store, b.data));
}

// Covers how the digest line in SOURCE.txt is read, then which archive names yield a version.
TEST(RulesInstall, ArchiveDigestAndNameChecks) {
    Bundle b;
    const fs::path archive = b.make("20240101", b.good());
    const fs::path source = archive.parent_path() / "SOURCE.txt";
    const std::string digest = sha256_hex(base::read_file(archive).value_or(""));
    // The same digest in capitals. It is refused below, which shows that the digests are compared
    // as text, case included.
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string source;
        std::string error;  // empty = success
    };
    // In order: a CRLF line end is accepted; the key is case-sensitive; it must start the line;
    // the first line with the key counts even when its value is blank, so a good second line does
    // not help; and a last line without a newline is still read.
    const std::vector<Case> cases = {
        {"a: b\r\narchive_sha256: " + digest + "\r\n", ""},
        {"ARCHIVE_SHA256: " + digest + "\n", "SOURCE.txt 缺少 archive_sha256"},
        {" archive_sha256: " + digest + "\n", "SOURCE.txt 缺少 archive_sha256"},
        {"archive_sha256:   \narchive_sha256: " + digest + "\n", "SOURCE.txt 缺少 archive_sha256"},
        {"archive_sha256: " + upper, "规则归档 sha256 不匹配：SOURCE.txt " + upper + "，实际 " + digest},
    };
    // The first case succeeds and leaves 20240101 installed. The later ones must fail even so,
    // which shows that the archive's digest is checked before an installed version is reused.
    for (const auto& c : cases) {
        put(source, c.source);
        auto r = b.install();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    fs::remove(source);
    EXPECT_EQ(b.install().error().rfind("读取 SOURCE.txt 失败：", 0), 0u);

    EXPECT_EQ(bundled_version("/x/tolm-rules-20240101.tar.zst"), "20240101");
    // The first three leave the versions "", "." and "..", none of which can name a directory of
    // its own. The last has the wrong extension.
    for (const char* bad : {"/x/tolm-rules-.tar.zst", "/x/tolm-rules-..tar.zst", "/x/tolm-rules-...tar.zst",
                            "/x/tolm-rules-1.tar.gz"}) {
        EXPECT_FALSE(bundled_version(bad)) << bad;
    }
    // This leaves ".." as the version. SOURCE.txt was removed above, so getting the name error and
    // not the missing-file error shows that the name is checked first.
    fs::rename(archive, archive.parent_path() / "tolm-rules-...tar.zst");
    auto refused = b.install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "规则归档文件名不合法");
}

// Walks through the places searched: the file named by the environment variable, then
// resources/rules, then rules.
TEST(RulesInstall, ArchiveSearch) {
    tolm::testing::TempDir tmp;
    for (const char* name : {"tolm-rules-9.tar.zst", "tolm-rules-10.tar.zst", "other.tar.zst"}) {
        put(tmp.path() / "resources/rules" / name, "x");
    }
    ::setenv("TOLM_RULES_ARCHIVE", (tmp.path() / "missing.tar.zst").c_str(), 1);
    // The variable names a file that does not exist, so the search goes on to the folder. There
    // names compare as text, where "9" sorts after "10", so tolm-rules-9 wins; other.tar.zst is
    // left out.
    EXPECT_EQ(bundled_archive(tmp.path()), tmp.path() / "resources/rules/tolm-rules-9.tar.zst");
    // Once the file named by the variable exists, it is preferred to the folders, even though its
    // name lacks the tolm-rules- prefix.
    put(tmp.path() / "elsewhere.tar.zst", "x");
    ::setenv("TOLM_RULES_ARCHIVE", (tmp.path() / "elsewhere.tar.zst").c_str(), 1);
    EXPECT_EQ(bundled_archive(tmp.path()), tmp.path() / "elsewhere.tar.zst");
    ::unsetenv("TOLM_RULES_ARCHIVE");
    put(tmp.path() / "rules/tolm-rules-20240201.tar.zst", "x");
    // Removing resources leaves rules/ as the place to find an archive. The variable was cleared
    // before this, or it would still decide.
    fs::remove_all(tmp.path() / "resources");
    EXPECT_EQ(bundled_archive(tmp.path()), tmp.path() / "rules/tolm-rules-20240201.tar.zst");
}

// Adds entries that point or write outside the unpack directory, or are of a special type, to an
// otherwise good archive. Each case must fail as a whole and leave neither files nor a row.
TEST(RulesInstall, HostileArchivesWriteNothingOutside) {
    struct Case {
        std::string name;
        std::vector<Member> members;
    };
    // In "symlink chain", "a" points to its own directory, so "a/b" lands beside it as a link two
    // levels up, and the third entry would be written through that link.
    const std::vector<Case> cases = {
        {"traversal", {{"../../escaped.txt", "x"}}},
        {"absolute", {{"/tmp/tolm-escaped-abs.txt", "x"}}},
        {"symlink out", {{"evil", "", AE_IFLNK, "../../.."}}},
        {"symlink chain",
         {{"a", "", AE_IFLNK, "."}, {"a/b", "", AE_IFLNK, "../.."}, {"a/b/escaped.txt", "x"}}},
        // Each target passes the text check alone; on disk "d" names the top, so "c" and "e" lead above it.
        {"symlink chain passing the text check",
         {{"sub", "", AE_IFDIR},
          {"sub/s2", "", AE_IFLNK, ".."},
          {"d", "", AE_IFLNK, "sub/s2"},
          {"c", "", AE_IFLNK, "d/.."},
          {"e", "", AE_IFLNK, "c/.."}}},
        {"write through link", {{"d", "", AE_IFLNK, "rules"}, {"rules", "", AE_IFDIR}, {"d/x", "y"}}},
        {"hard link out", {{"h", "", AE_IFREG, "../outside.txt", true}}},
        {"fifo", {{"pipe", "", AE_IFIFO}}},
        {"device", {{"dev", "", AE_IFCHR}}},
    };
    for (const auto& c : cases) {
        // A new bundle for each case, so that no leftover of one case can hide or cause the result
        // of another.
        Bundle b;
        put(b.tmp.path() / "outside.txt", "secret");
        auto members = b.good();
        // The extra entries go last, so good files have already been unpacked when the bad entry
        // turns up and the cleanup has something to remove.
        members.insert(members.end(), c.members.begin(), c.members.end());
        // make() records the digest of this very archive, so the digest check passes and the
        // failure has to come from unpacking.
        b.make("20240101", members);
        auto r = b.install();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().rfind("展开规则归档失败：", 0), 0u) << c.name << ": " << r.error();
        EXPECT_FALSE(fs::exists(b.tmp.path() / "escaped.txt")) << c.name;
        EXPECT_FALSE(fs::exists(b.data / "escaped.txt")) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/tolm-escaped-abs.txt")) << c.name;
        EXPECT_EQ(base::read_file(b.tmp.path() / "outside.txt").value_or(""), "secret") << c.name;
        // This also requires data/rules to exist, since listing a missing directory throws.
        EXPECT_EQ(dir_names(b.data / "rules"), std::vector<std::string>{}) << c.name;  // staging removed
        EXPECT_FALSE(b.store.row) << c.name;
    }
}

// Starts from an item that verifies and changes its size and digest, putting the size right before
// the digest is tried.
TEST(RulesInstall, ItemPathsAndVerification) {
    tolm::testing::TempDir tmp;
    put(tmp.path() / "rules/a.srs", "abc");
    // Filled by position: id, kind, file, digest, size. "abc" is 3 bytes long.
    std::vector<ManifestItem> items = {{"a", "geosite", "rules/a.srs", sha256_hex("abc"), 3}};
    EXPECT_TRUE(verify_installed(tmp.path(), items));
    items[0].bytes = 4;
    EXPECT_EQ(verify_installed(tmp.path(), items).error(), "a 大小不匹配：manifest 4，实际 3");
    items[0].bytes = -1;
    EXPECT_FALSE(verify_installed(tmp.path(), items));
    // Back to the true size, so that the digest is what the next check reports.
    items[0].bytes = 3;
    std::string upper = items[0].sha256;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    items[0].sha256 = upper;
    EXPECT_EQ(verify_installed(tmp.path(), items).error(), "a sha256 不匹配");
    for (const char* bad : {"", "/etc/passwd", "../a.srs", "rules/../../x", "rules\\a.srs"}) {
        items[0].file = bad;
        EXPECT_FALSE(verify_installed(tmp.path(), items)) << bad;
    }
}

// First the cleaning of a domain list: "Shop.TEST" and " shop.test" both become "shop.test" and
// are kept once, while entries with a wildcard, a leading dot, an inner space or a slash are
// dropped, as is the empty one. Then an install without the exceptions file.
TEST(RulesInstall, DirectExceptionsAndSanitizing) {
    EXPECT_EQ(
        sanitized_domains({"Shop.TEST", " shop.test", "*.ads.test", ".cdn.test", "a b.test", "x/y", ""}),
        std::vector<std::string>{"shop.test"});

    Bundle b;
    const fs::path archive = b.make("20240101", b.good());
    fs::remove(archive.parent_path() / "direct-exceptions.json");
    // Has to be in place before the install, whose log messages are checked below.
    base::log::ScopedCapture capture;
    auto set = b.install();
    ASSERT_TRUE(set) << set.error();
    // A missing exceptions file is not an error: the install succeeds with an empty map and says
    // so in the log.
    EXPECT_TRUE(set->direct_exceptions.empty());
    EXPECT_TRUE(capture.contains("随包缺直连例外清单"));
    EXPECT_TRUE(capture.contains("缺少直连例外清单"));
}

// Where the build puts the archive it ships (data/rules).
fs::path shipped_folder() {
    return tolm::testing::build_dir() / "resources/rules";
}

// Installs the shipped archive by naming it in the environment variable, with no resource folder
// given. Callers must first check that archive_files() is not empty, because back() on an empty
// list is undefined. The store is local, so the row is gone on return; callers use the returned
// set and the files under `data`.
base::Result<InstalledRules, ErrorText> install_shipped(const fs::path& data) {
    MemoryStateStore store;
    ::setenv("TOLM_RULES_ARCHIVE", archive_files(shipped_folder()).back().c_str(), 1);
    // The result is held in a variable so that the environment is cleared on success and failure
    // alike, before any other test searches for an archive.
    auto set = install_bundled(store, data, std::nullopt);
    ::unsetenv("TOLM_RULES_ARCHIVE");
    return set;
}

// A rule-set file of an installed set as the proxy core reads it; refused also when it holds a condition the
// core cannot judge.
base::Result<ruleset::Matcher, std::string> read_rule_set(const InstalledRules& set,
                                                          const ManifestItem& item) {
    auto bytes = base::read_file(set.dir / item.file);
    if (!bytes)
        return base::err(item.file + ": " + bytes.error().message());
    auto m = ruleset::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!m)
        return base::err(item.id + ": " + m.error().message());
    if (!m->unsupported_item().empty())
        return base::err(item.id + ": holds " + std::string(m->unsupported_item()));
    return *m;
}

// Asks with a name and no address, so that name conditions alone can answer.
bool matches_name(const ruleset::Matcher& m, std::string_view name) {
    return m.matches(ruleset::Connection{name, {}, {}, {}});
}

// Asks with one address and no name. The span points at the caller's address, which outlives the
// call.
bool matches_address(const ruleset::Matcher& m, const ruleset::Address& a) {
    return m.matches(ruleset::Connection{{}, std::span(&a, 1), {}, {}});
}

TEST(RulesInstall, ShippedArchiveInstallsAndPlans) {
    if (archive_files(shipped_folder()).empty())
        GTEST_SKIP() << "no rules archive built in " << shipped_folder();
    tolm::testing::TempDir tmp;
    auto set = install_shipped(tmp.path());
    ASSERT_TRUE(set) << set.error();
    EXPECT_FALSE(set->categories.empty());
    // at() throws when "cn" is missing, so a shipped list without that region fails the test as
    // well.
    EXPECT_FALSE(set->direct_exceptions.at("cn").empty());
    const std::vector<std::string> none;
    for (const char* region : {"cn", "jp", "us", "hk", "sg", "gb", "de"}) {
        // No category is selected here, so the rule sets in the plan come from the region.
        auto plan = plan::build({"direct", Region::from_code(region), none, *set, none});
        ASSERT_TRUE(plan);
        EXPECT_FALSE(plan->rule_sets.empty()) << region << " has no local layer in the shipped data";
        // Each rule set the plan names is a local binary file at the path it gives, which the core reads.
        for (const auto& entry : plan->rule_sets) {
            const std::string tag = entry.at("tag");
            // The plan's tags are the manifest ids, which is how an entry is traced back to its
            // item.
            const auto item = std::find_if(set->manifest.items.begin(), set->manifest.items.end(),
                                           [&](const ManifestItem& i) { return i.id == tag; });
            // Has to be an ASSERT: the iterator is dereferenced further down, which must not
            // happen at end().
            ASSERT_NE(item, set->manifest.items.end()) << tag;
            // Compares the whole object, so an additional key in the entry fails just as a wrong
            // value does.
            EXPECT_EQ(entry, (nlohmann::json{{"format", "binary"},
                                             {"path", (set->dir / ("rules/" + tag + ".srs")).string()},
                                             {"tag", tag},
                                             {"type", "local"}}));
            auto m = read_rule_set(*set, *item);
            EXPECT_TRUE(m) << m.error();
        }
    }
    std::vector<std::string> all;
    for (const auto& c : set->categories)
        all.push_back(c.id);
    // Selecting all shipped categories must still give a plan; what it contains is not examined
    // here.
    EXPECT_TRUE(plan::build({"proxy_selected", Region::cn(), all, *set, none}));
}

// Every rule set the build ships, read back by the proxy core's reader from the installed version directory,
// matches exactly what its source list in data/rules/sets says, suffix edges included.
TEST(RulesInstall, ShippedRuleSetsMatchTheirSourceLists) {
    // Must come before install_shipped(), which takes the last archive without checking that there
    // is one.
    if (archive_files(shipped_folder()).empty())
        GTEST_SKIP() << "no rules archive built in " << shipped_folder();
    struct Probe {
        const char* set;
        const char* probe;
        bool hit;
    };
    const Probe probes[] = {
        {"geosite-cn", "cn", true},
        {"geosite-cn", "gov.cn", true},
        {"geosite-cn", "xcn", false},
        {"geosite-cn", "cn.com", false},
        {"geosite-cn", "baidu.com", true},
        {"geosite-cn", "www.baidu.com", true},
        {"geosite-cn", "xbaidu.com", false},
        {"geosite-cn", "baidu.com.example", false},
        {"geosite-cn", "com", false},
        {"geosite-cn", "163.com", true},
        {"geosite-cn", "1.0.1.1", false},
        {"geosite-ai", "openai.com", true},
        {"geosite-ai", "api.openai.com", true},
        {"geosite-ai", "notopenai.com", false},
        {"geosite-ai", "gemini.google.com", true},
        {"geosite-ai", "google.com", false},
        {"geosite-ai", "claude.ai", true},
        {"geosite-ai", "ai", false},
        {"geosite-ai", "copilot.microsoft.com", true},
        {"geosite-ai", "githubcopilot.com", true},
        {"geosite-dev", "raw.githubusercontent.com", true},
        {"geosite-dev", "github.com", true},
        {"geosite-dev", "github.io", false},
        {"geosite-dev", "registry-1.docker.io", true},
        {"geosite-social", "t.me", true},
        {"geosite-social", "www.t.me", false},
        {"geosite-social", "x.com", true},
        {"geosite-social", "api.x.com", true},
        {"geosite-social", "xx.com", false},
        {"geosite-video", "www.youtube.com", true},
        {"geosite-video", "youtube.co", false},
        {"geosite-video", "twitch.tv", true},
        {"geoip-cn", "1.0.1.0", true},
        {"geoip-cn", "1.0.3.255", true},
        {"geoip-cn", "1.0.4.0", false},
        {"geoip-cn", "1.0.0.255", false},
        {"geoip-cn", "36.127.255.255", true},
        {"geoip-cn", "2400:3200::1", true},
        {"geoip-cn", "2400:3201::1", false},
        {"geoip-cn", "::ffff:111.1.2.3", true},
        {"geoip-cn", "baidu.com", false},
        {"geoip-jp", "1.0.16.1", true},
        {"geoip-jp", "1.0.32.0", false},
        {"geoip-jp", "14.15.255.255", true},
        {"geoip-us", "3.127.255.255", true},
        {"geoip-us", "3.128.0.0", false},
        {"geoip-hk", "14.1.0.0", true},
        {"geoip-sg", "13.229.0.1", true},
        {"geoip-gb", "5.71.255.255", true},
        {"geoip-de", "2.175.0.1", true},
        {"geoip-de", "2.176.0.1", false},
        {"geoip-social", "149.154.167.99", true},
        {"geoip-social", "91.108.8.0", false},
    };
    tolm::testing::TempDir tmp;
    auto set = install_shipped(tmp.path());
    ASSERT_TRUE(set) << set.error();
    std::set<std::string> probed;
    for (const auto& item : set->manifest.items) {
        auto m = read_rule_set(*set, item);
        ASSERT_TRUE(m) << m.error();
        for (const auto& p : probes) {
            if (item.id != p.set)
                continue;
            probed.insert(item.id);
            const auto address = ruleset::parse_address(p.probe);
            EXPECT_EQ(address ? matches_address(*m, *address) : matches_name(*m, p.probe), p.hit)
                << item.id << ": " << p.probe;
        }
    }
    // An id enters `probed` once a probe was asked of it, so a shipped set with no row in the
    // table makes this count too small.
    EXPECT_EQ(probed.size(), set->manifest.items.size())
        << "a shipped set without probes, or probes without a set";
}

bool ends_with(std::string_view s, std::string_view tail) {
    // The length check comes first because the subtraction is unsigned: a tail longer than `s`
    // would wrap round and make substr throw.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// What a source list says of a name or an address, read by plain comparison of its entries.
bool listed(const ruleset::RuleSet& s, const std::string& name) {
    auto any = [](const std::vector<std::string>& v, auto holds) {
        return std::any_of(v.begin(), v.end(), holds);
    };
    return any(s.domain, [&](const std::string& d) { return name == d; }) ||
           any(s.domain_suffix,
               [&](const std::string& x) {
                   // A suffix with a leading dot covers just the names below it: ".cdn.test" holds
                   // "a.cdn.test" but not "cdn.test". Without the dot it covers the name itself
                   // and those below, and the added "." keeps "xbaidu.com" out of "baidu.com".
                   // front() needs a non-empty suffix.
                   return x.front() == '.' ? ends_with(name, x) : name == x || ends_with(name, "." + x);
               }) ||
           any(s.domain_keyword, [&](const std::string& k) { return name.find(k) != std::string::npos; });
}

// Compares the leading `prefix` bits one at a time, slowly but independently of the matcher under
// test. A prefix of 0 runs no round and so holds the whole family.
bool listed(const ruleset::RuleSet& s, const ruleset::Address& a) {
    return std::any_of(s.ip_cidr.begin(), s.ip_cidr.end(), [&](const ruleset::Cidr& c) {
        if (c.v6 != a.v6)
            return false;
        for (unsigned bit = 0; bit < c.prefix; ++bit) {
            const unsigned mask = 0x80u >> (bit % 8);
            if ((c.addr[bit / 8] & mask) != (a.bytes[bit / 8] & mask))
                return false;
        }
        return true;
    });
}

// The next address up or down, nothing past either end of the family.
std::optional<ruleset::Address> step(ruleset::Address a, bool up) {
    for (int i = (a.v6 ? 16 : 4) - 1; i >= 0; --i) {
        const std::uint8_t before = a.bytes[i];
        a.bytes[i] = static_cast<std::uint8_t>(up ? before + 1 : before - 1);
        if (before != (up ? 0xff : 0x00))
            return a;
    }
    return std::nullopt;
}

std::string shown(const ruleset::Address& a) {
    // Borrows the block formatter with a full-length prefix, so the address is shown as a block of
    // one; this is used in failure messages.
    return ruleset::to_string(ruleset::Cidr{a.v6, a.bytes, static_cast<std::uint8_t>(a.v6 ? 128 : 32)});
}

// Every entry of every source list, not only the table above: each entry, the names just below and beside
// it, the addresses at both ends of each block and one step outside them, asked of every shipped set, get
// the answer a plain reading of that set's list gives. A set that lost an entry on its way through the
// packer, the archive and the reader, or that matches more than its list, fails here.
TEST(RulesInstall, ShippedRuleSetsHoldEveryEntryOfTheirSourceLists) {
    if (archive_files(shipped_folder()).empty())
        GTEST_SKIP() << "no rules archive built in " << shipped_folder();
    // Keyed by the file name without its extension, which has to equal the manifest id for the
    // lookup below to find it.
    std::map<std::string, ruleset::RuleSet> sources;
    for (const auto& e : fs::directory_iterator(TOLM_RULES_SOURCES)) {
        if (e.path().extension() != ".txt")
            continue;
        auto text = base::read_file(e.path());
        ASSERT_TRUE(text) << e.path();
        auto parsed = ruleset::parse_source(*text);
        ASSERT_TRUE(parsed) << e.path() << ": " << parsed.error().message();
        sources.emplace(e.path().stem().string(), std::move(*parsed));
    }
    std::vector<std::string> names;
    std::vector<ruleset::Address> addresses;
    for (const auto& [id, s] : sources) {
        // Exact names and suffixes together, the suffixes without a leading dot, so that one set
        // of variations serves both.
        std::vector<std::string> bases = s.domain;
        for (const auto& x : s.domain_suffix)
            bases.push_back(x.front() == '.' ? x.substr(1) : x);
        for (const auto& b : bases) {
            names.insert(names.end(), {b, "www." + b, "x" + b, b + ".x"});
            // Adds the parent name, such as "google.com" for "gemini.google.com". A base without a
            // dot has none.
            if (auto dot = b.find('.'); dot != std::string::npos)
                names.push_back(b.substr(dot + 1));
        }
        // The keyword alone, inside a longer name, and with its last letter cut off, which by
        // itself should not match. The cut needs a non-empty keyword.
        for (const auto& k : s.domain_keyword)
            names.insert(names.end(), {k, "a" + k + ".test", k.substr(0, k.size() - 1) + ".test"});
        for (const auto& c : s.ip_cidr) {
            // Takes the block's address as its low end, which holds when the bits after the prefix
            // are zero. Address lists the bytes before the family flag, while Cidr has the flag
            // first.
            const ruleset::Address first{c.addr, c.v6};
            ruleset::Address last = first;
            for (unsigned bit = c.prefix; bit < (c.v6 ? 128u : 32u); ++bit)
                last.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
            addresses.insert(addresses.end(), {first, last});
            for (const auto& outside : {step(first, false), step(last, true)}) {
                if (outside)
                    addresses.push_back(*outside);
            }
        }
    }

    tolm::testing::TempDir tmp;
    auto set = install_shipped(tmp.path());
    ASSERT_TRUE(set) << set.error();
    // Together with the lookup of each item below, the equal count also reveals a source list that
    // was not shipped.
    EXPECT_EQ(set->manifest.items.size(), sources.size());
    for (const auto& item : set->manifest.items) {
        const auto source = sources.find(item.id);
        ASSERT_NE(source, sources.end()) << item.id << " has no source list";
        auto m = read_rule_set(*set, item);
        ASSERT_TRUE(m) << m.error();
        for (const auto& name : names)
            EXPECT_EQ(matches_name(*m, name), listed(source->second, name)) << item.id << ": " << name;
        for (const auto& a : addresses)
            EXPECT_EQ(matches_address(*m, a), listed(source->second, a)) << item.id << ": " << shown(a);
    }
}

TEST(RulesInstall, PruneKeepsTheTwoNewest) {
    tolm::testing::TempDir tmp;
    for (const char* d : {"a", "b", "c", "d", "x.tmp-77"})
        fs::create_directories(tmp.path() / d);
    prune_old_dirs(tmp.path(), "b");
    EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"b", "c", "x.tmp-77"}));
}

// Checks the report for an empty store, for a range of source dates around the age limits, and for
// a row whose directory is gone.
TEST(RulesStatus, Reports) {
    Bundle b;
    // A fixed time in milliseconds, handed to status_at so that the ages do not depend on the
    // clock.
    const std::int64_t now = 1'800'000'000'000;
    auto empty = status_at(b.store, b.data, now);
    // Comparing the dumped text works because nlohmann::json keeps object keys sorted. Without a
    // row the fields are still present, with empty, zero or null values, and the set counts as
    // stale.
    EXPECT_EQ(
        empty.dump(),
        R"({"active_version":"","bundled_version":"","checked_at":null,"geoip_age_days":null,"geoip_tag":null,)"
        R"("geosite_age_days":null,"geosite_tag":null,"item_count":0,"manifest_sha256":"",)"
        R"("pending_update":false,"stale":true,"total_bytes":0})");

    // Takes seconds before `now`, hence the factor 1000; a negative value gives a date in the
    // future.
    auto iso = [&](std::int64_t seconds_ago) { return base::format_rfc3339(now - seconds_ago * 1000); };
    struct Case {
        std::string geosite;
        std::string geoip;  // empty = absent
        nlohmann::json geosite_age, geoip_age;
        bool stale;
    };
    const std::int64_t day = 86400;
    // Ages are whole days rounded down, so 3 days and 23 hours count as 3. Geosite is still fresh
    // at 3 days and stale at 4; geoip is fresh at 35 and stale at 36. A future date counts as age
    // 0, and a date that is absent or lacks a time gives null and makes the set stale.
    const std::vector<Case> cases = {
        {iso(3 * day + 23 * 3600), iso(35 * day), 3, 35, false},
        {iso(4 * day), iso(day), 4, 1, true},
        {iso(day), iso(36 * day), 1, 36, true},
        {"2024-01-01", iso(day), nullptr, 1, true},
        {iso(-3600), iso(0), 0, 0, false},
        {iso(day), "", 1, nullptr, true},
    };
    for (const auto& c : cases) {
        nlohmann::json src = {{"geosite_commit_date", c.geosite}, {"geosite_tag", "gs"}};
        if (!c.geoip.empty())
            src["geoip_commit_date"] = c.geoip;
        auto members = b.good();
        // Replaces the manifest, which good() puts first, with one that has the same items and
        // this case's source data.
        members[0].content =
            manifest_for({{"geosite-cn", "domain-data"}, {"geoip-cn", "ip-data"}}, src.dump());
        // The cases share one version name, so the copy unpacked for the previous case must go, or
        // the install would find it intact and keep its old manifest.
        fs::remove_all(b.data);
        b.store.row.reset();
        b.make("20240101", members);
        ASSERT_TRUE(b.install());
        auto s = status_at(b.store, b.data, now);
        EXPECT_EQ(s["geosite_age_days"], c.geosite_age) << c.geosite;
        EXPECT_EQ(s["geoip_age_days"], c.geoip_age) << c.geoip;
        EXPECT_EQ(s["stale"], c.stale) << c.geosite << " " << c.geoip;
        EXPECT_EQ(s["geosite_tag"], "gs");
        EXPECT_EQ(s["item_count"], 2);
    }

    // The row outlives its directory: the version and check time are still reported, while the
    // ages need the manifest and become null, which makes the set stale.
    fs::remove_all(b.data / "rules/20240101");
    auto gone = status_at(b.store, b.data, now);
    EXPECT_EQ(gone["active_version"], "20240101");
    EXPECT_TRUE(gone["geosite_age_days"].is_null());
    EXPECT_TRUE(gone["stale"].get<bool>());
    EXPECT_FALSE(gone["checked_at"].is_null());
}

}  // namespace
}  // namespace tolm::rules
