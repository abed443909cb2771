/*
 * Builds archives in a temporary directory, unpacks them with extract and checks the returned
 * paths or error together with the tree left on disk; the path and link-target checks are also
 * called directly, with no archive. Entry lists go through write_archive, while headers with
 * hand-set fields come from ustar_header and padded and are compressed by write_gzip. The
 * ArchiveExtract fixture keeps one archive path per format and one destination. A second unpacking
 * in the same test therefore overwrites the archive but adds to the tree already there, unless the
 * test clears dest() first.
 */
#include "src/runtime/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <fstream>

#include "base/fs.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime::archive {
namespace {

using Paths = std::vector<fs::path>;

// File and HardLink both go out as regular files; the hard-link name set on the entry is what
// tells them apart.
enum class Kind { File, Dir, Symlink, HardLink, Fifo, CharDevice };

// Which fields count depends on the kind: `link` is read for Symlink and HardLink alone. `data` is
// written for whatever entry has it, but only File declares its size, so it stays empty for the
// other kinds.
struct Entry {
    std::string path;
    Kind kind = Kind::File;
    std::string data;  // file contents
    std::string link;  // symlink target or hard-link name
    int perm = 0644;
};

// `perm` is passed on unmasked, so a test can ask for set-id bits (04755) or no bits at all (0).
Entry file(std::string path, std::string data, int perm = 0644) {
    return {std::move(path), Kind::File, std::move(data), "", perm};
}
Entry dir(std::string path) {
    return {std::move(path), Kind::Dir, "", "", 0755};
}
Entry symlink(std::string path, std::string target) {
    return {std::move(path), Kind::Symlink, "", std::move(target), 0777};
}
// `target` is the name of an entry counted from the archive's top, unlike a symlink's target,
// which counts from the directory of the link.
Entry hardlink(std::string path, std::string target) {
    return {std::move(path), Kind::HardLink, "", std::move(target), 0644};
}

// Writes the entries with libarchive's own writer, exactly as given (no path clean-up on the way).
void write_archive(const fs::path& out, ArchiveFormat format, const std::vector<Entry>& entries) {
    ::archive* a = archive_write_new();
    if (format == ArchiveFormat::Zip) {
        ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    } else {
        // Restricted pax is plain ustar until a value does not fit, then adds an extended header;
        // the paths of about 4096 bytes below depend on that.
        ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    }
    // A failed ASSERT_ leaves only this function, not the test that called it, and it needs a void
    // return type.
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.perm));
        switch (e.kind) {
            case Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Kind::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case Kind::HardLink:
                // A hard link carries no contents of its own: size 0 here, and `data` left empty,
                // so that no body follows the header.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                archive_entry_set_size(entry, 0);
                break;
            case Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case Kind::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
        }
        // libarchive's status codes fall as they get worse (ARCHIVE_OK is 0, ARCHIVE_WARN is
        // negative, failures lower still), so this lets a warning about an odd entry pass and
        // stops at a real failure.
        ASSERT_GE(archive_write_header(a, entry), ARCHIVE_WARN) << archive_error_string(a);
        if (!e.data.empty()) {
            ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                      static_cast<la_ssize_t>(e.data.size()));
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive (the zip central directory, or the tar trailer and the
    // gzip tail), so its result is checked before the handle is freed.
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// A hand-made ustar header, for what the writer will not produce (a declared size without the data behind
// it, a link entry with an empty link name).
std::string ustar_header(std::string_view name, char type, std::uint64_t size, std::string_view link = "") {
    // One header block. The zero fill ends the short strings and leaves the fields not set below
    // empty, including the link name when `link` is "".
    std::string h(512, '\0');
    // A name over 100 bytes would be cut here without notice; this field has no room for more.
    std::memcpy(&h[0], name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    // Eleven octal digits and the NUL fill the 12-byte field, which holds sizes up to 8 GiB less
    // one byte.
    std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(&h[136], 12, "%011o", 0);
    // The checksum is defined over the header with its own field read as eight spaces, so the
    // spaces go in before the sum and the digits after it.
    std::memset(&h[148], ' ', 8);
    h[156] = type;
    std::memcpy(&h[157], link.data(), std::min<std::size_t>(link.size(), 100));
    // Six bytes take the NUL of the literal along, while the version that follows is two digits
    // without one.
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    unsigned sum = 0;
    // Summed as unsigned bytes, so that a byte of 0x80 or more in a name adds to the sum instead
    // of lowering it.
    for (unsigned char c : h)
        sum += c;
    // Six digits and a NUL take seven bytes; the eighth keeps its space from the fill. The largest
    // possible sum, 512 * 255 = 130560, is 377000 in octal and fits.
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}

// Fills file data up to whole 512-byte tar blocks: 1 byte becomes 512, 512 stay 512, and empty
// data stays empty.
std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// gzip-compresses `raw` into `out` (libarchive's raw format writes the bytes as they are).
void write_gzip(const fs::path& out, const std::string& raw) {
    ::archive* a = archive_write_new();
    // The raw format takes one regular entry and stores no header for it, so the name given below
    // does not reach the output.
    ASSERT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "data");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(raw.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, raw.data(), raw.size()), static_cast<la_ssize_t>(raw.size()));
    archive_entry_free(entry);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// Uses lstat, so a link reports its own mode. The mask keeps the set-id and sticky bits, which
// lets a comparison with 0755 also prove that they are gone. After a failed lstat the zeroed
// struct gives 0.
mode_t perm_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Unlike fs::exists, this also sees a link whose target is missing, so a false result means that
// not even a dangling link was left.
bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// An unsafe-entry error carries the entry's name in `message` and the reason in `second`. A
// success ends the helper at the first check, before error() is read.
void expect_unsafe(const base::Result<Paths, RuntimeError>& r, std::string_view entry,
                   std::string_view reason) {
    ASSERT_FALSE(r) << "extraction succeeded";
    EXPECT_EQ(r.error().kind, RuntimeErrorKind::UnsafeEntry) << r.error().display();
    EXPECT_EQ(r.error().message, entry) << r.error().display();
    EXPECT_EQ(r.error().second, reason) << r.error().display();
}

// googletest makes a new fixture object for each test, so the tests share no files; the unpackings
// inside one test do share them.
class ArchiveExtract : public ::testing::Test {
  protected:
    fs::path archive(ArchiveFormat format) const {
        return tmp_.path() / (format == ArchiveFormat::Zip ? "a.zip" : "a.tar.gz");
    }
    fs::path dest() const { return tmp_.path() / "out"; }
    // Leaves the destination as it is: a caller that unpacks again over an earlier tree has to
    // remove dest() itself.
    base::Result<Paths, RuntimeError> extract_entries(ArchiveFormat format,
                                                      const std::vector<Entry>& entries) {
        write_archive(archive(format), format, entries);
        return extract(archive(format), dest(), format);
    }
    // The 1024 zero bytes are the two empty blocks that end a tar. A header that declares more
    // data than follows it makes a reader take these blocks as data too.
    base::Result<Paths, RuntimeError> extract_raw_tar(const std::string& tar) {
        write_gzip(archive(ArchiveFormat::TarGz), tar + std::string(1024, '\0'));
        return extract(archive(ArchiveFormat::TarGz), dest(), ArchiveFormat::TarGz);
    }
    testing::TempDir tmp_;
};

TEST(ArchivePaths, EntryPathsAreCleanedOrRefused) {
    struct Case {
        std::string_view path;
        std::string_view cleaned;  // empty: refused with `reason`
        std::string_view reason;
    };
    // Empty and "." components disappear, while a ".." is refused wherever it stands, even in
    // "a/../b", which would stay inside. "..." is an ordinary name.
    const Case cases[] = {
        {"./bin//sing-box/", "bin/sing-box", ""},
        {"bin//sing-box", "bin/sing-box", ""},
        {"a/./b/.", "a/b", ""},
        {"...", "...", ""},
        {".", "", "empty path"},
        {"", "", "empty path"},
        {"./", "", "empty path"},
        {"../x", "", "path traversal is not allowed"},
        {"a/../b", "", "path traversal is not allowed"},
        {"/usr/x", "", "absolute path is not allowed"},
        {"//x", "", "absolute path is not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        auto r = validate_rel_path(c.path);
        if (c.cleaned.empty()) {
            ASSERT_FALSE(r);
            // The error names the path as the archive spelled it, not a cleaned form, so "./" is
            // reported as "./".
            EXPECT_EQ(r.error().message, c.path);
            EXPECT_EQ(r.error().second, c.reason);
            EXPECT_STREQ(r.error().code(), "PRECONDITION_FAILED");
        } else {
            ASSERT_TRUE(r) << r.error().display();
            // Compares the text: fs::path equality goes component by component and would take
            // "bin//sing-box" for "bin/sing-box".
            EXPECT_EQ(r->native(), c.cleaned);
        }
    }
    EXPECT_EQ(validate_rel_path("../x").error().display(),
              "unsafe archive entry ../x: path traversal is not allowed");
    // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, whose encoding is EF BF BD, so the
    // message stays valid text.
    EXPECT_EQ(unsafe_entry("a\xff", "empty path").message, "a\xEF\xBF\xBD");
    EXPECT_EQ(archive_err("bad header").display(), "archive error: bad header");
}

TEST(ArchivePaths, LinkTargetsMayNotClimbOutOrStartAtTheRoot) {
    struct Case {
        std::string_view entry, target, reason;  // empty reason: accepted
    };
    // Depth counts from the directory holding the link and may touch 0, the top, but not go below.
    // "./../../x/../y" in "a/b" runs 2, 1, 0, 1, 0, 1 and passes; "x/../../y" at the top runs 1,
    // 0, -1 and is refused, although it starts by going down.
    const Case cases[] = {
        {"bin/sing-box", "../lib/x", ""},
        {"bin/sing-box", "sing-box-real", ""},
        {"a/b/c", "./../../x/../y", ""},
        {"bin/sing-box", "../../x", "link resolves outside the extraction root"},
        {"link", "../x", "link resolves outside the extraction root"},
        {"link", "x/../../y", "link resolves outside the extraction root"},
        {"link", "/usr/bin/x", "link target is absolute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " -> " + std::string(c.target));
        auto r = validate_link_target(fs::path(c.entry), c.target);
        if (c.reason.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.entry);
            EXPECT_EQ(r.error().second, c.reason);
        }
    }
}

TEST_F(ArchiveExtract, TarGzWritesFilesLinksAndModesAndSkipsSpecialFiles) {
    auto r = extract_entries(ArchiveFormat::TarGz, {
                                                       dir("./pkg/"),
                                                       file("./pkg/bin//sing-box", "core", 04755),
                                                       file("pkg/lib/x", "lib", 0),
                                                       symlink("pkg/bin/link", "../lib/x"),
                                                       hardlink("pkg/bin/again", "pkg/bin/sing-box"),
                                                       {"pkg/fifo", Kind::Fifo, "", "", 0644},
                                                       {"pkg/null", Kind::CharDevice, "", "", 0666},
                                                       file("pkg/lib/x", "replaced", 0640),
                                                   });
    ASSERT_TRUE(r) << r.error().display();
    // The list has one path per file or link entry, in archive order and cleaned. "pkg/lib/x"
    // stands twice because two entries wrote it; the directory, the FIFO and the device are not in
    // it.
    EXPECT_EQ(*r, (Paths{"pkg/bin/sing-box", "pkg/lib/x", "pkg/bin/link", "pkg/bin/again", "pkg/lib/x"}));
    const fs::path pkg = dest() / "pkg";
    EXPECT_EQ(base::read_file(pkg / "bin/sing-box").value_or(""), "core");
    EXPECT_EQ(perm_of(pkg / "bin/sing-box"), 0755u);  // no set-user-id
    EXPECT_EQ(base::read_file(pkg / "lib/x").value_or(""), "replaced");
    EXPECT_EQ(perm_of(pkg / "lib/x"), 0640u);
    // The link keeps its target text as given, not resolved or rewritten to an absolute path.
    EXPECT_EQ(fs::read_symlink(pkg / "bin/link"), "../lib/x");
    // Reading through the link gives the second version of the file, since the link names the path
    // and not the earlier contents.
    EXPECT_EQ(base::read_file(pkg / "bin/link").value_or(""), "replaced");
    EXPECT_EQ(base::read_file(pkg / "bin/again").value_or(""), "core");
    EXPECT_FALSE(exists_nofollow(pkg / "fifo"));
    EXPECT_FALSE(exists_nofollow(pkg / "null"));
}

// The test above also writes an entry with mode 0 but replaces it later, so the substituted mode
// is checked here on its own.
TEST_F(ArchiveExtract, ModeZeroBecomes0644) {
    auto r = extract_entries(ArchiveFormat::TarGz, {file("f", "x", 0)});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(perm_of(dest() / "f"), 0644u);
}

TEST_F(ArchiveExtract, HostileTarEntriesAreRefused) {
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string entry, reason;
    };
    // One byte over the longest component accepted; PathLengthIsCappedAt4096Bytes unpacks one of
    // 255.
    const std::string long_component(256, 'c');
    // In the nested chain "sub/s2" and "d" both lead to the destination itself, so "c" (d/..) is
    // its parent and "e" (c/..) one level higher, though each text alone stays at depth 0 or more.
    // In the hard-link case "../../x" is harmless in "a/b", two levels down, but climbs two levels
    // out when copied to the top.
    const Case cases[] = {
        {"parent step", {file("ok", "1"), file("../x", "evil")}, "../x", "path traversal is not allowed"},
        {"inner parent step", {file("a/../b", "evil")}, "a/../b", "path traversal is not allowed"},
        {"absolute", {file("/usr/x", "evil")}, "/usr/x", "absolute path is not allowed"},
        {"only a dot", {file(".", "evil")}, ".", "empty path"},
        {"symlink above the top",
         {symlink("link", "../x")},
         "link",
         "link resolves outside the extraction root"},
        {"absolute symlink", {symlink("bin/x", "/usr/bin/x")}, "bin/x", "link target is absolute"},
        {"hard link climbing out", {hardlink("h", "../x")}, "../x", "path traversal is not allowed"},
        {"absolute hard link", {hardlink("h", "/etc/passwd")}, "/etc/passwd", "absolute path is not allowed"},
        {"long component",
         {file("d/" + long_component, "x")},
         "d/" + long_component,
         "path component is too long"},
        {"second symlink on one path",
         {symlink("l", "a"), symlink("l", "b")},
         "l",
         "failed to create a symlink inside the install root"},
        // Each link passes the text check alone; together "l2" names the parent of the destination.
        {"chained links",
         {symlink("l1", "."), symlink("l2", "l1/..")},
         "l2",
         "link resolves outside the extraction root"},
        {"chain through a nested link",
         {symlink("sub/s2", ".."), symlink("d", "sub/s2"), symlink("c", "d/.."), symlink("e", "c/..")},
         "c",
         "link resolves outside the extraction root"},
        // A hard link to a symbolic link copies the link text to another place, where it may climb out.
        {"hard link to a link",
         {symlink("a/b/l", "../../x"), hardlink("h", "a/b/l")},
         "h",
         "link resolves outside the extraction root"},
        {"file through a link",
         {dir("sub"), symlink("d", "sub"), file("d/x", "evil")},
         "d/x",
         "path passes through a symbolic link"},
        {"directory through a link",
         {dir("sub"), symlink("d", "sub"), dir("d/e")},
         "d/e",
         "path passes through a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Links and directories of the previous case would otherwise decide how this one fails:
        // "d" and "l" occur in several tables of entries.
        fs::remove_all(dest());
        expect_unsafe(extract_entries(ArchiveFormat::TarGz, c.entries), c.entry, c.reason);
        // The extra checks are chosen by the text of the case name, so a renamed case needs the
        // same name here.
        if (c.name == "chained links" || c.name == "hard link to a link") {
            EXPECT_FALSE(exists_nofollow(dest() / c.entry));  // the way out is not left behind
        }
        if (c.name == "chain through a nested link") {
            // Every way out goes, not only the one reported; the links that stay inside remain.
            EXPECT_FALSE(exists_nofollow(dest() / "c"));
            EXPECT_FALSE(exists_nofollow(dest() / "e"));
            // "d" resolves to the destination itself, which counts as inside.
            EXPECT_TRUE(fs::is_symlink(dest() / "d"));
        }
    }
    // "../x" seen from the destination is this path, so one check after the loop covers the cases
    // that aim there.
    EXPECT_FALSE(exists_nofollow(tmp_.path() / "x"));

    // A later failure still removes a link that leads out.
    fs::remove_all(dest());
    // "l2" passes the text check when it is read, and the run then fails at "../x". The error
    // stays that of the entry that failed, not of the link removed afterwards.
    expect_unsafe(extract_entries(ArchiveFormat::TarGz,
                                  {symlink("l1", "."), symlink("l2", "l1/.."), file("../x", "evil")}),
                  "../x", "path traversal is not allowed");
    EXPECT_TRUE(fs::is_symlink(dest() / "l1"));
    EXPECT_FALSE(exists_nofollow(dest() / "l2"));
}

TEST_F(ArchiveExtract, NothingIsWrittenThroughAnEarlierLink) {
    // A regular file over a link replaces the link; the file it pointed at keeps its contents.
    auto r = extract_entries(ArchiveFormat::TarGz,
                             {file("target", "keep"), symlink("f", "target"), file("f", "new")});
    ASSERT_TRUE(r) << r.error().display();
    // Had the third entry been opened through the link, "target" would now hold "new".
    EXPECT_EQ(base::read_file(dest() / "target").value_or(""), "keep");
    EXPECT_FALSE(fs::is_symlink(dest() / "f"));
    EXPECT_EQ(base::read_file(dest() / "f").value_or(""), "new");
}

TEST_F(ArchiveExtract, SymlinkWithoutATargetIsRefused) {
    // Type '2' is a symbolic link in ustar, and the default argument leaves its link name empty.
    expect_unsafe(extract_raw_tar(ustar_header("s", '2', 0)), "s", "symlink without a target");
}

TEST_F(ArchiveExtract, DeclaredSizesAreCappedAt512MiB) {
    // The second header's data is not there: within the cap, copying it fails; past it, nothing is read.
    const std::string first = ustar_header("a", '0', 1) + padded("x");
    // The cap applies to the sum over all entries and is itself allowed: 1 byte for "a" plus the
    // cap less 1 is exactly the cap. The entry passes the check and then runs out of data while
    // being copied, an Io error that names the output file.
    auto within = extract_raw_tar(first + ustar_header("b", '0', kMaxExpandedBytes - 1));
    ASSERT_FALSE(within);
    EXPECT_EQ(within.error().kind, RuntimeErrorKind::Io) << within.error().display();
    EXPECT_EQ(within.error().path, dest() / "b");

    fs::remove_all(dest());
    // One byte more, 1 plus the cap, is refused from the declared size alone, before "b" is
    // created.
    auto past = extract_raw_tar(first + ustar_header("b", '0', kMaxExpandedBytes));
    expect_unsafe(past, "b", "archive expands past the configured size limit");
    EXPECT_FALSE(exists_nofollow(dest() / "b"));
}

TEST_F(ArchiveExtract, PathLengthIsCappedAt4096Bytes) {
    // 15 components of 255 bytes, one of 254 and the separators: 4094 bytes; "/x" makes 4096.
    std::string base;
    for (int i = 0; i < 16; ++i)
        base += (i ? "/" : "") + std::string(i == 15 ? 254 : 255, static_cast<char>('a' + i));
    // Ties the arithmetic above to the constant: if kMaxPathBytes changes, the test stops here
    // rather than checking the wrong boundary.
    ASSERT_EQ(base.size() + 2, kMaxPathBytes);
    // 4096 bytes pass the check; Linux then refuses the full path (its limit counts the destination too).
    auto at_limit = extract_entries(ArchiveFormat::TarGz, {file(base + "/x", "x")});
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().kind, RuntimeErrorKind::Io) << at_limit.error().display();
    fs::remove_all(dest());
    // "/xy" makes 4097 bytes, the first length that the extractor's own check refuses.
    expect_unsafe(extract_entries(ArchiveFormat::TarGz, {file(base + "/xy", "x")}), base + "/xy",
                  "path is too long");

    fs::remove_all(dest());
    auto component = extract_entries(ArchiveFormat::TarGz, {file(std::string(255, 'n'), "x")});
    EXPECT_TRUE(component) << component.error().display();
}

TEST_F(ArchiveExtract, TarStopsAtThe4097thEntryAfterHandlingTheFirst4096) {
    std::vector<Entry> entries;
    // Even numbers are directories and odd ones files, so the last entry within the limit, number
    // 4095, is the file "f4095", and 2048 files are listed.
    for (std::size_t i = 0; i < kMaxEntries; ++i)
        entries.push_back(i % 2 ? file("f" + std::to_string(i), "") : dir("d" + std::to_string(i)));
    auto ok = extract_entries(ArchiveFormat::TarGz, entries);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->size(), kMaxEntries / 2);  // directories are not listed

    fs::remove_all(dest());
    entries.push_back(file("last", "x"));
    auto r = extract_entries(ArchiveFormat::TarGz, entries);
    // The count concerns no single entry, so "<archive>" stands in the place of a name.
    expect_unsafe(r, "<archive>", "too many entries");
    EXPECT_EQ(r.error().display(), "unsafe archive entry <archive>: too many entries");
    // A tar is read as a stream, so the excess shows only once the entries before it are on disk;
    // the error does not undo them.
    EXPECT_TRUE(fs::exists(dest() / "f4095"));
    EXPECT_FALSE(fs::exists(dest() / "last"));
}

