/*
 * Unpacks a zip or gzip-compressed tar archive below a destination and lists the files and links
 * written. extract opens the archive once and passes the descriptor to extract_zip or
 * extract_tar_gz, which walk the headers, clean each name with checked_path and hand the entry to
 * an Extraction. That object does the filesystem work and holds the shared state: the destination,
 * the written paths, the possible links and the running size. For zip, the central directory is
 * parsed separately beforehand, and its records supply the modes. Link texts are checked before a
 * link is made, and check_links looks at the finished tree last, whether or not the walk
 * succeeded.
 */
#include "src/runtime/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "base/archive/links.hpp"
#include "base/utf8.hpp"

namespace tolm::runtime::archive {
namespace {

using base::err;
using base::Result;
using base::archive::PathParts;
using base::archive::split_components;

// The reasons an entry is refused; their texts are what the UI and logs show.
constexpr std::string_view kEmptyPath = "empty path";
constexpr std::string_view kAbsolute = "absolute path is not allowed";
constexpr std::string_view kTraversal = "path traversal is not allowed";
constexpr std::string_view kTooLong = "path is too long";
constexpr std::string_view kComponentTooLong = "path component is too long";
constexpr std::string_view kEscapesRoot = "entry escapes the archive root";
constexpr std::string_view kLinkAbsolute = "link target is absolute";
constexpr std::string_view kLinkOutside = "link resolves outside the extraction root";
constexpr std::string_view kHardLinkNoTarget = "hard link without a target";
constexpr std::string_view kSymlinkNoTarget = "symlink without a target";
constexpr std::string_view kSymlinkFailed = "failed to create a symlink inside the install root";
constexpr std::string_view kTooBig = "archive expands past the configured size limit";
constexpr std::string_view kTooMany = "too many entries";
constexpr std::string_view kThroughLink = "path passes through a symbolic link";

// Serves both as the block size the reader uses on the archive file and as the copy buffer for
// entry data.
constexpr std::size_t kChunk = 64 * 1024;

// Failures of an entry's data stream. The reader's own text does not fit into the Io error, which carries a
// system-style code, so the common cases get codes of their own.
enum class DataFault { Damaged = 1, Checksum, Overlong };

class DataCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "archive data"; }
    // Damaged shares the final return with codes outside the enum, so an unknown code still gets a
    // text.
    std::string message(int code) const override {
        switch (static_cast<DataFault>(code)) {
            case DataFault::Checksum:
                return "invalid checksum";
            case DataFault::Overlong:
                return "entry data is longer than its declared size";
            case DataFault::Damaged:
                break;
        }
        return "damaged or truncated entry data";
    }
};

// An error_code keeps only a pointer to its category and compares categories by address, so there
// must be a single object that outlives every code made here; hence the function-local static.
// DataFault starts at 1 because a code of 0 would read as success.
std::error_code data_fault(DataFault fault) {
    static const DataCategory category;
    return {static_cast<int>(fault), category};
}

// Must run directly after the failing call, since a later library call may overwrite errno.
std::error_code last_errno() {
    return {errno, std::generic_category()};
}

RuntimeError io_at(const fs::path& p, std::error_code ec) {
    return RuntimeError::io_error(p, ec);
}

