#include "src/rules/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/runtime/archive.hpp"

#ifndef TOLM_RULES_FALLBACK_DIR
#define TOLM_RULES_FALLBACK_DIR ""
#endif

namespace tolm::rules {

namespace utf8 = base::utf8;
namespace {

constexpr std::string_view kTarget = "tolm_lib::rules";
constexpr std::string_view kPrefix = "tolm-rules-";
constexpr std::string_view kSuffix = ".tar.zst";

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// Reads a whole file; the error is the system error's text.
base::Result<std::string, std::string> read_file(const fs::path& p) {
    auto bytes = base::read_file(p);
    if (!bytes)
        return base::err(bytes.error().message());
    return std::move(*bytes);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::int64_t clock_ms() {
    return std::max<std::int64_t>(0, base::now_ms());
}

std::optional<RulesState> read_state(StateStore& store) {
    auto row = store.load_rules_state();
    if (!row)
        return std::nullopt;  // a store error counts as no row
    return *row;
}

// The expected digest from SOURCE.txt: the rest of the first line starting with "archive_sha256:".
std::optional<std::string> expected_digest(std::string_view source) {
    std::size_t pos = 0;
    while (pos <= source.size()) {
        std::size_t nl = source.find('\n', pos);
        std::string_view line =
            source.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos)
            line.remove_suffix(1);
        if (line.rfind("archive_sha256:", 0) == 0) {
            std::string_view rest = utf8::trim(line.substr(15));
            if (rest.empty())
                return std::nullopt;
            return std::string(rest);
        }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return std::nullopt;
}

base::Result<void, ErrorText> check_archive_digest(const fs::path& archive) {
    auto bytes = read_file(archive);
    if (!bytes)
        return base::err(fmt::format("读取规则归档失败：{}", bytes.error()));
    std::string actual = sha256_hex(*bytes);
    if (!archive.has_parent_path())
        return base::err(ErrorText("规则归档没有父目录"));
    auto source = read_file(archive.parent_path() / "SOURCE.txt");
    if (!source)
        return base::err(fmt::format("读取 SOURCE.txt 失败：{}", source.error()));
    if (!utf8::is_valid(*source)) {
        return base::err(ErrorText("读取 SOURCE.txt 失败：stream did not contain valid UTF-8"));
    }
    auto expected = expected_digest(*source);
    if (!expected)
        return base::err(ErrorText("SOURCE.txt 缺少 archive_sha256"));
    if (*expected != actual) {
        return base::err(fmt::format("规则归档 sha256 不匹配：SOURCE.txt {}，实际 {}", *expected, actual));
    }
    return {};
}

std::map<std::string, std::vector<std::string>> load_direct_exceptions(const fs::path& dir) {
    const fs::path path = dir / "direct-exceptions.json";
    std::map<std::string, std::vector<std::string>> out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        base::log::warn(kTarget, "缺少直连例外清单（{}），直连例外不会生效", path.string());
        return out;
    }
    auto bytes = read_file(path);
    if (!bytes) {
        base::log::warn(kTarget, "读取直连例外清单失败（{}）：{}", path.string(), bytes.error());
        return out;
    }
    auto parsed = parse_direct_exceptions(*bytes);
    if (!parsed) {
        base::log::warn(kTarget, "解析直连例外清单失败（{}）：{}", path.string(), parsed.error().description);
        return out;
    }
    // Raw keys come in byte order, so of two keys that clean to the same code the later one wins.
    for (const auto& [key, list] : parsed->regions) {
        out[utf8::to_ascii_lower(utf8::trim(key))] = sanitized_domains(list);
    }
    return out;
}

// ---- unpacking ----

struct EntryPath {
    std::vector<std::string> parts;
};

// Splits an archive member path into plain components. "." components are dropped (they name the same place);
// an absolute path, a ".." step or an empty path is refused rather than rewritten.
std::optional<std::string> split_member(std::string_view raw, EntryPath& out) {
    if (raw.empty())
        return "empty path";
    if (raw.front() == '/')
        return "absolute path";
    std::size_t start = 0;
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == '/') {
            std::string_view part = raw.substr(start, i - start);
            start = i + 1;
            if (part.empty() || part == ".")
                continue;
            if (part == "..")
                return "parent-directory step";
            out.parts.emplace_back(part);
        }
    }
    if (out.parts.empty())
        return std::nullopt;  // "./" itself: the root, nothing to make
    return std::nullopt;
}