TEST_F(ArchiveExtract, ZipStopsBeforeWritingAnythingPast4096Entries) {
    std::vector<Entry> entries;
    // Runs up to and including kMaxEntries, which makes 4097 entries; the pop_back below brings
    // them to the exact limit.
    for (std::size_t i = 0; i <= kMaxEntries; ++i)
        entries.push_back(file("f" + std::to_string(i), ""));
    expect_unsafe(extract_entries(ArchiveFormat::Zip, entries), "<archive>", "too many entries");
    // fs::is_empty throws for a missing path, so this also shows that the destination is created
    // before the refusal. Being empty, it needs no clearing for the second run.
    EXPECT_TRUE(fs::is_empty(dest()));

    entries.pop_back();
    auto ok = extract_entries(ArchiveFormat::Zip, entries);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->size(), kMaxEntries);
}

TEST_F(ArchiveExtract, ZipWritesDirectoriesFilesAndLinks) {
    auto r = extract_entries(ArchiveFormat::Zip, {
                                                     dir("pkg/"),
                                                     file("pkg/bin/sing-box", "core", 0755),
                                                     file("./pkg//lib/x", "lib", 0600),
                                                     symlink("pkg/bin/link", "../lib/x"),
                                                 });
    ASSERT_TRUE(r) << r.error().display();
    // As with tar, the directory is created but not listed, and the spelling "./pkg//lib/x" comes
    // back cleaned.
    EXPECT_EQ(*r, (Paths{"pkg/bin/sing-box", "pkg/lib/x", "pkg/bin/link"}));
    EXPECT_TRUE(fs::is_directory(dest() / "pkg"));
    EXPECT_EQ(base::read_file(dest() / "pkg/bin/sing-box").value_or(""), "core");
    EXPECT_EQ(perm_of(dest() / "pkg/bin/sing-box"), 0755u);
    EXPECT_EQ(perm_of(dest() / "pkg/lib/x"), 0600u);
    EXPECT_EQ(fs::read_symlink(dest() / "pkg/bin/link"), "../lib/x");
}