struct ArchiveFree {
    void operator()(::archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<::archive, ArchiveFree>;

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice. A negative value, as from a failed open, is accepted and never closed, so callers
// construct first and test get() afterwards.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close error, which for a written file may be the first sign of a lost write.
    int close() {
        int r = ::close(fd_);
        // Cleared even when the close failed, so the destructor does not close a number that may
        // by then belong to another file.
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

// The reader may have no message set, and building a std::string from a null pointer is undefined,
// hence the fallback text.
std::string reader_text(::archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive reader error";
}

// Measures the cleaned path in bytes, not characters, without the destination prefix. The limits
// are inclusive: a component of 255 bytes passes and one of 256 is refused.
Result<void, RuntimeError> check_lengths(const fs::path& rel) {
    const std::string& text = rel.native();
    if (text.size() > kMaxPathBytes)
        return err(unsafe_entry(text, kTooLong));
    for (std::string_view part : split_components(text).parts) {
        if (part.size() > kMaxComponentBytes)
            return err(unsafe_entry(text, kComponentTooLong));
    }
    return {};
}

// The zip reader's own rule for stored names: no NUL byte, not absolute, and ".." never above the top.
bool zip_name_enclosed(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return false;
    PathParts split = split_components(name);
    if (split.rooted)
        return false;
    // Counts how far below the top the name stands. "a/../b" goes 1, 0, 1 and passes, while
    // "a/../../b" meets its second ".." at depth 0 and fails. A name that passes can still be
    // refused by validate_rel_path, which accepts no ".." at all; this check decides which reason
    // is reported.
    std::size_t depth = 0;
    for (std::string_view part : split.parts) {
        if (part == ".")
            continue;
        if (part == "..") {
            if (depth == 0)
                return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

// What the central directory of a zip archive says about each entry, in directory order. The zip reader
// works out modes its own way; the external attributes and the system that made the entry are read here so
// that modes follow the archive's own record.
struct ZipRecord {
    std::string name;
    std::uint8_t host = 0;  // high byte of "version made by"
    std::uint32_t attributes = 0;
};

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    // The upper half is widened before the shift; as a promoted int, a value such as 0xFFFF
    // shifted by 16 would overflow.
    return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Fills `out` with exactly `size` bytes or fails. pread may return less than asked, so it loops; a
// return of 0 means the file ended early and counts as failure, which also keeps the loop finite.
// The descriptor's own file position is not moved.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Finds the end record from the back of the file, takes the entry count and the directory's place
// from it, and then walks the directory headers. Every offset and length comes from the archive,
// so each is compared with the bytes available before it is used.
Result<std::vector<ZipRecord>, RuntimeError> read_zip_directory(int fd) {
    const RuntimeError bad = archive_err("invalid zip central directory");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22)
        return err(archive_err("not a zip archive: no end of central directory record"));
    const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
    // The end record is 22 bytes plus a comment of at most 65535, so it must begin within the last
    // 65557 bytes.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 22 + 65535));
    std::string tail;
    if (!read_at(fd, file_size - tail_size, tail_size, tail))
        return err(bad);
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::size_t eocd = std::string::npos;
    // Scans backwards from the last place where a whole record fits. With a tail of 100 bytes, i
    // starts at 79 and the test lowers it to 78, and 78 + 22 = 100. The fields read below
    // therefore stay inside the buffer.
    for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
        if (t[i] == 'P' && t[i + 1] == 'K' && t[i + 2] == 5 && t[i + 3] == 6) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos)
        return err(archive_err("not a zip archive: no end of central directory record"));
    std::uint64_t count = le16(t + eocd + 10);
    std::uint64_t cd_size = le32(t + eocd + 12);
    std::uint64_t cd_offset = le32(t + eocd + 16);
    // A field filled with ones means that the real value did not fit and is kept in the zip64
    // record. One such field is enough to take all three values from there.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        // Zip64: the locator sits just before the end record and points at the larger record.
        if (eocd < 20)
            return err(bad);
        // The locator is 20 bytes long, and the 64-bit file offset of the zip64 end record is at
        // its byte 8. An offset past the end of the file makes read_at fail.
        const unsigned char* loc = t + eocd - 20;
        if (!(loc[0] == 'P' && loc[1] == 'K' && loc[2] == 6 && loc[3] == 7))
            return err(bad);
        std::string rec;
        if (!read_at(fd, le64(loc + 8), 56, rec))
            return err(bad);
        const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
        if (!(r[0] == 'P' && r[1] == 'K' && r[2] == 6 && r[3] == 6))
            return err(bad);
        count = le64(r + 32);
        cd_size = le64(r + 40);
        cd_offset = le64(r + 48);
    }
    // Checked before the directory is loaded, so a huge claimed count costs neither memory nor
    // time.
    if (count > kMaxEntries)
        return err(unsafe_entry("<archive>", kTooMany));
    // 4,096 entries with the longest fields the format allows stay well below this.
    if (cd_size > 4096ull * (46 + 3 * 65535ull) || cd_offset > file_size || cd_size > file_size - cd_offset)
        return err(bad);
    std::string cd;
    if (!read_at(fd, cd_offset, static_cast<std::size_t>(cd_size), cd))
        return err(bad);
    std::vector<ZipRecord> records;
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // pos never exceeds cd.size(), because the previous round checked its whole record before
        // advancing, so the subtraction cannot wrap.
        if (cd.size() - pos < 46 || le32(c + pos) != 0x02014b50)
            return err(bad);
        const std::size_t name_len = le16(c + pos + 28);
        // Name, extra field and comment follow the fixed 46 bytes. With a name of 11 bytes and the
        // other two empty, the next header starts 57 bytes further on.
        const std::size_t rest = name_len + le16(c + pos + 30) + le16(c + pos + 32);
        if (cd.size() - pos - 46 < rest)
            return err(bad);
        records.push_back({cd.substr(pos + 46, name_len), static_cast<std::uint8_t>(le16(c + pos + 4) >> 8),
                           le32(c + pos + 38)});
        pos += 46 + rest;
    }
    return records;
}

// The entry's mode from its external attributes and the system that made it.
std::uint32_t zip_mode(const ZipRecord& record) {
    if (record.attributes == 0)
        return 0644;
    switch (record.host) {
        case 3:  // Unix
            // Unix tools keep the whole st_mode in the upper 16 bits: 0x81A40000 gives 0x81A4,
            // which is octal 0100644, a regular file with mode 0644.
            return record.attributes >> 16;
        case 0: {  // DOS
            // Bit 0x10 marks a directory and 0x01 read-only. A read-only file becomes 0100664 &
            // 0555 = 0444; the mask also removes the type bits.
            std::uint32_t mode = (record.attributes & 0x10) ? 040775 : 0100664;
            return (record.attributes & 0x01) ? mode & 0555 : mode;
        }
        default:
            return 0644;
    }
}

// One extraction: the destination, what has been written so far and the running totals.
class Extraction {
  public:
    explicit Extraction(fs::path dest) : dest_(std::move(dest)) {}

    // Returned by mutable reference so that the extractors can move the list out when they finish.
    // check_links does not need it, as it works from maybe_links_.
    std::vector<fs::path>& written() { return written_; }

    // Creates the first `count` components of `rel` below the destination. Never passes through a symbolic
    // link (a link made earlier by the same archive could point anywhere) or a file.
    Result<void, RuntimeError> make_dirs(const fs::path& rel, std::size_t count,
                                         const fs::path& name_on_error) {
        fs::path at = dest_;
        std::size_t i = 0;
        for (const fs::path& part : rel) {
            // Stops after `count` components: for "bin/tool" and a count of 1, only "bin" is
            // looked at and created.
            if (i++ == count)
                break;
            at /= part;
            struct stat st {};
            // lstat rather than stat, because stat would follow a link and report the directory
            // behind it, hiding the link from the next test.
            if (::lstat(at.c_str(), &st) == 0) {
                if (S_ISLNK(st.st_mode))
                    return err(unsafe_entry(rel.native(), kThroughLink));
                if (!S_ISDIR(st.st_mode))
                    return err(io_at(name_on_error, std::make_error_code(std::errc::not_a_directory)));
                continue;
            }
            if (errno != ENOENT)
                return err(io_at(name_on_error, last_errno()));
            // The mode is narrowed by the process umask. EEXIST is accepted because the directory
            // may have appeared since the lstat.
            if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
                return err(io_at(name_on_error, last_errno()));
        }
        return {};
    }

    Result<void, RuntimeError> make_parent(const fs::path& rel) {
        // The subtraction needs at least one component. That holds because validate_rel_path
        // refuses a path that cleans to nothing. For a single component the count is 0 and nothing
        // is created.
        std::size_t n = component_count(rel);
        return make_dirs(rel, n - 1, (dest_ / rel).parent_path());
    }

    // Directories are not added to written_, and the mode stored in the archive is not applied to
    // them.
    Result<void, RuntimeError> directory(const fs::path& rel) {
        return make_dirs(rel, component_count(rel), dest_ / rel);
    }

    Result<void, RuntimeError> add_size(const fs::path& rel, std::uint64_t size) {
        // Compares the size with the room left instead of adding first, so a huge declared size
        // cannot wrap the total. With 500 MiB counted, 12 MiB are left; an entry of 20 MiB sets
        // the total to one past the limit and is refused. An entry that reaches 512 MiB exactly is
        // accepted.
        expanded_ = size > kMaxExpandedBytes - std::min(expanded_, kMaxExpandedBytes) ? kMaxExpandedBytes + 1
                                                                                      : expanded_ + size;
        if (expanded_ > kMaxExpandedBytes)
            return err(unsafe_entry(rel.native(), kTooBig));
        return {};
    }

    // Writes the entry's data into a new file at `rel`. Whatever stood there before (a file, or a link from
    // an earlier entry) is unlinked first, so the data never goes through a link into another file.
    Result<void, RuntimeError> regular(::archive* a, const fs::path& rel, std::uint64_t declared,
                                       mode_t perms) {
        if (auto r = make_parent(rel); !r)
            return r;
        const fs::path target = dest_ / rel;
        struct stat st {};
        // A directory at this place is left alone, and the open below then fails because of
        // O_EXCL. Unlinking also protects other hard links to the old file, whose data would
        // change if it were truncated in place.
        if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(target.c_str()) != 0)
            return err(io_at(target, last_errno()));
        // O_EXCL insists on a new file, and O_NOFOLLOW refuses a link as the last component, so
        // the data cannot land in something that was put here after the unlink.
        Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0)
            return err(io_at(target, last_errno()));
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        std::uint64_t total = 0;
        for (;;) {
            la_ssize_t n = archive_read_data(a, buffer.get(), kChunk);
            if (n == 0)
                break;
            if (n < 0) {
                std::string text = reader_text(a);
                // The fault is chosen from the wording of the reader's message: a text that
                // mentions "CRC" or "checksum" counts as a checksum error, and every other text as
                // damage.
                bool checksum =
                    text.find("CRC") != std::string::npos || text.find("checksum") != std::string::npos;
                return err(io_at(target, data_fault(checksum ? DataFault::Checksum : DataFault::Damaged)));
            }
            total += static_cast<std::uint64_t>(n);
            // The size limit counts declared sizes; data beyond the declared size would slip past it.
            if (total > declared)
                return err(io_at(target, data_fault(DataFault::Overlong)));
            const char* p = buffer.get();
            std::size_t left = static_cast<std::size_t>(n);
            // write may accept only part of the buffer, so the rest is offered again until nothing
            // is left.
            while (left > 0) {
                ssize_t w = ::write(fd.get(), p, left);
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    return err(io_at(target, last_errno()));
                }
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
        (void)::fchmod(fd.get(), perms == 0 ? 0644 : perms);  // a file that keeps its creation mode is fine
        // Closed explicitly because the destructor would drop the error, and the path is listed
        // only once the close has succeeded.
        if (fd.close() != 0)
            return err(io_at(target, last_errno()));
        written_.push_back(rel);
        return {};
    }

    // The caller must have checked link_text with validate_link_target. Nothing is unlinked first,
    // unlike in regular: if the name is already taken, the call fails and the entry is refused.
    Result<void, RuntimeError> symlink(const fs::path& rel, const std::string& link_text) {
        if (auto r = make_parent(rel); !r)
            return r;
        const fs::path target = dest_ / rel;
        if (::symlink(link_text.c_str(), target.c_str()) != 0)
            return err(unsafe_entry(rel.native(), kSymlinkFailed));
        written_.push_back(rel);
        // A check of the text alone cannot see what other links in the tree do to the target, so
        // the path is remembered for check_links.
        maybe_links_.push_back(rel);
        return {};
    }

    // A tar hard link to the earlier entry `source` (cleaned, relative to the destination).
    Result<void, RuntimeError> hard_link(const fs::path& rel, const fs::path& source) {
        if (auto r = make_parent(rel); !r)
            return r;
        fs::path from = dest_;
        std::size_t n = component_count(source), i = 0;
        for (const fs::path& part : source) {
            from /= part;
            std::error_code ec;
            // Only the parents of the source are tested. For "a/b/c", i is 1 and 2 at "a" and "b",
            // and at "c" the test 3 < 3 is false. A source that does not exist passes here and
            // makes linkat fail.
            if (++i < n && fs::is_symlink(fs::symlink_status(from, ec)))
                return err(unsafe_entry(rel.native(), kThroughLink));
        }
        const fs::path target = dest_ / rel;
        // No AT_SYMLINK_FOLLOW: a link to a symbolic link makes another symbolic link, checked at the end.
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), 0) != 0)
            return err(io_at(target, last_errno()));
        written_.push_back(rel);
        maybe_links_.push_back(rel);
        return {};
    }

    // Run once the whole archive is down (see remove_links_outside).
    Result<void, RuntimeError> check_links() {
        if (maybe_links_.empty())
            return {};
        // Two layers of result: the outer one fails on a filesystem error, and the inner one holds
        // a path if a link led outside.
        auto outside = base::archive::remove_links_outside(dest_, maybe_links_);
        if (!outside)
            return err(io_at(dest_, outside.error()));
        if (*outside)
            return err(unsafe_entry((*outside)->native(), kLinkOutside));
        return {};
    }

  private:
    static std::size_t component_count(const fs::path& rel) {
        return static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
    }

    // Entry paths are kept relative and joined to this only for system calls, so the lists hold
    // cleaned relative paths.
    fs::path dest_;
    std::vector<fs::path> written_;
    std::vector<fs::path> maybe_links_;
    // Sum of declared sizes, not of bytes written; regular keeps the two in line by refusing data
    // beyond the declared size.
    std::uint64_t expanded_ = 0;
};