// Walks the parent components below `root`, creating missing directories. Refuses to pass through a symbolic
// link or a non-directory, so nothing is ever written through a link made earlier in the same archive.
std::optional<std::string> prepare_parents(const fs::path& root, const EntryPath& entry, fs::path& parent) {
    parent = root;
    for (std::size_t i = 0; i + 1 < entry.parts.size(); ++i) {
        parent /= entry.parts[i];
        struct stat st {};
        if (::lstat(parent.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                return "path passes through a symbolic link";
            if (!S_ISDIR(st.st_mode))
                return "path passes through a file";
        } else if (errno == ENOENT) {
            if (::mkdir(parent.c_str(), 0755) != 0)
                return errno_text(errno);
        } else {
            return errno_text(errno);
        }
    }
    return std::nullopt;
}

constexpr std::string_view kLinkOutside = "symbolic link pointing outside";

std::string unsafe(std::string_view entry, std::string_view reason) {
    return fmt::format("展开规则归档失败：不安全的归档条目 {}：{}", entry, reason);
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The cleaned path of an entry, relative to the destination.
fs::path relative_path(const EntryPath& entry) {
    fs::path rel;
    for (const auto& part : entry.parts)
        rel /= part;
    return rel;
}

// Unpacks one member; a symbolic link made is added to `links` for the check at the end.
base::Result<void, ErrorText> extract_entry(archive* a, archive_entry* entry, const fs::path& dest,
                                            std::vector<fs::path>& links) {
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    EntryPath path;
    if (auto why = split_member(name, path))
        return base::err(unsafe(name, *why));
    if (path.parts.empty())
        return {};

    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        return base::err(unsafe(name, "device, FIFO or socket"));
    }

    fs::path parent;
    if (auto why = prepare_parents(dest, path, parent))
        return base::err(unsafe(name, *why));
    const fs::path target = parent / path.parts.back();

    struct stat existing {};
    const bool exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && S_ISLNK(existing.st_mode))
        return base::err(unsafe(name, "replaces a symbolic link"));

    if (hardlink != nullptr) {
        EntryPath source;
        if (auto why = split_member(hardlink, source); why || source.parts.empty()) {
            return base::err(unsafe(name, "hard link outside the archive"));
        }
        fs::path source_parent = dest;
        for (std::size_t i = 0; i + 1 < source.parts.size(); ++i) {
            source_parent /= source.parts[i];
            struct stat st {};
            if (::lstat(source_parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return base::err(unsafe(name, "hard link through a link or to a missing file"));
            }
        }
        const fs::path source_path = source_parent / source.parts.back();
        struct stat st {};
        if (::lstat(source_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return base::err(unsafe(name, "hard link to a missing or special file"));
        }
        if (exists)
            ::unlink(target.c_str());
        if (::link(source_path.c_str(), target.c_str()) != 0) {
            return base::err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
        }
        return {};
    }

    if (type == AE_IFDIR) {
        if (exists && !S_ISDIR(existing.st_mode))
            return base::err(unsafe(name, "directory over a file"));
        if (!exists && ::mkdir(target.c_str(), 0755) != 0) {
            return base::err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
        }
        return {};
    }

    if (type == AE_IFLNK) {
        const char* link_to = archive_entry_symlink(entry);
        const fs::path rel = relative_path(path);
        if (link_to == nullptr || *link_to == '\0' || !runtime::archive::validate_link_target(rel, link_to)) {
            return base::err(unsafe(name, kLinkOutside));
        }
        if (exists)
            return base::err(unsafe(name, "symbolic link over an existing entry"));
        if (::symlink(link_to, target.c_str()) != 0) {
            return base::err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
        }
        links.push_back(rel);
        return {};
    }

    if (exists && S_ISDIR(existing.st_mode))
        return base::err(unsafe(name, "file over a directory"));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return base::err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN) {
            std::string msg = archive_error_string(a) ? archive_error_string(a) : "read error";
            ::close(fd);
            return base::err(fmt::format("展开规则归档失败：{}", msg));
        }
        if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
            int e = errno;
            ::close(fd);
            return base::err(fmt::format("展开规则归档失败：{}", errno_text(e)));
        }
    }
    if (archive_entry_mtime_is_set(entry)) {
        struct timespec times[2];
        times[0].tv_sec = archive_entry_mtime(entry);
        times[0].tv_nsec = archive_entry_mtime_nsec(entry);
        times[1] = times[0];
        ::futimens(fd, times);
    }
    if (::close(fd) != 0)
        return base::err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
    return {};
}

}  // namespace

bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_safe_item_path(std::string_view file) {
    if (file.empty() || file.front() == '/' || file.find('\\') != std::string_view::npos ||
        file.find('\0') != std::string_view::npos) {
        return false;
    }
    return file.find("..") == std::string_view::npos;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(64);
    static const char* digits = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

std::vector<fs::path> archive_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::string name = it->path().filename().string();
        if (!utf8::is_valid(name))
            continue;
        if (name.size() >= kPrefix.size() + kSuffix.size() && name.rfind(kPrefix, 0) == 0 &&
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<fs::path> bundled_archive(const std::optional<fs::path>& resource_dir) {
    if (const char* env = std::getenv("TOLM_RULES_ARCHIVE"); env && utf8::is_valid(env)) {
        if (is_regular(env))
            return fs::path(env);
    }
    std::vector<fs::path> folders;
    if (resource_dir) {
        folders.push_back(*resource_dir / "resources" / "rules");
        folders.push_back(*resource_dir / "rules");
    }
    if (std::string_view(TOLM_RULES_FALLBACK_DIR).size() > 0)
        folders.emplace_back(TOLM_RULES_FALLBACK_DIR);
    for (const auto& folder : folders) {
        auto files = archive_files(folder);
        if (!files.empty())
            return files.back();
    }
    return std::nullopt;
}

std::optional<std::string> bundled_version(const fs::path& archive) {
    std::string name = archive.filename().string();
    if (name.size() < kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return std::nullopt;
    }
    std::string version = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // The version names a directory under the rules directory; one that would name the rules directory itself
    // or its parent is refused, since the installation deletes and replaces the version directory.
    if (!is_plain_component(version))
        return std::nullopt;
    return version;
}

std::vector<std::string> sanitized_domains(const std::vector<std::string>& domains) {
    std::vector<std::string> out;
    for (const auto& d : domains) {
        std::string v = utf8::to_ascii_lower(utf8::trim(d));
        if (v.empty() || v.front() == '.' || v.find_first_of(" */") != std::string::npos)
            continue;
        if (std::find(out.begin(), out.end(), v) != out.end())
            continue;
        out.push_back(std::move(v));
    }
    return out;
}

base::Result<InstalledRules, ErrorText> read_installed(const fs::path& version_dir) {
    InstalledRules set;
    set.dir = version_dir;
    auto manifest_bytes = read_file(version_dir / "manifest.json");
    if (!manifest_bytes)
        return base::err(fmt::format("读取 manifest.json 失败：{}", manifest_bytes.error()));
    auto manifest = parse_manifest(*manifest_bytes);
    if (!manifest)
        return base::err(fmt::format("解析 manifest.json 失败：{}", manifest.error().description));
    set.manifest = std::move(manifest).value();

    auto categories_bytes = read_file(version_dir / "categories.json");
    if (!categories_bytes) {
        return base::err(fmt::format("读取 categories.json 失败：{}", categories_bytes.error()));
    }
    auto cats = parse_categories(*categories_bytes);
    if (!cats)
        return base::err(fmt::format("解析 categories.json 失败：{}", cats.error().description));
    set.categories = std::move(cats->categories);

    set.direct_exceptions = load_direct_exceptions(version_dir);
    return set;
}

base::Result<void, ErrorText> verify_installed(const fs::path& version_dir,
                                               const std::vector<ManifestItem>& items) {
    for (const auto& item : items) {
        if (!is_safe_item_path(item.file))
            return base::err(fmt::format("{} 文件路径不合法", item.id));
        auto bytes = read_file(version_dir / item.file);
        if (!bytes)
            return base::err(fmt::format("读取 {} 失败：{}", item.id, bytes.error()));
        if (item.bytes < 0 || static_cast<std::uint64_t>(item.bytes) != bytes->size()) {
            return base::err(
                fmt::format("{} 大小不匹配：manifest {}，实际 {}", item.id, item.bytes, bytes->size()));
        }
        if (sha256_hex(*bytes) != item.sha256)
            return base::err(fmt::format("{} sha256 不匹配", item.id));
    }
    return {};
}

void copy_bundled_direct_exceptions(const fs::path& archive, const fs::path& dir) {
    const fs::path source = archive.parent_path() / "direct-exceptions.json";
    if (!is_regular(source)) {
        base::log::warn(kTarget, "随包缺直连例外清单（{}），直连例外不会生效", source.string());
        return;
    }
    const fs::path target = dir / "direct-exceptions.json";
    auto a = read_file(source);
    auto b = read_file(target);
    if (a && b && *a == *b)
        return;
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        base::log::warn(kTarget, "拷贝随包直连例外清单失败：{}", ec.message());
}

base::Result<void, ErrorText> save_state(StateStore& store, const InstalledRules& set,
                                         const std::string& active_version, const std::string& bundled) {
    auto manifest = read_file(set.dir / "manifest.json");
    if (!manifest)
        return base::err(fmt::format("读取 manifest.json 失败：{}", manifest.error()));
    RulesState row;
    row.active_version = active_version;
    row.manifest_sha256 = sha256_hex(*manifest);
    row.bundled_version = bundled;
    row.geosite_tag = set.manifest.source.geosite_tag;
    row.geoip_tag = set.manifest.source.geoip_tag;
    row.item_count = static_cast<std::int64_t>(set.manifest.items.size());
    for (const auto& item : set.manifest.items)
        row.total_bytes += item.bytes;
    row.applied_at = clock_ms();
    row.checked_at = clock_ms();
    auto saved = store.save_rules_state(row);
    if (!saved)
        return base::err(saved.error());
    return {};
}

void prune_old_dirs(const fs::path& rules_dir, const std::string& keep) {
    std::error_code ec;
    fs::directory_iterator it(rules_dir, ec);
    if (ec)
        return;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        std::string name = it->path().filename().string();
        if (!utf8::is_valid(name) || name.find(".tmp-") != std::string::npos)
            continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    auto pos = std::find(names.begin(), names.end(), keep);
    if (pos != names.end())
        std::iter_swap(pos, names.end() - 1);
    if (names.size() <= 2)
        return;
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
        std::error_code rm;
        fs::remove_all(rules_dir / names[i], rm);
    }
}

base::Result<void, ErrorText> unpack_archive(const fs::path& archive_path, const fs::path& dest) {
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return base::err(fmt::format("打开规则归档失败：{}", errno_text(errno)));
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) {
        std::string msg = archive_error_string(a.get()) ? archive_error_string(a.get()) : "open failed";
        ::close(fd);
        return base::err(fmt::format("解压规则归档失败：{}", msg));
    }
    base::Result<void, ErrorText> result;
    std::vector<fs::path> links;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN) {
            std::string msg = archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error";
            result = base::err(fmt::format("展开规则归档失败：{}", msg));
            break;
        }
        result = extract_entry(a.get(), entry, dest, links);
        if (!result)
            break;
    }
    a.reset();
    ::close(fd);
    // Also after a failure: a link that leads out of the staging directory is not left behind.
    auto outside = runtime::archive::remove_links_outside(dest, links);
    if (!result)
        return result;
    if (!outside)
        return base::err(fmt::format("展开规则归档失败：{}", outside.error().message()));
    if (*outside)
        return base::err(unsafe((*outside)->native(), kLinkOutside));
    return result;
}