TEST_F(ArchiveExtract, HostileZipEntriesAreRefused) {
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string entry, reason;
    };
    // Zip tells two kinds of ".." apart: "a/../../x" runs through depths 1, 0, -1 and escapes the
    // root, while "a/../b" stays at 0 or above and gets the same reason as in a tar. An absolute
    // path counts as an escape here, where a tar reports it as absolute.
    const Case cases[] = {
        {"absolute", {file("/usr/x", "evil")}, "/usr/x", "entry escapes the archive root"},
        {"climbing out", {file("a/../../x", "evil")}, "a/../../x", "entry escapes the archive root"},
        {"inner parent step", {file("a/../b", "evil")}, "a/../b", "path traversal is not allowed"},
        {"symlink above the top",
         {symlink("link", "../x")},
         "link",
         "link resolves outside the extraction root"},
        {"absolute symlink", {symlink("link", "/etc")}, "link", "link target is absolute"},
        {"file through a link",
         {dir("sub/"), symlink("d", "sub"), file("d/x", "evil")},
         "d/x",
         "path passes through a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        expect_unsafe(extract_entries(ArchiveFormat::Zip, c.entries), c.entry, c.reason);
    }
}

TEST_F(ArchiveExtract, ZipModesFollowTheExternalAttributesAndTheMakingSystem) {
    struct Case {
        std::uint8_t host;  // high byte of "version made by"
        std::uint32_t attributes;
        mode_t perm;
    };
    // The host byte decides how the attributes are read: 3 takes the Unix mode from the upper 16
    // bits, 0 takes the DOS flags, where read-only removes the write bits (0664 becomes 0444), and
    // 10 falls back to 0644. A file left to a umask of 022 would show 0644 instead of 0664.
    const Case cases[] = {
        {3, 0, 0644},                // no attributes at all
        {3, 0100750u << 16, 0750},   // Unix mode in the high half
        {3, 0104755u << 16, 0755},   // set-user-id dropped
        {0, 0x20, 0664},             // DOS archive bit
        {0, 0x21, 0444},             // DOS read-only
        {10, 0100700u << 16, 0644},  // another system: its attributes are not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "host " << int(c.host) << " attributes " << std::oct << c.attributes);
        // Written afresh in each round because the bytes are patched afterwards. The 0755 given
        // here is overwritten by the patch.
        write_archive(archive(ArchiveFormat::Zip), ArchiveFormat::Zip, {file("f", "x", 0755)});
        std::string bytes = base::read_file(archive(ArchiveFormat::Zip)).value_or("");
        // The signature of a central directory record. With a single entry in the archive, the
        // first match is the record of "f".
        const std::size_t cd = bytes.find(std::string("PK\x01\x02", 4));
        ASSERT_NE(cd, std::string::npos);
        // "Version made by" takes bytes 4 and 5 of the record, low byte first, so the host is byte
        // 5.
        bytes[cd + 5] = static_cast<char>(c.host);
        // The external attributes are four bytes at offset 38, lowest first: 0100750 << 16 is
        // 0x81E80000 and goes in as 00 00 E8 81.
        for (int i = 0; i < 4; ++i)
            bytes[cd + 38 + i] = static_cast<char>((c.attributes >> (8 * i)) & 0xff);
        // The temporary stream is destroyed at the end of this statement, which flushes the file
        // before extract opens it.
        std::ofstream(archive(ArchiveFormat::Zip), std::ios::binary | std::ios::trunc) << bytes;
        fs::remove_all(dest());
        auto r = extract(archive(ArchiveFormat::Zip), dest(), ArchiveFormat::Zip);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(perm_of(dest() / "f"), c.perm);
    }
}