// Cleans first and measures afterwards, so repeated separators and "." components do not count
// towards the length limits.
Result<fs::path, RuntimeError> checked_path(std::string_view name) {
    auto rel = validate_rel_path(name);
    if (!rel)
        return rel;
    if (auto r = check_lengths(*rel); !r)
        return err(std::move(r).error());
    return rel;
}

// Enables just the one format asked for, so an archive of another kind is not accepted by
// detection. Returns null when the reader cannot be allocated, which callers must test. The
// seekable zip reader needs a descriptor that supports seeking.
ArchivePtr open_reader(ArchiveFormat format) {
    ArchivePtr a(archive_read_new());
    if (!a)
        return a;
    if (format == ArchiveFormat::Zip) {
        archive_read_support_format_zip_seekable(a.get());
    } else {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
    }
    return a;
}

// The next header; nullptr at the end. ARCHIVE_WARN (a name in an unexpected character set) is not fatal.
Result<archive_entry*, RuntimeError> next_header(::archive* a) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF)
        return static_cast<archive_entry*>(nullptr);
    if (r < ARCHIVE_WARN)
        return err(archive_err(reader_text(a)));
    return entry;
}

// The reader starts at the descriptor's current position, hence the rewind. The descriptor stays
// owned by extract, and archive_path is used only in error values.
Result<void, RuntimeError> open_stream(::archive* a, int fd, const fs::path& archive_path) {
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return err(io_at(archive_path, last_errno()));
    if (archive_read_open_fd(a, fd, kChunk) != ARCHIVE_OK)
        return err(archive_err(reader_text(a)));
    return {};
}