base::Result<InstalledRules, ErrorText> install_bundled(StateStore& store, const fs::path& data_dir,
                                                        const std::optional<fs::path>& resource_dir) {
    auto archive = bundled_archive(resource_dir);
    if (!archive)
        return base::err(ErrorText("找不到随包规则数据（tolm-rules-*.tar.zst）"));
    auto version = bundled_version(*archive);
    if (!version)
        return base::err(ErrorText("规则归档文件名不合法"));
    if (auto checked = check_archive_digest(*archive); !checked)
        return base::err(std::move(checked).error());

    const fs::path rules_dir = data_dir / "rules";
    std::error_code ec;
    fs::create_directories(rules_dir, ec);
    if (ec)
        return base::err(fmt::format("创建规则目录失败：{}", ec.message()));

    if (auto row = read_state(store); row && row->active_version > *version) {
        // A newer set installed by another build stays in force; a stored version that is not a plain
        // directory name is never joined to a path.
        if (is_plain_component(row->active_version)) {
            if (auto newer = read_installed(rules_dir / row->active_version))
                return newer;
        }
    }

    const fs::path version_dir = rules_dir / *version;
    struct stat st {};
    if (::stat((version_dir / "manifest.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        copy_bundled_direct_exceptions(*archive, version_dir);
        auto set = read_installed(version_dir);
        if (!set)
            return base::err(std::move(set).error());
        if (verify_installed(version_dir, set->manifest.items)) {
            auto row = read_state(store);
            if (!row || row->active_version != *version) {
                if (auto saved = save_state(store, *set, *version, *version); !saved) {
                    return base::err(std::move(saved).error());
                }
            }
            return set;
        }
        fs::remove_all(version_dir, ec);
        if (ec)
            return base::err(fmt::format("清理损坏规则目录失败：{}", ec.message()));
    }

    const fs::path staging = rules_dir / fmt::format("{}.tmp-{}", *version, ::getpid());
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec)
        return base::err(fmt::format("创建临时规则目录失败：{}", ec.message()));

    auto staged = [&]() -> base::Result<void, ErrorText> {
        if (auto unpacked = unpack_archive(*archive, staging); !unpacked)
            return unpacked;
        copy_bundled_direct_exceptions(*archive, staging);
        auto set = read_installed(staging);
        if (!set)
            return base::err(std::move(set).error());
        return verify_installed(staging, set->manifest.items);
    }();
    if (!staged) {
        fs::remove_all(staging, ec);
        return base::err(std::move(staged).error());
    }

    fs::remove_all(version_dir, ec);
    fs::rename(staging, version_dir, ec);
    if (ec)
        return base::err(fmt::format("切换规则目录失败：{}", ec.message()));

    copy_bundled_direct_exceptions(*archive, version_dir);
    auto set = read_installed(version_dir);
    if (!set)
        return base::err(std::move(set).error());
    if (auto saved = save_state(store, *set, *version, *version); !saved)
        return base::err(std::move(saved).error());
    prune_old_dirs(rules_dir, *version);
    return set;
}

std::optional<InstalledRules> load_active(StateStore& store, const fs::path& data_dir) {
    auto row = read_state(store);
    if (!row || !is_plain_component(row->active_version))
        return std::nullopt;
    auto set = read_installed(data_dir / "rules" / row->active_version);
    if (!set)
        return std::nullopt;
    return std::move(set).value();
}

std::vector<Category> categories(StateStore& store, const fs::path& data_dir) {
    auto set = load_active(store, data_dir);
    return set ? std::move(set->categories) : std::vector<Category>{};
}

}  // namespace tolm::rules