TEST_F(ArchiveExtract, UnreadableInputsAndDestinations) {
    write_archive(archive(ArchiveFormat::TarGz), ArchiveFormat::TarGz, {file("f", "x")});

    // A regular file as the parent makes it impossible to create the destination below it.
    std::ofstream(tmp_.path() / "plain") << "file";
    auto no_dest =
        extract(archive(ArchiveFormat::TarGz), tmp_.path() / "plain" / "out", ArchiveFormat::TarGz);
    ASSERT_FALSE(no_dest);
    EXPECT_EQ(no_dest.error().kind, RuntimeErrorKind::Io);
    // The error's path tells which side failed: the destination here, the archive in the
    // missing-file case below.
    EXPECT_EQ(no_dest.error().path, tmp_.path() / "plain" / "out");
    EXPECT_STREQ(no_dest.error().code(), "INTERNAL");

    auto missing = extract(tmp_.path() / "missing.tar.gz", dest(), ArchiveFormat::TarGz);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, RuntimeErrorKind::Io);
    EXPECT_EQ(missing.error().path, tmp_.path() / "missing.tar.gz");

    // A zip read as tar.gz, plain text, an uncompressed tar and a truncated stream are reader errors.
    write_archive(archive(ArchiveFormat::Zip), ArchiveFormat::Zip, {file("f", "x")});
    auto wrong = extract(archive(ArchiveFormat::Zip), dest(), ArchiveFormat::TarGz);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, RuntimeErrorKind::Archive) << wrong.error().display();

    std::ofstream(tmp_.path() / "text") << "not an archive at all";
    for (ArchiveFormat format : {ArchiveFormat::TarGz, ArchiveFormat::Zip}) {
        auto text = extract(tmp_.path() / "text", dest(), format);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind, RuntimeErrorKind::Archive) << text.error().display();
        EXPECT_STREQ(text.error().code(), "PRECONDITION_FAILED");
    }

    std::ofstream(tmp_.path() / "plain.tar", std::ios::binary)
        << ustar_header("f", '0', 1) + padded("x") + std::string(1024, '\0');
    // The tar itself is well formed; only the gzip layer is absent, and that alone makes the
    // extractor refuse it.
    auto plain = extract(tmp_.path() / "plain.tar", dest(), ArchiveFormat::TarGz);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, RuntimeErrorKind::Archive) << plain.error().display();

    std::string gz = base::read_file(archive(ArchiveFormat::TarGz)).value_or("");
    std::ofstream(tmp_.path() / "cut.tar.gz", std::ios::binary) << gz.substr(0, gz.size() / 2);
    auto cut = extract(tmp_.path() / "cut.tar.gz", dest(), ArchiveFormat::TarGz);
    // Only the failure is checked: which error a cut stream gives is left open.
    ASSERT_FALSE(cut);
}