std::string entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name != nullptr ? name : "";
}

Result<std::vector<fs::path>, RuntimeError> extract_zip(int fd, const fs::path& archive_path,
                                                        Extraction& ex) {
    // The whole directory is read first, so that an oversized archive writes nothing at all.
    auto directory = read_zip_directory(fd);
    if (!directory)
        return err(std::move(directory).error());
    if (directory->empty())
        return std::move(ex.written());
    // Names may occur more than once, so this is a multimap, and a record is erased when used so
    // that each serves one entry. The pointers refer to elements of `directory`, which must stay
    // unchanged while they are in use.
    std::multimap<std::string, const ZipRecord*> by_name;
    for (const ZipRecord& record : *directory) {
        // The reader's copy of a name stops at a NUL byte, so such a name is refused from the directory.
        if (record.name.find('\0') != std::string::npos)
            return err(unsafe_entry(record.name, kEscapesRoot));
        by_name.emplace(record.name, &record);
    }

    ArchivePtr a = open_reader(ArchiveFormat::Zip);
    if (!a)
        return err(archive_err("out of memory"));
    if (auto r = open_stream(a.get(), fd, archive_path); !r)
        return err(std::move(r).error());
    for (;;) {
        auto next = next_header(a.get());
        if (!next)
            return err(std::move(next).error());
        archive_entry* entry = *next;
        if (entry == nullptr)
            break;
        if (archive_entry_is_encrypted(entry))
            return err(archive_err("encrypted entries are not supported"));
        // The reader converts names in some cases; an entry it renamed keeps the reader's idea of its mode.
        const std::string name = entry_name(entry);
        const ZipRecord* record = nullptr;
        if (auto it = by_name.find(name); it != by_name.end()) {
            record = it->second;
            by_name.erase(it);
        }
        if (!zip_name_enclosed(name))
            return err(unsafe_entry(name, kEscapesRoot));
        auto rel = checked_path(name);
        if (!rel)
            return err(std::move(rel).error());

        // back() needs a non-empty name, which checked_path has ensured by refusing an empty one.
        // A trailing separator of either kind marks a directory, whatever the mode says.
        if (name.back() == '/' || name.back() == '\\') {
            if (auto r = ex.directory(*rel); !r)
                return err(std::move(r).error());
            continue;
        }
        const std::uint32_t mode = record != nullptr ? zip_mode(*record) : archive_entry_mode(entry);
        // 0xF000 selects the type bits and 0xA000 is a symbolic link: 0xA1FF, a link with mode
        // 0777, matches. The reader must agree, as it supplies the target text; if only one of the
        // two says link, the entry is handled as a regular file.
        if ((mode & 0xF000) == 0xA000 && archive_entry_filetype(entry) == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            std::string text = base::utf8::lossy(link != nullptr ? link : "");
            if (auto r = validate_link_target(*rel, text); !r)
                return err(std::move(r).error());
            if (auto r = ex.symlink(*rel, text); !r)
                return err(std::move(r).error());
            continue;
        }
        const std::uint64_t size =
            archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        // Counted before regular runs, so an entry that breaks the limit creates no file. A size
        // that is not set counts as 0, and any data then fails as longer than declared.
        if (auto r = ex.add_size(*rel, size); !r)
            return err(std::move(r).error());
        if (auto r = ex.regular(a.get(), *rel, size, mode & 0777); !r)
            return err(std::move(r).error());
    }
    return std::move(ex.written());
}