TEST_F(ArchiveExtract, TheShippedReleaseArchiveUnpacks) {
    // Reads an archive from the build tree, so it has to be built before this test runs; the file
    // and folder names below change together with it.
    const fs::path shipped = testing::build_dir() / "platform/proxy-core/sing-box-1.14.4-linux-amd64.tar.gz";
    ASSERT_TRUE(fs::exists(shipped)) << shipped;
    auto r = extract(shipped, dest(), ArchiveFormat::TarGz);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NE(std::find(r->begin(), r->end(), fs::path("sing-box-1.14.4-linux-amd64/sing-box")), r->end());
    EXPECT_NE(std::find(r->begin(), r->end(), fs::path("sing-box-1.14.4-linux-amd64/LICENSE")), r->end());
    const fs::path core = dest() / "sing-box-1.14.4-linux-amd64/sing-box";
    // The owner's execute bit has to survive, or the unpacked program could not be started.
    EXPECT_NE(perm_of(core) & 0100, 0u);
    EXPECT_EQ(fs::file_size(core), fs::file_size(testing::standin_core()));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole binaries.
    EXPECT_TRUE(base::read_file(core).value_or("") == base::read_file(testing::standin_core()).value_or(""));
}

}  // namespace
}  // namespace tolm::runtime::archive