Result<std::vector<fs::path>, RuntimeError> extract_tar_gz(int fd, const fs::path& archive_path,
                                                           Extraction& ex) {
    ArchivePtr a = open_reader(ArchiveFormat::TarGz);
    if (!a)
        return err(archive_err("out of memory"));
    if (auto r = open_stream(a.get(), fd, archive_path); !r)
        return err(std::move(r).error());
    std::size_t k = 0;
    // The increment stands in the loop header so that the `continue` for hard links counts too.
    // Skipped devices also count, and the header after 4096 accepted ones is refused.
    for (;; ++k) {
        auto next = next_header(a.get());
        if (!next)
            return err(std::move(next).error());
        archive_entry* entry = *next;
        // The reader falls back to plain data when the gzip header is missing; a tar.gz must be compressed.
        if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
            return err(archive_err("not gzip-compressed data"));
        if (entry == nullptr)
            break;
        if (k == kMaxEntries)
            return err(unsafe_entry("<archive>", kTooMany));
        auto rel = checked_path(entry_name(entry));
        if (!rel)
            return err(std::move(rel).error());

        // Tested before the file type, because a tar hard link can be reported as a regular file
        // and would then be written as one. The target names an earlier entry counted from the
        // archive root, so it is cleaned like an entry name.
        if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
            if (*hard == '\0')
                return err(unsafe_entry(rel->native(), kHardLinkNoTarget));
            auto source = validate_rel_path(hard);
            if (!source)
                return err(std::move(source).error());
            if (auto r = validate_link_target(*rel, source->native()); !r)
                return err(std::move(r).error());
            if (auto r = ex.hard_link(*rel, *source); !r)
                return err(std::move(r).error());
            continue;
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFREG: {
                const std::uint64_t size = archive_entry_size_is_set(entry)
                                               ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                               : 0;
                if (auto r = ex.add_size(*rel, size); !r)
                    return err(std::move(r).error());
                // The mask drops the set-user-ID, set-group-ID and sticky bits.
                if (auto r = ex.regular(a.get(), *rel, size, archive_entry_perm(entry) & 0777); !r)
                    return err(std::move(r).error());
                break;
            }
            case AE_IFLNK: {
                const char* link = archive_entry_symlink(entry);
                if (link == nullptr || *link == '\0')
                    return err(unsafe_entry(rel->native(), kSymlinkNoTarget));
                if (auto r = validate_link_target(*rel, link); !r)
                    return err(std::move(r).error());
                if (auto r = ex.symlink(*rel, link); !r)
                    return err(std::move(r).error());
                break;
            }
            case AE_IFDIR:
                if (auto r = ex.directory(*rel); !r)
                    return err(std::move(r).error());
                break;
            default:
                break;  // devices, FIFOs and sockets are never created
        }
    }
    return std::move(ex.written());
}

}  // namespace

RuntimeError unsafe_entry(std::string_view path, std::string_view reason) {
    return RuntimeError::unsafe_entry(base::utf8::lossy(path), std::string(reason));
}

RuntimeError archive_err(std::string_view reader_message) {
    return RuntimeError::archive(std::string(reader_message));
}

Result<fs::path, RuntimeError> validate_rel_path(std::string_view entry_path) {
    PathParts split = split_components(entry_path);
    if (split.rooted)
        return err(unsafe_entry(entry_path, kAbsolute));
    fs::path rel;
    for (std::string_view part : split.parts) {
        // "." is skipped before anything is appended, so "./" ends up empty and is refused below.
        // ".." is refused even where it would stay inside, as in "a/../b", so a cleaned path only
        // ever goes downwards.
        if (part == ".")
            continue;
        if (part == "..")
            return err(unsafe_entry(entry_path, kTraversal));
        rel /= fs::path(part);
    }
    if (rel.empty())
        return err(unsafe_entry(entry_path, kEmptyPath));
    return rel;
}

Result<void, RuntimeError> validate_link_target(const fs::path& entry, std::string_view target) {
    const auto escape = base::archive::link_target_escape(entry, target);
    if (!escape)
        return {};
    return err(unsafe_entry(entry.native(),
                            *escape == base::archive::LinkEscape::Absolute ? kLinkAbsolute : kLinkOutside));
}

Result<std::vector<fs::path>, RuntimeError> extract(const fs::path& archive_path, const fs::path& dest,
                                                    ArchiveFormat format) {
    std::error_code ec;
    // Done before the archive is opened, so the destination exists even when the archive cannot be
    // read.
    fs::create_directories(dest, ec);
    if (ec)
        return err(io_at(dest, ec));
    Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return err(io_at(archive_path, last_errno()));
    Extraction ex(dest);
    auto result = format == ArchiveFormat::Zip ? extract_zip(fd.get(), archive_path, ex)
                                               : extract_tar_gz(fd.get(), archive_path, ex);
    // Also after a failure: a link that leads out of the destination is not left behind.
    auto links = ex.check_links();
    // The extraction's own error comes first; a link error is reported only if everything else
    // succeeded.
    if (result && !links)
        return err(std::move(links).error());
    return result;
}

}  // namespace tolm::runtime::archive
